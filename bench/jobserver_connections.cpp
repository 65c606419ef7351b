// Connections the job server holds while it answers: `zorvan serve` on a
// free loopback port, then --held connections (default 10000) from
// 127.0.0.1 that each send half a request head and wait, opened in steps.
// At 0 held (the baseline) and after every step it times fresh `GET /jobs`
// requests from the same address (a new connection each: connect, request,
// whole reply) and reads the server's resident memory, and prints one row:
// held connections, answer time median and worst, their ratio to the
// baseline's, and the server's memory per held connection. At the end it
// checks that the held connections are all still open (each finishes its
// head and must get 200) and prints the goal line: every answer within 1 s
// with --held connections held.
//
//   bench_jobserver_connections [--held N] [--zorvan PATH]
//   (PATH default the `zorvan` beside this program)
//
// This program raises its own open-file limit to the hard limit; the
// server raises its own. The server is stopped by pid.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "zorvan_core/network/child_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kHalfHead = "GET /jobs HTTP/1.1\r\nHost: bench\r\n";
const std::string kRequest = "GET /jobs HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

std::string read_reply(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
    if (out.size() > 4 && out.compare(out.size() - 2, 2, "[]") == 0) return out;
  }
}

// One GET /jobs on a new connection: seconds to its whole reply, or a
// negative number when it was not answered 200.
double timed_list(int port) {
  const auto t0 = Clock::now();
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  const bool sent = send_all(fd, kRequest);
  const std::string reply = sent ? read_reply(fd) : "";
  ::close(fd);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return reply.rfind("HTTP/1.1 200 ", 0) == 0 ? s : -1;
}

struct Timing {
  double median_ms = 0, worst_ms = 0;
  bool all_answered = true;
};

Timing time_lists(int port, int n) {
  std::vector<double> ms;
  Timing t;
  for (int i = 0; i < n; ++i) {
    const double s = timed_list(port);
    if (s < 0) t.all_answered = false;
    ms.push_back(s < 0 ? 1e9 : s * 1000);
  }
  std::sort(ms.begin(), ms.end());
  t.median_ms = ms[ms.size() / 2];
  t.worst_ms = ms.back();
  return t;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "bench_jobserver_connections: %s\nusage: bench_jobserver_connections [--held N] [--zorvan PATH]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t held_goal = 10000;
  std::string zorvan = (fs::read_symlink("/proc/self/exe").parent_path() / "zorvan").string();
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return usage("'" + flag + "' needs a value");
    const std::string value = argv[++i];
    if (flag == "--held") {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (*end || n < 1) return usage("--held takes a whole number of at least 1, not '" + value + "'");
      held_goal = static_cast<size_t>(n);
    } else if (flag == "--zorvan") {
      zorvan = value;
    } else {
      return usage("unknown option '" + flag + "'");
    }
  }
  if (::access(zorvan.c_str(), X_OK) != 0)
    return usage("no zorvan binary at " + zorvan + " (build the zorvan target, or give --zorvan PATH)");
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < held_goal + 64)
    return usage("this program may open only " + std::to_string(files.rlim_cur) + " files; raise the hard limit");

  const fs::path root = fs::temp_directory_path() / ("bench_jobserver_connections_" + std::to_string(::getpid()));
  fs::create_directories(root);
  const int port = free_port();
  // A head deadline far past the run: every held connection stays held.
  zorvan_core::network::ChildProcess server(
      {zorvan, "serve", "--listen", "127.0.0.1:" + std::to_string(port), "--job-root", (root / "jobs").string(),
       "--header-timeout", "600"},
      zorvan_core::network::SpawnOptions{true, {}, (root / "serve.log").string()});
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    up = timed_list(port) >= 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!up) {
    std::fprintf(stderr, "zorvan serve did not answer; see %s\n", (root / "serve.log").c_str());
    return 1;
  }

  const auto memory = [&] {
    const auto m = zorvan_bench::process_memory(server.pid());
    return m ? m->rss : 0;
  };
  std::printf("bench_jobserver_connections: %zu half-open connections from 127.0.0.1 to %s serve\n", held_goal,
              zorvan.c_str());
  std::printf("%8s %12s %12s %8s %10s %12s\n", "held", "median_ms", "worst_ms", "ratio", "rss_MiB", "KiB/held");
  const int kSamples = 20;
  const Timing base = time_lists(port, kSamples);
  const uint64_t base_rss = memory();
  std::printf("%8d %12.3f %12.3f %8.2f %10.1f %12s\n", 0, base.median_ms, base.worst_ms, 1.0,
              zorvan_bench::to_mib(base_rss), "-");

  std::vector<int> held;
  held.reserve(held_goal);
  bool all_answered = base.all_answered;
  double worst_ms = base.worst_ms;
  for (const size_t step : {held_goal / 10, held_goal / 2, held_goal}) {
    while (held.size() < step) {
      const int fd = connect_to(port);
      if (fd < 0 || !send_all(fd, kHalfHead)) {
        std::fprintf(stderr, "connection %zu could not be opened or written\n", held.size() + 1);
        return 1;
      }
      held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server has read every half head
    const Timing t = time_lists(port, kSamples);
    const uint64_t rss = memory();
    all_answered = all_answered && t.all_answered;
    worst_ms = std::max(worst_ms, t.worst_ms);
    const double per_held = rss > base_rss ? static_cast<double>(rss - base_rss) / 1024.0 / static_cast<double>(step) : 0;
    std::printf("%8zu %12.3f %12.3f %8.2f %10.1f %12.2f\n", step, t.median_ms, t.worst_ms,
                base.median_ms > 0 ? t.median_ms / base.median_ms : 0.0, zorvan_bench::to_mib(rss), per_held);
  }

  // Every held connection was still open: each finishes its head now.
  size_t still_open = 0;
  for (const int fd : held)
    if (send_all(fd, "\r\n")) still_open += read_reply(fd).rfind("HTTP/1.1 200 ", 0) == 0;
  for (const int fd : held) ::close(fd);
  std::printf("\nheld connections answered at the end: %zu of %zu\n", still_open, held.size());
  const bool met = all_answered && worst_ms < 1000 && still_open == held.size();
  std::printf("goal: %zu connections held and every GET /jobs from the same address answered within 1 s "
              "(worst %.1f ms): %s\n",
              held_goal, worst_ms, met ? "met" : "NOT met");
  server.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return met ? 0 : 1;
}
