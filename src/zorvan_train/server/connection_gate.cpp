#include "zorvan_train/server/connection_gate.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"

namespace zorvan_train::server {

namespace {

using Clock = std::chrono::steady_clock;

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.server.connection_gate">(); }

// Threads beyond the connection cap: they answer the connections the cap
// refuses while every admitted one is held.
constexpr size_t kRefusalThreads = 8;
constexpr double kWriteTimeoutS = 5.0;
// How long a refused connection may still send before it is closed, so
// that the client reads the refusal instead of a reset.
constexpr auto kRefusalLinger = std::chrono::milliseconds(200);

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

int millis_until(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

// 1 ready, 0 time is up, -1 error.
int wait_for(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, millis_until(until));
    if (rc > 0) return 1;
    if (rc == 0) return Clock::now() >= until ? 0 : wait_for(fd, events, until);
    if (errno != EINTR) return -1;
  }
}

// A pool that starts a thread whenever no idle one can take the next
// connection, up to `max_threads`; past that connections wait in order.
// Threads stay until shutdown().
class ElasticPool : public httplib::TaskQueue {
 public:
  explicit ElasticPool(size_t max_threads) : max_threads_(max_threads) {}
  ~ElasticPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
    wake_.notify_one();
  }

  // Runs what is queued, then joins every thread.
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

void address_of(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST] = {0};
  char service[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    ip.clear();
    port = -1;
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// The socket of one connection as httplib reads it, with the deadline of
// the request head: armed when the server starts waiting for a request, it
// ends when the empty line after the headers has been read. Once it passed,
// reads fail and writes are swallowed, so the server's own 408 is the only
// reply.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, double read_timeout_s) : sock_(sock), read_timeout_(seconds(read_timeout_s)) {}

  void arm(Clock::time_point deadline) {
    deadline_ = deadline;
    armed_ = true;
    blank_line_ = false;
  }
  bool timed_out() const { return timed_out_; }

  // Waits up to `timeout` for the next request of a kept-alive connection;
  // false when none comes or `running` turns false.
  bool wait_for_request(Clock::duration timeout, const std::function<bool()>& running) {
    if (pos_ < len_) return true;
    const auto until = Clock::now() + timeout;
    while (running()) {
      const auto slice = std::min(until, Clock::now() + std::chrono::milliseconds(100));
      const int ready = wait_for(sock_, POLLIN, slice);
      if (ready != 0) return ready > 0;
      if (Clock::now() >= until) return false;
    }
    return false;
  }

  bool is_readable() const override { return pos_ < len_ || wait_readable(); }
  bool is_writable() const override {
    return timed_out_ || wait_for(sock_, POLLOUT, Clock::now() + seconds(kWriteTimeoutS)) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!wait_readable()) return -1;
      ssize_t n = 0;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    if (armed_) watch_head(buffer_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (timed_out_) return static_cast<ssize_t>(size);
    size_t sent = 0;
    const auto until = Clock::now() + seconds(kWriteTimeoutS);
    while (sent < size) {
      if (wait_for(sock_, POLLOUT, until) <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sent > 0 ? static_cast<ssize_t>(sent) : -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_of(address, length, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      address_of(address, length, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  bool wait_readable() const {
    auto until = Clock::now() + read_timeout_;
    if (armed_) {
      if (Clock::now() >= deadline_) {
        timed_out_ = true;
        return false;
      }
      until = std::min(until, deadline_);
    }
    const int ready = wait_for(sock_, POLLIN, until);
    if (ready == 0 && armed_ && Clock::now() >= deadline_) timed_out_ = true;
    return ready > 0;
  }

  // The head ends with an empty line (CRLF, or a bare LF as lenient
  // parsers take it).
  void watch_head(const char* data, size_t n) {
    for (size_t i = 0; i < n && armed_; ++i) {
      if (data[i] == '\n') {
        if (blank_line_) armed_ = false;
        blank_line_ = true;
      } else if (data[i] != '\r') {
        blank_line_ = false;
      }
    }
  }

  socket_t sock_;
  Clock::duration read_timeout_;
  Clock::time_point deadline_{};
  bool armed_ = false;
  bool blank_line_ = false;
  mutable bool timed_out_ = false;
  char buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

const char* reason_phrase(int status) {
  switch (status) {
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Answers `status` with the API's error form and closes our side; what the
// client still sends for a moment is read and dropped, so that it reads the
// reply rather than a connection reset.
void refuse(socket_t sock, int status, const std::string& message) {
  const std::string body = zorvan_core::json_dumps(zorvan_core::Value(zorvan_core::Dict{{"error", message}}));
  const std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  const auto until = Clock::now() + kRefusalLinger;
  size_t sent = 0;
  while (sent < reply.size() && wait_for(sock, POLLOUT, until) > 0) {
    const ssize_t n = ::send(sock, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(sock, SHUT_WR);
  char drain[4096];
  while (wait_for(sock, POLLIN, until) > 0) {
    const ssize_t n = ::recv(sock, drain, sizeof drain, 0);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
}

std::string plain(double seconds) {
  std::string text = zorvan_core::json_dumps(zorvan_core::Value(seconds));
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

}  // namespace

GatedHttpServer::GatedHttpServer(ConnectionLimits limits) : limits_(limits) {
  const size_t threads = limits_.max_connections + kRefusalThreads;
  new_task_queue = [threads] { return new ElasticPool(threads); };
  // httplib's default also sets SO_REUSEPORT, with which a second server on
  // the same port starts and the kernel splits the clients between them.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_keep_alive_max_count(limits_.keep_alive_max_requests);
}

bool GatedHttpServer::bind(const std::string& host, int port, std::string& error) {
  errno = 0;
  if (bind_to_port(host, port)) {
    // httplib listens with a backlog of 5: a burst of clients would wait
    // for the kernel's SYN retry (a second or more) before being accepted.
    ::listen(svr_sock_, SOMAXCONN);
    return true;
  }
  const int code = errno;
  error = code == EADDRINUSE ? "address already in use" : code != 0 ? std::strerror(code) : "cannot bind";
  return false;
}

bool GatedHttpServer::admit(const std::string& client, int& status, std::string& message) {
  std::lock_guard lock(mutex_);
  const auto found = per_client_.find(client);
  const size_t mine = found == per_client_.end() ? 0 : found->second;
  if (mine >= limits_.max_per_client) {
    status = 429;
    message = "Too many connections from " + client + " (at most " + std::to_string(limits_.max_per_client) +
              " at once)";
    return false;
  }
  if (open_ >= limits_.max_connections) {
    status = 503;
    message = "The server is busy: " + std::to_string(open_) + " connections are open (at most " +
              std::to_string(limits_.max_connections) + " at once)";
    return false;
  }
  ++per_client_[client];
  ++open_;
  return true;
}

void GatedHttpServer::release(const std::string& client) {
  std::lock_guard lock(mutex_);
  --open_;
  if (auto found = per_client_.find(client); found != per_client_.end() && --found->second == 0)
    per_client_.erase(found);
}

bool GatedHttpServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, limits_.header_timeout_s);
  std::string client;
  int client_port = -1;
  stream.get_remote_ip_and_port(client, client_port);
  int status = 0;
  std::string message;
  if (!admit(client, status, message)) {
    logger()->warn("Refused a connection from {}: {}", client, message);
    refuse(sock, status, message);
    ::close(sock);
    return false;
  }
  bool ok = true;
  // stop() closes the listening socket first: kept-alive connections end
  // then instead of waiting out their keep-alive time.
  const auto listening = [this] { return svr_sock_ != INVALID_SOCKET; };
  for (size_t served = 0; served < limits_.keep_alive_max_requests && listening(); ++served) {
    if (served > 0 && !stream.wait_for_request(seconds(limits_.keep_alive_timeout_s), listening)) break;
    stream.arm(Clock::now() + seconds(limits_.header_timeout_s));
    bool closed = false;
    ok = process_request(stream, served + 1 == limits_.keep_alive_max_requests, closed, nullptr);
    if (stream.timed_out()) {
      const std::string late = "The request line and headers did not arrive within " +
                               plain(limits_.header_timeout_s) + " s";
      logger()->debug("Closed a connection from {}: {}", client, late);
      refuse(sock, 408, late);
      ok = false;
      break;
    }
    if (!ok || closed) break;
  }
  release(client);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace zorvan_train::server
