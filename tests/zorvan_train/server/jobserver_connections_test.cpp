// `zorvan serve` under clients that hold connections: slow request heads
// and bodies, a thousand half-open connections, many requests at once, caps,
// keep-alive, and a second server on a port that is taken. A real server on
// loopback, real sockets; clients "from" other addresses bind to other
// loopback addresses (127.0.0.0/8).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zorvan_core/json.h"

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorvan_test::eventually;

// A client socket from `source` (a loopback address) to 127.0.0.1:port;
// closed with the object.
class Connection {
 public:
  Connection(int port, const char* source = "127.0.0.1") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    timeval timeout{15, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(const std::string& text) {
    if (!try_send(text)) throw std::runtime_error("send");
  }
  // False once the server has closed its side.
  bool try_send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // What the server sends up to and with `end`.
  std::string read_until(const std::string& end) {
    std::string out;
    char byte = 0;
    while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
      if (::recv(fd_, &byte, 1, 0) != 1) break;
      out += byte;
    }
    return out;
  }
  // Everything the server sends until it closes (or 15 s pass).
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

const std::string kSlowHead = "GET /jobs HTTP/1.1\r\nHost: x\r\n";
const std::string kRequest = "GET /jobs HTTP/1.1\r\nHost: x\r\n\r\n";

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// This process may hold as many sockets as its hard limit allows.
void raise_own_file_limit() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

class JobServerConnectionsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra) {
    server = zorvan_test::start_on_free_port("serve", dir, port, [&](int p) {
      std::vector<std::string> argv = {zorvan_test::zorvan_binary(), "serve", "--listen",
                                       "127.0.0.1:" + std::to_string(p), "--job-root", (dir.path() / "jobs").string()};
      argv.insert(argv.end(), extra.begin(), extra.end());
      return argv;
    });
  }
  // GET /jobs from `source` with a client that gives up after one second.
  int list_status() {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(1, 0);
    const auto result = client.Get("/jobs");
    return result ? result->status : -1;
  }

  zorvan_test::TempDir dir{"serve-conn"};
  int port = 0;
  std::unique_ptr<zorvan_test::ChildProcess> server;
};

TEST_F(JobServerConnectionsTest, AHundredSlowClientsLeaveTheServerAnsweringAndGet408) {
  start({"--header-timeout", "3", "--max-client-connections", "200"});
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(std::make_unique<Connection>(port, "127.0.0.2"));
    slow.back()->send(kSlowHead);
  }
  // Within its one second, while every slow head is still open.
  EXPECT_EQ(list_status(), 200);
  EXPECT_EQ(list_status(), 200);
  // A head that goes on one line at a time, past the deadline, does not buy
  // more time either.
  Connection dripping(port, "127.0.0.2");
  dripping.send(kSlowHead);
  for (int i = 0; i < 10 && dripping.try_send("X-Line: " + std::to_string(i) + "\r\n"); ++i)
    std::this_thread::sleep_for(500ms);
  for (auto& c : {slow.front().get(), slow.back().get(), &dripping}) {
    const std::string reply = c->read_all();
    EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << reply;
  }
  EXPECT_EQ(list_status(), 200);
}

// Every local user shares 127.0.0.1: a thousand connections held from it
// leave the next client from it answered at once.
TEST_F(JobServerConnectionsTest, AThousandHalfOpenConnectionsFromOneAddressLeaveItAnswering) {
  raise_own_file_limit();
  start({"--header-timeout", "60"});
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 1000; ++i) {
    held.push_back(std::make_unique<Connection>(port));
    held.back()->send(kSlowHead);
  }
  // The client gives up after one second.
  EXPECT_EQ(list_status(), 200);
  // The held ones are still open: each still gets its answer.
  held.front()->send("\r\n");
  EXPECT_EQ(held.front()->read_until("[]").rfind("HTTP/1.1 200 ", 0), 0u);
}

// A body that stops coming is answered 408 at its own deadline, after a
// head that arrived in time.
TEST_F(JobServerConnectionsTest, ABodyThatStopsComingGets408) {
  start({"--body-timeout", "1"});
  Connection c(port);
  c.send("POST /jobs HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"agent\"");
  const std::string reply = c.read_all();
  EXPECT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
  EXPECT_NE(reply.find("The request body did not arrive within 1 s"), std::string::npos) << reply;
  EXPECT_EQ(list_status(), 200);
}

// Fifty clients of one address ask for a job at the same moment: every one
// is answered, one job starts and the others hear that it is running.
TEST_F(JobServerConnectionsTest, FiftyConcurrentStartsGetOneJobAndFortyNineConflicts) {
  start({});
  const zorvan_core::Value agent = zorvan_core::json_loads(
      zorvan_test::read_text(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json"));
  const std::string body = zorvan_core::json_dumps(zorvan_core::Value::dict(
      {{"agent", agent},
       {"trainer", zorvan_core::json_loads(R"({"target": {"address": "inproc://balance"}, "training_cycles": 1})")}}));
  std::latch go(1);
  std::vector<int> statuses(50, -1);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      go.wait();
      const auto result = client.Post("/jobs", body, "application/json");
      statuses[i] = result ? result->status : -1;
    });
  go.count_down();
  for (auto& t : clients) t.join();
  std::map<int, int> by_status;
  for (const int status : statuses) ++by_status[status];
  EXPECT_EQ(by_status, (std::map<int, int>{{202, 1}, {409, 49}}));
}

TEST_F(JobServerConnectionsTest, ConnectionsPastTheCapsAreRefusedWithAStatus) {
  start({"--max-client-connections", "3", "--max-connections", "5", "--keep-alive-timeout", "60"});
  // A connection that was served once and now waits idle, kept alive.
  const auto held_from = [&](const char* source) {
    auto c = std::make_unique<Connection>(port, source);
    c->send(kRequest);
    const std::string reply = c->read_until("[]");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
    return c;
  };
  const auto answer_from = [&](const char* source) {
    Connection c(port, source);
    c.send(kRequest);
    return c.read_all();
  };
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(held_from("127.0.0.2"));
  const std::string per_client = answer_from("127.0.0.2");
  EXPECT_EQ(per_client.rfind("HTTP/1.1 429 ", 0), 0u) << per_client;
  EXPECT_NE(per_client.find("Too many connections from 127.0.0.2 (at most 3 at once)"), std::string::npos)
      << per_client;
  // Other clients are still served until the total is reached.
  EXPECT_EQ(list_status(), 200);
  for (int i = 0; i < 2; ++i) held.push_back(held_from("127.0.0.3"));
  const std::string total = answer_from("127.0.0.4");
  EXPECT_EQ(total.rfind("HTTP/1.1 503 ", 0), 0u) << total;
  EXPECT_NE(total.find("The server is busy"), std::string::npos) << total;
  held.clear();
  EXPECT_TRUE(eventually([&] { return list_status() == 200; }, 10s));
}

TEST_F(JobServerConnectionsTest, AConnectionCarriesAtMostTheKeepAliveRequests) {
  start({"--keep-alive-requests", "2"});
  Connection c(port);
  c.send(kRequest + kRequest + kRequest);
  const std::string replies = c.read_all();
  EXPECT_EQ(count_of(replies, "HTTP/1.1 200 "), 2u) << replies;
  EXPECT_NE(replies.find("Connection: close"), std::string::npos) << replies;
}

TEST_F(JobServerConnectionsTest, ASecondServerOnATakenPortExitsOne) {
  start({});
  zorvan_test::ZorvanRuns zorvan(dir, {});
  const zorvan_test::RunResult second = zorvan.run(
      {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--job-root", (dir.path() / "other").string()});
  EXPECT_EQ(second.status, 1) << second.output;
  EXPECT_NE(second.output.find("address already in use"), std::string::npos) << second.output;
  // The first one still answers.
  EXPECT_EQ(list_status(), 200);
}

}  // namespace
