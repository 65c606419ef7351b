/*
 * Serves HTTP over plain TCP from one I/O thread and runs the request handler on a separate thread
 * pool. An accepted connection passes the total and per-address caps in `admit` and becomes a
 * `Session`, which reads a request under size limits and deadlines, hands it to the pool and
 * writes the reply once that comes back to the I/O thread. The counters and the session set need
 * no lock because only that thread changes them. A session lives through the shared pointers its
 * pending operations hold. `bind` comes before `run`, which blocks until `stop` has closed
 * everything.
 */
#include "zorvan_train/server/connection_gate.h"

// <utility> before Asio: Boost 1.74's awaitable.hpp uses std::exchange
// without including it.
#include <utility>

#include <sys/resource.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <set>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/value.h"

namespace zorvan_train::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.server.connection_gate">(); }

// How long a reply may take to leave, and how long a closing connection
// is read (and dropped) so that its client reads the reply, not a reset.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
// Bounds the whole drain, not a single read: `linger_close` arms it once and `drain` never renews
// it.
constexpr auto kLinger = std::chrono::milliseconds(500);
// Connections past a cap that are being answered at once; past this many
// a refused connection is closed without a reply.
constexpr size_t kRefusalSlots = 256;
constexpr size_t kHeaderLimit = 16 * 1024;
// The default cap when the file limit allows more: far above honest use.
constexpr size_t kDefaultConnectionCeiling = 65536;

// The cast drops what is finer than a clock tick, so 0.5 becomes 500 ms and fractional limits work
// as given.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Writes a number of seconds for an error message: 10.0 prints as "10.0" and loses its ".0", while
// 2.5 stays "2.5".
std::string plain(double s) {
  std::string text = zorvan_core::json_dumps(zorvan_core::Value(s));
  if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
  return text;
}

// The message goes through the JSON writer, so quotes or line breaks in it, such as those in an
// exception's text, are escaped and the body stays valid JSON.
HttpReply error_reply(int status, const std::string& message) {
  return HttpReply{status, zorvan_core::json_dumps(zorvan_core::Value(zorvan_core::Dict{{"error", message}})), {}};
}

// A warning at most every ten seconds per kind, so that a flood of
// connections does not become a flood of log lines.
class RateLimitedWarning {
 public:
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    const auto now = Clock::now();
    // A default `last_` means nothing was logged yet, so the first warning always goes out. Of 50
    // calls within ten seconds one is logged and 49 are counted; the next call after that reports
    // "and 49 more". The count waits for such a call, since no timer flushes it.
    if (last_ != Clock::time_point{} && now - last_ < std::chrono::seconds(10)) {
      ++suppressed_;
      return;
    }
    const std::string line = fmt::format(format, std::forward<Args>(args)...);
    if (suppressed_ > 0)
      logger()->warn("{} (and {} more like it since the last report)", line, suppressed_);
    else
      logger()->warn("{}", line);
    suppressed_ = 0;
    last_ = now;
  }

 private:
  Clock::time_point last_{};
  size_t suppressed_ = 0;
};

class Session;

}  // namespace

// Everything but the handler pool lives on the I/O thread.
struct GatedHttpServer::State {
  ConnectionLimits limits;
  // Called from the pool's threads, so with more than one handler thread it must bear concurrent
  // calls.
  HttpHandler handler;
  // The hint 1 tells Asio that a single thread runs this context; `run` is the one place that
  // does.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::unique_ptr<asio::thread_pool> pool;
  int port = 0;

  // Counts admitted sessions until they are destroyed, not just until their socket closes. A
  // closed connection whose handler still runs therefore keeps its place under the cap.
  size_t open = 0;
  // Sessions that exist only to deliver a refusal. They stay out of `open` and `per_client`, so
  // they take no place from admitted connections.
  size_t refusing = 0;
  std::map<std::string, size_t> per_client;
  // Plain pointers that own nothing: a session enters itself when constructed and leaves when
  // destroyed. `close_all` uses the set to reach sessions that are waiting on a client.
  std::set<Session*> sessions;
  bool stopping = false;
  RateLimitedWarning refused_warning;
  RateLimitedWarning files_warning;

  void accept();
  void admit(tcp::socket socket);
  void close_all();
};

namespace {

// One connection: head, body, handler, reply, and again while kept alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // `counted` must match what `admit` did just before: true after raising `open` and the client's
  // count, false after raising `refusing`. The destructor takes back exactly that.
  Session(GatedHttpServer::State& state, tcp::socket socket, std::string client, bool counted)
      : state_(state), socket_(std::move(socket)), timer_(state.io), client_(std::move(client)), counted_(counted) {
    state_.sessions.insert(this);
  }
  ~Session() {
    state_.sessions.erase(this);
    if (!counted_) {
      --state_.refusing;
      return;
    }
    --state_.open;
    // The decrement sits in the condition: a count of 2 drops to 1 and stays, a count of 1 drops
    // to 0 and its entry goes. Without the erase the map would grow with each new address.
    if (const auto found = state_.per_client.find(client_); found != state_.per_client.end() && --found->second == 0)
      state_.per_client.erase(found);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { read_head(); }
  // Replies and then closes, whatever the client asked for. For a connection refused on arrival
  // nothing has been read yet; its request is dropped later by `drain`.
  void refuse(int status, const std::string& message) { send(error_reply(status, message), true); }

  // May be called repeatedly. Closing the socket makes pending operations complete with an error;
  // their callbacks see `closed_`, return and release their references, which lets the session
  // end.
  void close_now() {
    if (closed_) return;
    closed_ = true;
    disarm();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // A deadline for what the connection waits for now; when it passes, the
  // pending operation is cancelled and `expired_` tells why.
  void arm(Clock::duration within) {
    expired_ = false;
    // Cancelling a timer cannot recall a callback that is already queued, so each one carries its
    // number. Armed as 5 and then disarmed, the counter stands at 6 and the late callback does
    // nothing.
    const uint64_t generation = ++generation_;
    timer_.expires_after(within);
    timer_.async_wait([self = shared_from_this(), generation](const error_code& ec) {
      if (ec || generation != self->generation_ || self->closed_) return;
      self->expired_ = true;
      error_code ignored;
      // The cancelled operation completes with an abort error. Completions look at `expired_`
      // before `ec`, or a slow client would be closed silently instead of getting its 408.
      self->socket_.cancel(ignored);
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }

  void read_head() {
    if (closed_) return;
    // A Beast parser handles one message, so each request gets a new one. `buffer_` is kept,
    // because it may already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(state_.limits.max_body_bytes);
    // One deadline covers the whole head; bytes trickling in do not extend it.
    arm(seconds(state_.limits.header_timeout_s));
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](const error_code& ec, size_t) { self->on_head(ec); });
  }

  void on_head(const error_code& ec) {
    disarm();
    if (closed_) return;
    if (expired_)
      return refuse(408, "The request line and headers did not arrive within " +
                             plain(state_.limits.header_timeout_s) + " s");
    if (ec) return on_read_error(ec);
    // Done right after the head means that there is no body to wait for, as with a usual GET.
    if (parser_->is_done()) return handle();
    const auto& head = parser_->get();
    // Such a client holds its body back until it sees this interim reply. Going straight to
    // `read_body` could leave both sides waiting until the body deadline.
    if (beast::iequals(head[http::field::expect], "100-continue")) {
      // Static because `async_write` does not copy the bytes, which must outlive this call.
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(kWriteTimeout);
      asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](const error_code& ec, size_t) {
        self->disarm();
        if (self->closed_) return;
        if (ec || self->expired_) return self->close_now();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    arm(seconds(state_.limits.body_timeout_s));
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](const error_code& ec, size_t) { self->on_body(ec); });
  }

  void on_body(const error_code& ec) {
    disarm();
    if (closed_) return;
    if (expired_)
      return refuse(408, "The request body did not arrive within " + plain(state_.limits.body_timeout_s) + " s");
    if (ec) return on_read_error(ec);
    handle();
  }

  // The refusals here also end the connection: after a broken or oversized request there is no
  // reliable point at which the next one would start.
  void on_read_error(const error_code& ec) {
    if (ec == http::error::body_limit)
      return refuse(413, "Request body too large (at most " + std::to_string(state_.limits.max_body_bytes) +
                             " bytes)");
    if (ec == http::error::header_limit)
      return refuse(431, "Request headers too large (at most " + std::to_string(kHeaderLimit) + " bytes)");
    // The client went away (or stop() closed the connection).
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || !socket_.is_open())
      return close_now();
    refuse(400, "Malformed request: " + ec.message());
  }

  // Hands the request to the handler pool; the reply comes back here.
  void handle() {
    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    // The query is cut off: "/jobs?x=1" gives "/jobs". Without a "?" `find` returns npos and
    // `substr` keeps the whole target.
    request.path = target.substr(0, target.find('?'));
    request.authorization = std::string(message[http::field::authorization]);
    if (!message.body().empty()) request.body = message.body();
    request.client = client_;
    head_only_ = message.method() == http::verb::head;
    keep_alive_ = message.keep_alive();
    // `message` refers into the parser, so everything needed has to be copied out before this.
    parser_.reset();
    // The I/O thread keeps running until the reply is back.
    auto guard = asio::make_work_guard(state_.io);
    // No deadline is armed while the handler runs, and no further request is read until its reply
    // is written, so a connection has at most one request in the pool.
    asio::post(*state_.pool, [self = shared_from_this(), request = std::move(request), guard = std::move(guard)]() mutable {
      HttpReply reply;
      try {
        // An exception leaving a pool task would terminate the process, so both kinds become a 500
        // reply.
        reply = self->state_.handler(request);
      } catch (const std::exception& e) {
        reply = error_reply(500, std::string("Internal server error: ") + e.what());
      } catch (...) {
        reply = error_reply(500, "Internal server error");
      }
      // Taken before `self` is moved into the next lambda; reading it through `self` afterwards
      // would go through an empty pointer.
      asio::io_context& io = self->state_.io;
      // The session moves on: its last reference never ends on this thread.
      asio::post(io, [self = std::move(self), reply = std::move(reply), guard = std::move(guard)]() mutable {
        self->send(std::move(reply), false);
      });
    });
  }

  void send(HttpReply reply, bool close) {
    // The connection may have been closed while the handler ran, for instance by `close_all`; the
    // reply is then dropped.
    if (closed_) return;
    ++served_;
    // `served_` already includes this reply: with a limit of 100 the hundredth reply closes the
    // connection, and a limit of 1 turns keep-alive off.
    const bool keep = !close && keep_alive_ && served_ < state_.limits.keep_alive_max_requests && !state_.stopping;
    // Held in a member because `async_write` only refers to the message until it completes.
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(reply.status));
    response_.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : reply.headers) response_.set(name, value);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    // A HEAD reply states the length its body would have had but sends none, so the length is
    // taken before the body is cleared and then set again.
    if (head_only_) {
      const size_t length = response_.body().size();
      response_.body().clear();
      response_.content_length(length);
    }
    response_.keep_alive(keep);
    arm(kWriteTimeout);
    http::async_write(socket_, response_, [self = shared_from_this(), keep](const error_code& ec, size_t) {
      self->disarm();
      if (self->closed_) return;
      if (ec || self->expired_) return self->close_now();
      if (keep) return self->next();
      self->linger_close();
    });
  }

  void next() {
    // Otherwise a 408 or 400 for the next request, sent before `handle` sets the flag anew, would
    // lose its body after a HEAD.
    head_only_ = false;
    // A client may send requests back to back. Bytes already in the buffer do not make the socket
    // readable, so waiting below could stall on a request that has already arrived.
    if (buffer_.size() > 0) return read_head();
    arm(seconds(state_.limits.keep_alive_timeout_s));
    // Waits for readiness without reading, so that an idle connection is closed silently after the
    // keep-alive time, while one that has begun a request falls under the header deadline and its
    // 408.
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->disarm();
      if (self->closed_) return;
      if (ec || self->expired_ || self->state_.stopping) return self->close_now();
      self->read_head();
    });
  }

  // Our side is done: what the client still sends for a moment is read and
  // dropped, so that it reads the reply rather than a connection reset.
  void linger_close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(kLinger);
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec || self->expired_) return self->close_now();
      self->drain();
    });
  }

  GatedHttpServer::State& state_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string client_;
  const bool counted_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  uint64_t generation_ = 0;
  bool expired_ = false;
  bool closed_ = false;
  bool head_only_ = false;
  bool keep_alive_ = false;
  size_t served_ = 0;
  std::array<char, 4096> scratch_{};
};

}  // namespace

// One accept is pending at a time, and its callback starts the next. Other errors concern a single
// connection and are skipped; an aborted accept or `stopping` ends the chain.
void GatedHttpServer::State::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
    if (stopping || ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of files: try again shortly instead of spinning on the error.
      files_warning.warn("Cannot accept a connection: {} ({} connections are open)", ec.message(), open);
      accept_pause.expires_after(std::chrono::milliseconds(100));
      accept_pause.async_wait([this](const error_code& wait) {
        if (!wait && !stopping) accept();
      });
      return;
    }
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void GatedHttpServer::State::admit(tcp::socket socket) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  socket.set_option(tcp::no_delay(true), ec);
  std::string client = peer.address().to_string();
  std::string refusal;
  int status = 0;
  const auto mine = per_client.find(client);
  // The total cap is tested first, so a client over both caps gets 503, not 429. A
  // `max_per_client` of 0 turns the second test off.
  if (open >= limits.max_connections) {
    status = 503;
    refusal = "The server is busy: " + std::to_string(open) + " connections are open (at most " +
              std::to_string(limits.max_connections) + " at once)";
  } else if (limits.max_per_client > 0 && mine != per_client.end() && mine->second >= limits.max_per_client) {
    status = 429;
    refusal = "Too many connections from " + client + " (at most " + std::to_string(limits.max_per_client) +
              " at once)";
  }
  if (status != 0) {
    refused_warning.warn("Refused a connection from {}: {}", client, refusal);
    if (refusing >= kRefusalSlots) return;  // closed with the socket
    ++refusing;
    std::make_shared<Session>(*this, std::move(socket), std::move(client), false)->refuse(status, refusal);
    return;
  }
  ++open;
  // Has to precede the next line, which moves `client` away.
  ++per_client[client];
  std::make_shared<Session>(*this, std::move(socket), std::move(client), true)->start();
}

// Runs on the I/O thread. With the acceptor closed, the pause cancelled and the sessions shut,
// `io.run()` runs out of work once handlers still in the pool have returned.
void GatedHttpServer::State::close_all() {
  stopping = true;
  error_code ignored;
  acceptor.close(ignored);
  accept_pause.cancel();
  // close_now() may end a session, which leaves the set.
  const std::vector<Session*> open_sessions(sessions.begin(), sessions.end());
  for (Session* session : open_sessions) session->close_now();
}

// Returns the connection cap the process can hold, raising the soft file limit where needed. A
// `max_connections` of 0 asks for a default; an explicit number is honoured in full or rejected
// with a ValueError, never reduced.
size_t fit_connections_to_file_limit(const ConnectionLimits& limits) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) throw zorvan_core::IOError("cannot read the open-file limit");
  // An unlimited hard limit is replaced by 1048576, which gives the default case a finite number
  // to raise the soft limit to.
  const rlim_t hard = files.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : files.rlim_max;
  const rlim_t wanted = limits.max_connections > 0 ? limits.max_connections + kReservedFiles : hard;
  // The soft limit is only raised, and never past the hard one. If raising fails, `files` keeps
  // the old values and the checks below work with those.
  if (files.rlim_cur < std::min(wanted, hard)) {
    rlimit raised = files;
    raised.rlim_cur = std::min(wanted, hard);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  const size_t soft = static_cast<size_t>(files.rlim_cur);
  const size_t available = soft > kReservedFiles ? soft - kReservedFiles : 0;
  const std::string limit_text =
      "the open-file limit is " + std::to_string(soft) + " (hard limit " + std::to_string(hard) + ")";
  if (limits.max_connections > 0) {
    if (limits.max_connections > available)
      throw zorvan_core::ValueError("--max-connections " + std::to_string(limits.max_connections) + " needs " +
                                    std::to_string(limits.max_connections + kReservedFiles) + " open files, but " +
                                    limit_text + "; raise it (ulimit -n) or lower --max-connections");
    return limits.max_connections;
  }
  // If the reserve alone uses up the limit, three quarters of it serve as the cap: a soft limit of
  // 40 then gives 40 - 10 = 30.
  if (available < kLeastDefaultConnections) {
    // A host with a low hard limit still gets a working server: the
    // smaller cap is said once, with how to raise it.
    const size_t usable = available > 0 ? available : soft - soft / 4;
    logger()->warn("The job server holds {} connections at most, since {}; raise it (ulimit -n) to {} to hold {}",
                   usable, limit_text, kLeastDefaultConnections + kReservedFiles, kLeastDefaultConnections);
    return usable;
  }
  return std::min(available, kDefaultConnectionCeiling);
}

GatedHttpServer::GatedHttpServer(ConnectionLimits limits, HttpHandler handler) : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->handler = std::move(handler);
}

GatedHttpServer::~GatedHttpServer() {
  stop();
  // Pool tasks reach the State through their session, so they must finish before it is destroyed.
  // The pool is null when `run` was never called.
  if (state_->pool) state_->pool->join();
}

void GatedHttpServer::bind(const std::string& host, int port) {
  State& state = *state_;
  // Stores the fitted cap, so `admit` and `limits()` see the real number instead of a configured
  // 0.
  state.limits.max_connections = fit_connections_to_file_limit(state.limits);
  const std::string where = host + ":" + std::to_string(port);
  error_code ec;
  tcp::resolver resolver(state.io);
  const auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) throw zorvan_core::IOError("cannot listen on " + where + ": " + ec.message());
  // Only the first resolved address is listened on, even when the host name has several.
  const tcp::endpoint endpoint = found.begin()->endpoint();
  tcp::acceptor& acceptor = state.acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while connections of its predecessor are still in TIME_WAIT. Each
  // step runs only if the one before succeeded, so `ec` keeps the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string why = ec == asio::error::address_in_use ? "address already in use" : ec.message();
    throw zorvan_core::IOError("cannot listen on " + where + ": " + why);
  }
  // Read back from the socket because port 0 lets the system choose one.
  state.port = acceptor.local_endpoint().port();
}

void GatedHttpServer::run() {
  State& state = *state_;
  state.pool = std::make_unique<asio::thread_pool>(std::max<size_t>(1, state.limits.handler_threads));
  state.accept();
  // Ends when stop() closed the door and every reply in flight went out.
  state.io.run();
  state.pool->join();
}

// May be called from any thread, since the work is posted to the I/O thread, and more than once.
// Called before `run`, it stays queued and makes `run` return soon after it starts.
void GatedHttpServer::stop() {
  // The io_context is the State's own: a post that never runs is dropped
  // with it, so a plain pointer is safe.
  asio::post(state_->io, [state = state_.get()] { state->close_all(); });
}

const ConnectionLimits& GatedHttpServer::limits() const { return state_->limits; }

int GatedHttpServer::port() const { return state_->port; }

}  // namespace zorvan_train::server
