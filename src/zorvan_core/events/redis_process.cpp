#include "zorvan_core/events/redis_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "zorvan_core/errors.h"
#include "zorvan_core/network/child_process.h"

namespace zorvan_core::events {

namespace {

std::string tail_of(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

bool loopback_port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

RedisProcess::RedisProcess(RedisProcessOptions options) : options_(std::move(options)) {
  if (options_.dir.empty()) throw ValueError("RedisProcess needs a directory for its files");
  std::filesystem::create_directories(options_.dir);
  if (options_.port != 0) {
    start_on(options_.port);
    return;
  }
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      start_on(network::pick_free_port());
      return;
    } catch (const IOError& e) {
      last_error = e.what();
    }
  }
  throw IOError(last_error);
}

RedisProcess::~RedisProcess() { stop(); }

void RedisProcess::start_on(int port) {
  port_ = port;
  std::vector<std::string> argv{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                "--save", "", "--appendonly", "no", "--hz", std::to_string(options_.hz),
                                "--dir", options_.dir, "--logfile", log_file()};
  if (!options_.password.empty()) {
    argv.emplace_back("--requirepass");
    argv.push_back(options_.password);
  }
  // Its own process group: a Ctrl-C meant for the owner does not take the
  // server away under nodes that are still being stopped.
  auto child = std::make_unique<network::ChildProcess>(argv, true);
  const auto until = std::chrono::steady_clock::now() + options_.startup;
  while (child->poll() && std::chrono::steady_clock::now() < until) {
    if (loopback_port_open(port)) {
      process_ = std::move(child);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child->stop();
  throw IOError("redis-server did not come up on 127.0.0.1:" + std::to_string(port) + " (see " + log_file() +
                "): " + tail_of(log_file()));
}

std::string RedisProcess::url() const {
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  return options_.password.empty() ? "redis://" + where : "redis://:" + options_.password + "@" + where;
}

pid_t RedisProcess::pid() const { return process_ ? process_->pid() : -1; }

std::string RedisProcess::log_file() const {
  return (std::filesystem::path(options_.dir) / ("redis-" + std::to_string(port_) + ".log")).string();
}

bool RedisProcess::running() { return process_ && process_->poll(); }

void RedisProcess::stop() {
  if (process_) process_->stop();
}

void RedisProcess::kill() {
  if (!process_ || !process_->poll()) return;
  ::kill(process_->pid(), SIGKILL);
  process_->stop();  // reaps the killed server
}

void RedisProcess::restart() {
  stop();
  // The old socket may linger a moment; the port stays ours, so retry it.
  std::string last_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      start_on(port_);
      return;
    } catch (const IOError& e) {
      last_error = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw IOError(last_error);
}

}  // namespace zorvan_core::events
