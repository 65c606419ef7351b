#include "support/redis_server.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorvan_test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

RedisServer::RedisServer(RedisServerOptions options) : options_(std::move(options)), dir_("zorvan-redis") {
  // Another process may take a free port before the server binds it: retry
  // on a fresh one a few times.
  std::string last_error;
  for (int attempt = 0; attempt < 5; ++attempt) {
    try {
      start_on(free_port());
      return;
    } catch (const std::runtime_error& e) {
      last_error = e.what();
    }
  }
  throw std::runtime_error(last_error);
}

RedisServer::~RedisServer() { stop(); }

void RedisServer::start_on(int port) {
  port_ = port;
  auto conf = dir_.path() / ("redis-" + std::to_string(port) + ".conf");
  {
    std::ofstream out(conf);
    out << "bind 127.0.0.1\nport " << port << "\nprotected-mode yes\nsave \"\"\nappendonly no\n"
        << "daemonize no\ndir " << dir_.path().string() << "\n";
    if (!options_.password.empty()) out << "requirepass " << options_.password << "\n";
  }
  ChildOptions child_options;
  child_options.log_file = dir_.path() / "redis-server.log";
  auto child = std::make_unique<ChildProcess>(std::vector<std::string>{"redis-server", conf.string()}, child_options);
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!child->running()) break;
    if (wait_for_port(port, std::chrono::milliseconds(100))) {
      process_ = std::move(child);
      return;
    }
  }
  child->stop();
  throw std::runtime_error("redis-server did not start on port " + std::to_string(port) + ": " +
                           read_text(*child_options.log_file));
}

std::string RedisServer::url() const {
  if (options_.password.empty()) return "redis://127.0.0.1:" + std::to_string(port_);
  return "redis://:" + options_.password + "@127.0.0.1:" + std::to_string(port_);
}

pid_t RedisServer::pid() const { return process_ ? process_->pid() : -1; }

bool RedisServer::running() { return process_ && process_->running(); }

void RedisServer::stop() {
  if (process_) process_->stop();
}

void RedisServer::kill() {
  if (!process_) return;
  process_->signal(SIGKILL);
  process_->wait(std::chrono::seconds(10));
}

void RedisServer::restart() {
  stop();
  // The old socket may linger for a moment; the port is ours, so retry it.
  std::string last_error;
  for (int attempt = 0; attempt < 20; ++attempt) {
    try {
      start_on(port_);
      return;
    } catch (const std::runtime_error& e) {
      last_error = e.what();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  throw std::runtime_error(last_error);
}

}  // namespace zorvan_test
