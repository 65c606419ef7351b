#include "zorvan_core/events/redis_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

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

// The server binds its Unix socket after its TCP port and listens on it a
// moment later: until then a connect is refused.
bool unix_socket_open(const std::string& path) {
  sockaddr_un addr{};
  if (!fits_socket_name(path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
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

namespace {

// A value of redis.conf: double-quoted, with quotes and backslashes escaped.
std::string conf_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Written for the owner alone (0600): it may hold the password.
void write_private_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw IOError("cannot write '" + path + "': " + std::strerror(errno));
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  ::close(fd);
  if (!ok) throw IOError("cannot write '" + path + "': " + std::strerror(err));
}

std::string percent_encoded(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string random_secret() {
  std::random_device device;  // the kernel's random source
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const uint32_t word = device();
    for (int shift = 0; shift < 32; shift += 4) out += hex[(word >> shift) & 15];
  }
  return out;
}

void RedisProcess::start_on(int port) {
  port_ = port;
  // Settings go through a file of the owner's, not the command line, where
  // every local user would see the password.
  std::string conf = "port " + std::to_string(port) + "\nbind 127.0.0.1\nsave \"\"\nappendonly no\nhz " +
                     std::to_string(options_.hz) + "\ndir " + conf_quoted(options_.dir) + "\nlogfile " +
                     conf_quoted(log_file()) + "\n";
  if (!options_.password.empty()) conf += "requirepass " + conf_quoted(options_.password) + "\n";
  if (options_.unix_socket) conf += "unixsocket " + conf_quoted(socket_path()) + "\nunixsocketperm 700\n";
  const std::string conf_file =
      (std::filesystem::path(options_.dir) / ("redis-" + std::to_string(port) + ".conf")).string();
  write_private_file(conf_file, conf);
  struct RemoveConf {
    std::string path;
    ~RemoveConf() {
      std::error_code ec;
      std::filesystem::remove(path, ec);  // read once at start; the password stays out of the folder
    }
  } remove_conf{conf_file};
  network::SpawnOptions spawn;
  // Its own process group: a Ctrl-C meant for the owner does not take the
  // server away under nodes that are still being stopped. It ends with its
  // owner however the owner ends.
  spawn.own_process_group = true;
  spawn.die_with_parent = true;
  auto child = std::make_unique<network::ChildProcess>(std::vector<std::string>{"redis-server", conf_file}, spawn);
  const auto until = std::chrono::steady_clock::now() + options_.startup;
  while (child->poll() && std::chrono::steady_clock::now() < until) {
    if (loopback_port_open(port) && (!options_.unix_socket || unix_socket_open(socket_path()))) {
      process_ = std::move(child);
      return;
    }
    // The server listens within a few milliseconds: a tight poll keeps the
    // run's start from waiting on a sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  child->stop();
  throw IOError("redis-server did not come up on 127.0.0.1:" + std::to_string(port) + " (see " + log_file() +
                "): " + tail_of(log_file()));
}

std::string RedisProcess::url() const {
  const std::string where = "127.0.0.1:" + std::to_string(port_);
  return options_.password.empty() ? "redis://" + where : "redis://:" + percent_encoded(options_.password) + "@" + where;
}

std::string redis_socket_path(const std::string& dir, int port) {
  return (std::filesystem::path(dir) / ("redis-" + std::to_string(port) + ".sock")).string();
}

bool fits_socket_name(const std::string& path) { return path.size() < sizeof(sockaddr_un::sun_path); }

std::string RedisProcess::socket_path() const { return redis_socket_path(options_.dir, port_); }

std::string RedisProcess::socket_url() const {
  return options_.password.empty() ? "unix://" + socket_path()
                                   : "unix://:" + percent_encoded(options_.password) + "@" + socket_path();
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
