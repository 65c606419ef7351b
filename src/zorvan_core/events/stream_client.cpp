/*
 * Speaks to Redis Streams over one blocking hiredis connection and trims old stream entries by
 * age. Commands are written as RESP into the client's own buffer and sent straight to the socket;
 * hiredis reads the replies, which are built in a pool and owned by Reply. A command connects when
 * no connection is open, and an I/O failure drops the connection and throws, leaving any retry to
 * the caller. Entry views point into their reply and must not outlive it, while StreamEntry values
 * are copies. StreamRetention uses the client to find what the groups still need before it trims.
 */
#include "zorvan_core/events/stream_client.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "zorvan_core/events/reply_pool.h"

#include "zorvan_core/logging.h"
#include "zorvan_core/network/server_url.h"
#include "zorvan_core/settings.h"

namespace zorvan_core::events {

namespace {

// tv_usec has to stay below one million, so whole seconds are split off: 2500 ms becomes 2 s and
// 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// from_chars stops at the first character that is no digit, so the test of `end` is what rejects
// "3x"; empty text and values beyond int fail through `ec`. "-1" parses, so callers test the sign
// themselves.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  // Decodes once from left to right: "%2F" becomes "/", and "%252F" becomes "%2F". A "+" stays a
  // plus.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    // Two characters must follow the "%": for "%4", i + 2 equals the size 2 and the escape is
    // broken. The test of `end` below catches "%4G", where only one digit is read.
    if (i + 2 >= text.size()) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// The part of a unix:// URL after the scheme:
// [[user]:password@]/path[?db=N&password=P] (the query's password wins).
template <typename Fail>
void parse_unix_url(std::string_view rest, RedisUrl& out, const Fail& fail) {
  // `fail` must throw, because the code after each call relies on the condition it tested. The
  // first slash ends the credentials, so a slash inside a password has to be written %2F. Example:
  // "app:p%40w@/run/r.sock?db=2" gives user "app", password "p@w", path "/run/r.sock" and database
  // 2.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) fail("a unix:// URL names an absolute socket path");
  const std::string_view userinfo = rest.substr(0, slash);
  if (!userinfo.empty()) {
    if (userinfo.back() != '@') fail("a unix:// URL names no host, only an absolute socket path");
    const std::string_view credentials = userinfo.substr(0, userinfo.size() - 1);
    // The split comes before the decoding, so an escaped colon (%3A) stays part of the user name.
    const size_t colon = credentials.find(':');
    const auto user = percent_decoded(credentials.substr(0, colon));
    const auto password =
        colon == std::string_view::npos ? std::optional<std::string>("") : percent_decoded(credentials.substr(colon + 1));
    if (!user || !password) fail("bad percent-escape");
    // A lone part is the password, as for redis:// URLs.
    if (colon == std::string_view::npos) {
      out.password = *user;
    } else {
      out.username = *user;
      out.password = *password;
    }
  }
  std::string_view path = rest.substr(slash);
  std::string_view query;
  // Also split before decoding: a "?" in the file name can be given as %3F.
  if (const size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  // A size of 1 is the bare "/", which names no socket file.
  const auto decoded = percent_decoded(path);
  if (!decoded || decoded->size() <= 1) fail("a unix:// URL names an absolute socket path");
  out.socket_path = *decoded;
  // Pairs are read from left to right, so the last of a repeated key wins. Unknown keys are
  // ignored, but a broken escape in their value still fails the URL.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const auto value = percent_decoded(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) fail("bad percent-escape");
    if (key == "db") {
      const auto db = parse_int(*value);
      if (!db || *db < 0) fail("bad database number");
      out.db = *db;
    } else if (key == "password") {
      out.password = *value;
    } else if (key == "username") {
      out.username = *value;
    }
  }
}

// Copies by length, so zero bytes inside the text survive. A reply without a string, such as an
// integer or nil, gives an empty string.
std::string reply_text(const redisReply* r) {
  if (!r || !r->str) return "";
  return std::string(r->str, r->len);
}

// The same text without a copy; the view is valid only while the reply lives.
std::string_view reply_view(const redisReply* r) {
  if (!r || !r->str) return {};
  return {r->str, r->len};
}

// The entries of an XRANGE reply or of one stream of an XREADGROUP reply,
// seen in place, appended to `out`.
void view_entries(const redisReply* list, std::vector<StreamEntryView>& out) {
  // A null or nil list adds nothing and is no error.
  if (!list || list->type != REDIS_REPLY_ARRAY) return;
  out.reserve(out.size() + list->elements);
  for (size_t i = 0; i < list->elements; ++i) {
    // The test for two elements is what lets StreamEntryView read element[0] and element[1]
    // without checks of its own.
    const redisReply* e = list->element[i];
    if (!e || e->type != REDIS_REPLY_ARRAY || e->elements < 2)
      throw StreamCommandError("Unexpected stream entry in the server's reply");
    out.emplace_back(e);
  }
}

// Goes through views for the checks, then copies, so the result may outlive the reply.
std::vector<StreamEntry> parse_entries(const redisReply* list) {
  std::vector<StreamEntryView> views;
  view_entries(list, views);
  std::vector<StreamEntry> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(v.entry());
  return out;
}

// Appends one command in the server's wire form (RESP arrays of bulk
// strings) to `out`.
template <typename Words>
void append_wire(std::string& out, const Words& words) {
  // The words "GET" and "k" become *2, $3, GET, $1, k, each ended by CR LF. The lengths count
  // bytes, so a word may hold any byte, line ends included. The largest 64-bit size has 20 digits,
  // which fits the buffer.
  char digits[24];
  auto number = [&](char lead, size_t n) {
    out.push_back(lead);
    auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), n);
    out.append(digits, end);
    out.append("\r\n", 2);
  };
  number('*', words.size());
  for (const auto& w : words) {
    const std::string_view word(w);
    number('$', word.size());
    out.append(word);
    out.append("\r\n", 2);
  }
}

// EXEC: its reply holds the replies of the queued commands, which callers
// take out of it one by one.
bool ends_transaction(const StreamClient::CommandWords& words) {
  if (words.empty() || words[0].size() != 4) return false;
  constexpr std::string_view exec = "EXEC";
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital ('e' 0x65 becomes 'E'
  // 0x45), so "exec" matches too.
  for (size_t i = 0; i < exec.size(); ++i)
    if ((words[0][i] & ~0x20) != exec[i]) return false;
  return true;
}

}  // namespace

// `text` keeps the URL as given, password included, so whatever shows it has to go through
// mask_url, as masked() and `fail` do. `fail` always throws, which is why no return follows its
// calls.
RedisUrl RedisUrl::parse(std::string_view url) {
  RedisUrl out;
  out.text = std::string(url);
  auto fail = [&](const std::string& why) {
    throw ValueError("Invalid Redis URL '" + mask_url(url) + "': " + why);
  };
  constexpr std::string_view scheme = "redis://";
  constexpr std::string_view unix_scheme = "unix://";
  if (url.substr(0, unix_scheme.size()) == unix_scheme) {
    parse_unix_url(url.substr(unix_scheme.size()), out, fail);
    return out;
  }
  if (url.substr(0, scheme.size()) != scheme) {
    if (url.substr(0, 9) == "rediss://") fail("only redis:// (plain TCP) and unix:// are supported");
    fail("expected redis://[user:password@]host:port[/db]");
  }
  // The one URL reader of the system: escapes mean what they mean for MQTT
  // and HTTP addresses too.
  network::ServerUrl parsed;
  // The URL reader's own exception is turned into the ValueError that other bad URLs give, with
  // the masked URL in its text.
  try {
    parsed = network::parse_server_url(url);
  } catch (const network::InvalidServerUrl& e) {
    fail(e.reason());
  }
  if (parsed.user && !parsed.password) {
    // "redis://secret@host": a lone part is the password, as redis clients read it.
    out.password = *parsed.user;
  } else {
    out.username = parsed.user.value_or("");
    out.password = parsed.password.value_or("");
  }
  out.host = parsed.host;
  if (parsed.port) out.port = *parsed.port;
  if (!parsed.path.empty()) {
    auto db = parse_int(parsed.path);
    if (!db || *db < 0) fail("bad database number");
    out.db = *db;
  }
  return out;
}

std::string RedisUrl::masked() const { return mask_url(text); }

// Searches in stream order, so the first of several fields with the same name is returned.
std::optional<std::string> StreamEntry::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

// Redis sends nil in place of the fields when a pending entry has been deleted from its stream.
// The null returned then makes size() 0, and field() finds nothing.
const redisReply* StreamEntryView::fields() const {
  const redisReply* f = entry_->element[1];
  return f && f->type == REDIS_REPLY_ARRAY ? f : nullptr;
}

std::string_view StreamEntryView::id() const { return reply_view(entry_->element[0]); }

// Names and values alternate in one flat list: six elements are three fields.
size_t StreamEntryView::size() const {
  const redisReply* f = fields();
  return f ? f->elements / 2 : 0;
}

// `i` must be below size(). Nothing is checked here, and an entry without a field list has nothing
// to index.
std::string_view StreamEntryView::name(size_t i) const { return reply_view(fields()->element[2 * i]); }

std::string_view StreamEntryView::value(size_t i) const { return reply_view(fields()->element[2 * i + 1]); }

std::optional<std::string_view> StreamEntryView::field(std::string_view name) const {
  const size_t n = size();
  for (size_t i = 0; i < n; ++i)
    if (this->name(i) == name) return value(i);
  return std::nullopt;
}

// Copies the id and all fields out of the reply, for callers that keep the entry after the reply
// is freed.
StreamEntry StreamEntryView::entry() const {
  StreamEntry out;
  out.id = std::string(id());
  const size_t n = size();
  out.fields.reserve(n);
  for (size_t i = 0; i < n; ++i) out.fields.emplace_back(std::string(name(i)), std::string(value(i)));
  return out;
}

// free_reply handles both pooled replies and those hiredis allocated itself; round_trip can
// produce either.
StreamClient::Reply::~Reply() { free_reply(raw_); }

// Frees the reply held so far before taking over the other. The self test keeps a move onto itself
// from freeing the reply it should keep.
StreamClient::Reply& StreamClient::Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    free_reply(raw_);
    raw_ = std::exchange(other.raw_, nullptr);
  }
  return *this;
}

bool StreamClient::Reply::is_error() const { return raw_ && raw_->type == REDIS_REPLY_ERROR; }

std::string StreamClient::Reply::text() const { return reply_text(raw_); }

// A Reply that holds nothing counts as nil.
bool StreamClient::Reply::is_nil() const { return !raw_ || raw_->type == REDIS_REPLY_NIL; }

std::optional<long long> StreamClient::Reply::integer() const {
  if (!raw_ || raw_->type != REDIS_REPLY_INTEGER) return std::nullopt;
  return raw_->integer;
}

size_t StreamClient::Reply::elements() const { return raw_ && raw_->type == REDIS_REPLY_ARRAY ? raw_->elements : 0; }

// The reply is a list of [stream, entries] pairs. The entries of all streams are appended to one
// list and the stream names are dropped, so a caller that reads several streams cannot tell them
// apart here. A nil reply means the read ended with no entries, and leaves `out` empty. The views
// point into this Reply, which must stay alive while they are used.
void StreamClient::Reply::read_entry_views(std::vector<StreamEntryView>& out) const {
  out.clear();
  if (is_error()) throw StreamCommandError(text());
  if (!raw_ || raw_->type == REDIS_REPLY_NIL) return;
  if (raw_->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected stream read reply");
  for (size_t s = 0; s < raw_->elements; ++s) {
    const redisReply* per_stream = raw_->element[s];
    if (!per_stream || per_stream->type != REDIS_REPLY_ARRAY || per_stream->elements < 2)
      throw StreamCommandError("Unexpected stream read reply");
    view_entries(per_stream->element[1], out);
  }
}

// XCLAIM answers with the entries themselves, without the stream level of a read. Nil items are
// skipped, so `out` can be shorter than the list of ids claimed and must not be matched to it by
// position.
void StreamClient::Reply::claimed_entry_views(std::vector<StreamEntryView>& out) const {
  out.clear();
  if (is_error()) throw StreamCommandError(text());
  if (!raw_ || raw_->type != REDIS_REPLY_ARRAY) return;
  out.reserve(raw_->elements);
  for (size_t i = 0; i < raw_->elements; ++i) {
    const redisReply* e = raw_->element[i];
    if (!e || e->type == REDIS_REPLY_NIL) continue;
    if (e->type != REDIS_REPLY_ARRAY || e->elements < 2)
      throw StreamCommandError("Unexpected stream entry in the server's reply");
    out.emplace_back(e);
  }
}

std::vector<StreamEntry> StreamClient::Reply::read_entries() const {
  std::vector<StreamEntryView> views;
  read_entry_views(views);
  std::vector<StreamEntry> out;
  out.reserve(views.size());
  for (const auto& v : views) out.push_back(v.entry());
  return out;
}

StreamClient::StreamClient(RedisUrl url, StreamClientOptions options)
    : url_(std::move(url)), options_(options), builder_(std::make_unique<ReplyBuilder>()) {}

// Disconnects before the members are destroyed: the context's reader still refers to builder_
// until redisFree has released it.
StreamClient::~StreamClient() { disconnect(); }

// Also forgets what belonged to this connection: the client id the server gave it and the timeout
// set on its socket. The value -1 equals no ordinary timeout, so the next connection gets its
// timeout set.
void StreamClient::disconnect() {
  client_id_.reset();
  timeout_ = std::chrono::milliseconds(-1);
  if (context_) {
    redisFree(context_);
    context_ = nullptr;
  }
}

// Returns at once when a context exists. The command() calls below depend on this: they call
// connect() again, and context_ is set before them, so there is no recursion.
void StreamClient::connect() {
  if (context_) return;
  redisContext* c = url_.socket_path.empty()
                        ? redisConnectWithTimeout(url_.host.c_str(), url_.port, to_timeval(options_.connect_timeout))
                        : redisConnectUnixWithTimeout(url_.socket_path.c_str(), to_timeval(options_.connect_timeout));
  // On failure hiredis usually returns a context with `err` set, which has to be freed as well;
  // null means the allocation failed. The message is copied first because it lives inside the
  // context.
  if (!c || c->err) {
    std::string why = c ? c->errstr : "cannot allocate a connection";
    if (c) redisFree(c);
    throw StreamConnectionError("Cannot connect to Redis at " + url_.masked() + ": " + why);
  }
  context_ = c;
  // Replies are built in the client's pool; the read buffer keeps the room
  // a large reply made, so that the next one does not grow it again.
  builder_->attach(c->reader);
  c->reader->maxbuf = kReadBufferKept;
  try {
    // AUTH goes before SELECT, since a server that requires a password refuses other commands
    // until then. AUTH with the password alone logs in the default user.
    if (!url_.password.empty()) {
      if (url_.username.empty())
        command({"AUTH", url_.password}, options_.command_timeout);
      else
        command({"AUTH", url_.username, url_.password}, options_.command_timeout);
    }
    // A new connection starts in database 0, so SELECT is needed only for another one.
    if (url_.db != 0) command({"SELECT", std::to_string(url_.db)}, options_.command_timeout);
  } catch (const StreamCommandError& e) {
    // Without this the context would stay set, and later commands would use a connection that is
    // not logged in or is on the wrong database.
    disconnect();
    // The server's text ("WRONGPASS …") names no secret.
    throw StreamConnectionError("Cannot connect to Redis at " + url_.masked() + ": " + e.what());
  }
}

// Always throws, and callers rely on that: they go on to use the reply or the socket without
// another test. The message is copied out before disconnect() frees the context that holds it.
void StreamClient::lost() {
  // The context is unusable after an I/O or protocol error: drop it so the
  // next command reconnects.
  std::string why = context_ && context_->errstr[0] ? context_->errstr : "connection closed";
  disconnect();
  throw StreamConnectionError("Lost connection to Redis at " + url_.masked() + ": " + why);
}

void StreamClient::set_timeout(std::chrono::milliseconds timeout) {
  // Two system calls: only when it changes (a connection mostly keeps one).
  if (timeout == timeout_) return;
  // Applies to both receiving and sending on the socket.
  redisSetTimeout(context_, to_timeval(timeout));
  timeout_ = timeout;
}

// wire_ is cleared but keeps its capacity, so commands of similar size need no new allocation.
template <typename Words>
void StreamClient::append_command(const Words& words) {
  wire_.clear();
  append_wire(wire_, words);
  send_wire();
}

void StreamClient::send_wire() {
  // Straight from the client's own buffer to the socket: hiredis's output
  // buffer would be grown for every round trip and freed after it.
  const char* at = wire_.data();
  size_t left = wire_.size();
  // send may accept only part of the buffer, so the loop moves on by what was sent until nothing
  // is left.
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which would end the process by default.
    const ssize_t sent = ::send(context_->fd, at, left, MSG_NOSIGNAL);
    if (sent > 0) {
      at += sent;
      left -= static_cast<size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      // A time-out (EAGAIN) too: what was sent of the commands is unknown.
      std::snprintf(context_->errstr, sizeof(context_->errstr), "%s",
                    sent < 0 ? std::strerror(errno) : "connection closed");
      // Marks the context as hiredis does after a failure of its own. lost() then reads errstr,
      // and its throw is what ends this loop.
      context_->err = REDIS_ERR_IO;
      lost();
    }
  }
}

// Sends one command and waits for its reply. An error reply throws StreamCommandError and leaves
// the connection usable; a broken connection throws StreamConnectionError. Nothing is sent a
// second time, because the server may have run the command before the connection broke.
StreamClient::Reply StreamClient::command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  connect();
  set_timeout(timeout);
  append_command(argv);
  // The builder keeps this setting from call to call, and a round_trip that ended with EXEC leaves
  // it on.
  builder_->build_next_plain(false);
  void* raw = nullptr;
  // The command bypassed hiredis's output buffer, so redisGetReply finds nothing to write and goes
  // on to read.
  if (redisGetReply(context_, &raw) != REDIS_OK || !raw) lost();
  // The Reply takes ownership before the error test, so the throw below frees it.
  Reply reply(static_cast<redisReply*>(raw));
  if (reply.is_error()) throw StreamCommandError(reply.text());
  return reply;
}

std::vector<StreamClient::Reply> StreamClient::round_trip(const std::vector<CommandWords>& commands,
                                                          std::chrono::milliseconds longest_block) {
  std::vector<Reply> replies;
  round_trip(commands, longest_block, replies);
  return replies;
}

// Sends all commands in one go and then reads one reply for each, so replies[i] answers
// commands[i]. Unlike command(), it leaves error replies in the list for the caller to check. When
// the connection breaks it throws, and `replies` holds those read before the break.
void StreamClient::round_trip(std::span<const CommandWords> commands, std::chrono::milliseconds longest_block,
                              std::vector<Reply>& replies) {
  replies.clear();
  connect();
  if (commands.empty()) return;
  // The socket has to wait longer than the server may block, or a read that finds nothing would
  // look like a lost connection: a block of 2000 ms with a command timeout of 1000 ms gives 3000
  // ms.
  set_timeout(longest_block + options_.command_timeout);
  // The whole pipeline in its wire form at once: one buffer, one hand-over.
  wire_.clear();
  for (const auto& words : commands) append_wire(wire_, words);
  send_wire();
  replies.reserve(commands.size());
  // The builder's choice is made when a reply's first object is read, so it is set anew before
  // each reply, in the order of the commands.
  for (size_t i = 0; i < commands.size(); ++i) {
    // A reply that is taken apart is built as hiredis builds it.
    builder_->build_next_plain(ends_transaction(commands[i]));
    void* raw = nullptr;
    if (redisGetReply(context_, &raw) != REDIS_OK || !raw) lost();
    replies.emplace_back(static_cast<redisReply*>(raw));
  }
}

// The id is cached for the life of the connection. connect() comes first so that a client that was
// disconnected asks for the id of its new connection.
int64_t StreamClient::client_id() {
  connect();
  if (!client_id_) {
    auto reply = command({"CLIENT", "ID"}, options_.command_timeout);
    if (reply->type != REDIS_REPLY_INTEGER) throw StreamCommandError("Unexpected CLIENT ID reply");
    client_id_ = reply->integer;
  }
  return *client_id_;
}

// Has to be sent on another client than the one `id` names, because a blocked connection answers
// nothing until its read ends. False means that no blocked client had this id.
bool StreamClient::unblock(int64_t id) {
  auto reply = command({"CLIENT", "UNBLOCK", std::to_string(id)}, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER && reply->integer == 1;
}

// MKSTREAM creates the stream when it is missing. An existing group gives false and keeps its
// position; `start_id` is then not applied. Other errors are passed on.
bool StreamClient::create_group(const std::string& stream, const std::string& group, const std::string& start_id) {
  try {
    command({"XGROUP", "CREATE", stream, group, start_id, "MKSTREAM"}, options_.command_timeout);
    return true;
  } catch (const StreamCommandError& e) {
    if (std::string_view(e.what()).find("BUSYGROUP") != std::string_view::npos) return false;
    throw;
  }
}

bool StreamClient::destroy_group(const std::string& stream, const std::string& group) {
  auto reply = command({"XGROUP", "DESTROY", stream, group}, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER && reply->integer > 0;
}

// With ">" the group's undelivered entries are read and become pending for this consumer. An id
// instead reads the consumer's own pending entries after that id, as it does to resume its work.
std::vector<StreamEntry> StreamClient::read_group(const std::string& stream, const std::string& group,
                                                  const std::string& consumer, int count,
                                                  std::chrono::milliseconds block, const std::string& after) {
  // A zero block reads without waiting (no BLOCK argument: BLOCK 0 would
  // wait forever); a read of pending entries never waits.
  if (after != ">") block = std::chrono::milliseconds(0);
  std::vector<std::string> args{"XREADGROUP", "GROUP", group, consumer, "COUNT", std::to_string(count)};
  if (block.count() > 0) {
    args.emplace_back("BLOCK");
    args.emplace_back(std::to_string(block.count()));
  }
  args.insert(args.end(), {"STREAMS", stream, after});
  // The block is added to the timeout so that the server ends the wait before the socket does.
  return command(args, block + options_.command_timeout).read_entries();
}

// Reads without a group, so nothing becomes pending and nothing needs an ack. `after_id` itself is
// not returned.
std::vector<StreamEntry> StreamClient::read_after(const std::string& stream, const std::string& after_id, int count,
                                                  std::chrono::milliseconds block) {
  // As for group reads, a zero block reads without waiting: BLOCK 0 would wait forever.
  std::vector<std::string> args{"XREAD", "COUNT", std::to_string(count)};
  if (block.count() > 0) {
    args.emplace_back("BLOCK");
    args.push_back(std::to_string(block.count()));
  }
  args.insert(args.end(), {"STREAMS", stream, after_id});
  return command(args, block + options_.command_timeout).read_entries();
}

// Reads backwards from the newest entry and takes one. An empty or missing stream gives nullopt.
std::optional<std::string> StreamClient::last_id(const std::string& stream) {
  auto reply = command({"XREVRANGE", stream, "+", "-", "COUNT", "1"}, options_.command_timeout);
  auto entries = parse_entries(reply.get());
  if (entries.empty()) return std::nullopt;
  return entries.front().id;
}

int64_t StreamClient::ack(const std::string& stream, const std::string& group, const std::string& id) {
  auto reply = command({"XACK", stream, group, id}, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

int64_t StreamClient::ack(const std::string& stream, const std::string& group, const std::vector<std::string>& ids) {
  // XACK without an id is an argument error, so an empty list is answered here without asking the
  // server.
  if (ids.empty()) return 0;
  std::vector<std::string> argv{"XACK", stream, group};
  argv.insert(argv.end(), ids.begin(), ids.end());
  auto reply = command(argv, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

// "~" lets the server trim only where it is cheap, so the stream may stay longer than the limit.
// "*" leaves the id to the server, and that id is returned.
std::string StreamClient::add(const std::string& stream, const std::vector<std::pair<std::string, std::string>>& fields,
                              std::optional<int64_t> approx_maxlen) {
  std::vector<std::string> argv{"XADD", stream};
  argv.reserve(6 + fields.size() * 2);
  if (approx_maxlen) {
    argv.emplace_back("MAXLEN");
    argv.emplace_back("~");
    argv.push_back(std::to_string(*approx_maxlen));
  }
  argv.emplace_back("*");
  for (const auto& [k, v] : fields) {
    argv.push_back(k);
    argv.push_back(v);
  }
  auto reply = command(argv, options_.command_timeout);
  return reply_text(reply.get());
}

std::vector<StreamEntry> StreamClient::range(const std::string& stream, const std::string& start,
                                             const std::string& end) {
  auto reply = command({"XRANGE", stream, start, end}, options_.command_timeout);
  return parse_entries(reply.get());
}

// The short form of XPENDING answers with the total, the smallest id, the largest id and the
// counts per consumer; the total is element 0.
int64_t StreamClient::pending_count(const std::string& stream, const std::string& group) {
  auto reply = command({"XPENDING", stream, group}, options_.command_timeout);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1 || reply->element[0]->type != REDIS_REPLY_INTEGER)
    throw StreamCommandError("Unexpected XPENDING reply");
  return reply->element[0]->integer;
}

// Sends the appends and then one XACK in a single pipeline. It is no transaction: each command
// succeeds or fails on its own, so errors are returned per append and apart for the ack.
StreamClient::BatchResult StreamClient::add_and_ack(const std::string& stream, const std::string& group,
                                                    const std::vector<std::string>& ids,
                                                    const std::vector<Append>& appends,
                                                    std::optional<int64_t> approx_maxlen) {
  // The command lists and replies of the last batch are reused: their
  // words view this batch's arguments only while it runs.
  char digits[24];
  std::string_view maxlen;
  if (approx_maxlen) {
    const auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), *approx_maxlen);
    maxlen = std::string_view(digits, static_cast<size_t>(end - digits));
  }
  const size_t total = appends.size() + (ids.empty() ? 0 : 1);
  if (total == 0) return {};
  // The list grows but does not shrink. Elements beyond `total` may still hold words of an earlier
  // batch whose storage is gone, so round_trip is given only the first `total`.
  if (batch_commands_.size() < total) batch_commands_.resize(total);
  for (size_t i = 0; i < total; ++i) batch_commands_[i].clear();
  for (size_t i = 0; i < appends.size(); ++i) add_words(batch_commands_[i], appends[i], maxlen);
  if (!ids.empty()) ack_words(batch_commands_[appends.size()], stream, group, ids);
  // Frees the replies on every way out, also when round_trip throws, while the vector keeps its
  // capacity for the next batch.
  struct Settled {
    std::vector<Reply>& replies;
    ~Settled() { replies.clear(); }
  } settled{batch_replies_};
  round_trip(std::span<const CommandWords>(batch_commands_.data(), total), std::chrono::milliseconds(0),
             batch_replies_);
  const auto& replies = batch_replies_;
  BatchResult out;
  out.appended.resize(appends.size());
  // Results keep the order of `appends`: an error reply's text goes to `error`, any other reply's
  // text is the new entry's id.
  for (size_t i = 0; i < appends.size(); ++i)
    (replies[i].is_error() ? out.appended[i].error : out.appended[i].id) = replies[i].text();
  if (!ids.empty() && replies.back().is_error()) out.ack_error = replies.back().text();
  return out;
}

// The words are views, so the append and the digits of the limit must live until the command has
// been sent. An XADD with a limit and two fields has 6 + 4 = 10 words, which is what is reserved.
void StreamClient::add_words(CommandWords& words, const Append& append, std::string_view approx_maxlen) {
  words.reserve(words.size() + 6 + append.fields.size() * 2);
  words.insert(words.end(), {"XADD", append.stream});
  if (!approx_maxlen.empty()) words.insert(words.end(), {"MAXLEN", "~", approx_maxlen});
  words.emplace_back("*");
  for (const auto& [k, v] : append.fields) words.insert(words.end(), {k, v});
}

// The words view `ids`, which must stay unchanged until the command has been sent. Callers leave
// the command out when there are no ids.
void StreamClient::ack_words(CommandWords& words, std::string_view stream, std::string_view group,
                             const std::vector<std::string>& ids) {
  words.reserve(words.size() + 3 + ids.size());
  words.insert(words.end(), {"XACK", stream, group});
  words.insert(words.end(), ids.begin(), ids.end());
}

// Appends to `words` without clearing it. Number arguments come as text so that the caller can
// keep them and build the command without new strings.
void StreamClient::read_group_words(CommandWords& words, std::string_view stream, std::string_view group,
                                    std::string_view consumer, std::string_view count, std::string_view block,
                                    std::string_view after) {
  words.insert(words.end(), {"XREADGROUP", "GROUP", group, consumer, "COUNT", count});
  // BLOCK 0 would wait for ever: no BLOCK at all reads without waiting.
  if (!block.empty() && after == ">") words.insert(words.end(), {"BLOCK", block});
  words.insert(words.end(), {"STREAMS", stream, after});
}

// Each group arrives as a flat list of names and values. They are matched by name, so the order
// does not matter and unknown names are skipped.
std::vector<StreamClient::GroupInfo> StreamClient::groups(const std::string& stream) {
  std::vector<GroupInfo> out;
  try {
    auto reply = command({"XINFO", "GROUPS", stream}, options_.command_timeout);
    if (reply->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected XINFO GROUPS reply");
    for (size_t g = 0; g < reply->elements; ++g) {
      const redisReply* fields = reply->element[g];
      if (!fields || fields->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected XINFO GROUPS reply");
      GroupInfo info;
      for (size_t f = 0; f + 1 < fields->elements; f += 2) {
        const std::string key = reply_text(fields->element[f]);
        const redisReply* value = fields->element[f + 1];
        if (key == "name") info.name = reply_text(value);
        else if (key == "last-delivered-id") info.last_delivered_id = reply_text(value);
        else if (key == "pending" && value->type == REDIS_REPLY_INTEGER) info.pending = value->integer;
      }
      out.push_back(std::move(info));
    }
  } catch (const StreamCommandError& e) {
    // "ERR no such key": a stream that does not exist has no groups.
    if (std::string_view(e.what()).find("no such key") == std::string_view::npos) throw;
  }
  return out;
}

// The smallest pending id is element 1 of the short XPENDING reply, and nil when nothing is
// pending. Entries may have been acknowledged since the caller saw a count, so nullopt is an
// ordinary result.
std::optional<std::string> StreamClient::oldest_pending(const std::string& stream, const std::string& group) {
  auto reply = command({"XPENDING", stream, group}, options_.command_timeout);
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 2 || reply->element[0]->type != REDIS_REPLY_INTEGER)
    throw StreamCommandError("Unexpected XPENDING reply");
  if (reply->element[0]->integer == 0 || reply->element[1]->type != REDIS_REPLY_STRING) return std::nullopt;
  return reply_text(reply->element[1]);
}

// Removes the entries with ids below `min_id`; the entry with that id stays. Without "~" the trim
// is exact.
int64_t StreamClient::trim_below(const std::string& stream, const std::string& min_id) {
  auto reply = command({"XTRIM", stream, "MINID", min_id}, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

// Read like groups(): pairs matched by name. The errors thrown in here for malformed replies
// contain neither text tested below, so they are passed on.
std::vector<StreamClient::ConsumerInfo> StreamClient::consumers(const std::string& stream, const std::string& group) {
  std::vector<ConsumerInfo> out;
  try {
    auto reply = command({"XINFO", "CONSUMERS", stream, group}, options_.command_timeout);
    if (reply->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected XINFO CONSUMERS reply");
    for (size_t c = 0; c < reply->elements; ++c) {
      const redisReply* fields = reply->element[c];
      if (!fields || fields->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected XINFO CONSUMERS reply");
      ConsumerInfo info;
      for (size_t f = 0; f + 1 < fields->elements; f += 2) {
        const std::string_view key = reply_view(fields->element[f]);
        const redisReply* value = fields->element[f + 1];
        if (key == "name") info.name = reply_text(value);
        else if (key == "pending" && value->type == REDIS_REPLY_INTEGER) info.pending = value->integer;
        else if (key == "idle" && value->type == REDIS_REPLY_INTEGER) info.idle_ms = value->integer;
      }
      out.push_back(std::move(info));
    }
  } catch (const StreamCommandError& e) {
    // A stream or group that does not exist has no consumers.
    const std::string_view what(e.what());
    if (what.find("no such key") == std::string_view::npos && what.find("NOGROUP") == std::string_view::npos) throw;
  }
  return out;
}

// Each row holds the id, the consumer, the milliseconds since the last delivery and the delivery
// count; the id and the milliseconds are kept. At most `count` rows come back, from the smallest
// id up.
std::vector<StreamClient::PendingEntry> StreamClient::pending_of(const std::string& stream, const std::string& group,
                                                                const std::string& consumer, int count) {
  auto reply = command({"XPENDING", stream, group, "-", "+", std::to_string(count), consumer}, options_.command_timeout);
  if (reply->type != REDIS_REPLY_ARRAY) throw StreamCommandError("Unexpected XPENDING reply");
  std::vector<PendingEntry> out;
  out.reserve(reply->elements);
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* e = reply->element[i];
    if (!e || e->type != REDIS_REPLY_ARRAY || e->elements < 3 || e->element[2]->type != REDIS_REPLY_INTEGER)
      throw StreamCommandError("Unexpected XPENDING reply");
    out.push_back({reply_text(e->element[0]), e->element[2]->integer});
  }
  return out;
}

// Returns the raw reply so that claimed_entry_views can read it in place. `ids` must not be empty,
// since XCLAIM without an id is an argument error. A negative idle time is sent as 0.
StreamClient::Reply StreamClient::claim(const std::string& stream, const std::string& group,
                                        const std::string& consumer, std::chrono::milliseconds min_idle,
                                        const std::vector<std::string>& ids) {
  std::vector<std::string> argv{"XCLAIM", stream, group, consumer, std::to_string(std::max<int64_t>(0, min_idle.count()))};
  argv.insert(argv.end(), ids.begin(), ids.end());
  return command(argv, options_.command_timeout);
}

bool StreamClient::delete_idle_consumer(const std::string& stream, const std::string& group,
                                        const std::string& consumer) {
  // One step on the server: a consumer that read meanwhile keeps what it read.
  static const std::string script =
      "if #redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 1, ARGV[2]) > 0 then return -1 end "
      "return redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], ARGV[2])";
  // The "1" says that one key follows: `stream` is KEYS[1], `group` is ARGV[1] and `consumer` is
  // ARGV[2].
  auto reply = command({"EVAL", script, "1", stream, group, consumer}, options_.command_timeout);
  // -1 is the script's answer for a consumer that still has pending entries and was kept. XGROUP
  // DELCONSUMER answers with the number of entries that were pending, which is never negative.
  return reply->type == REDIS_REPLY_INTEGER && reply->integer >= 0;
}

int64_t StreamClient::length(const std::string& stream) {
  auto reply = command({"XLEN", stream}, options_.command_timeout);
  return reply->type == REDIS_REPLY_INTEGER ? reply->integer : 0;
}

// Accepts "ms-seq" or "ms" alone, which leaves `seq` at its initial value. Both parts must be
// digits to their end, so "5-", "-5" and "5-1x" give nullopt.
std::optional<StreamId> StreamId::parse(std::string_view text) {
  const size_t dash = text.find('-');
  StreamId id;
  const std::string_view ms = text.substr(0, dash);
  auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), id.ms);
  if (ms.empty() || ec != std::errc() || end != ms.data() + ms.size()) return std::nullopt;
  if (dash != std::string_view::npos) {
    const std::string_view seq = text.substr(dash + 1);
    auto [end2, ec2] = std::from_chars(seq.data(), seq.data() + seq.size(), id.seq);
    if (seq.empty() || ec2 != std::errc() || end2 != seq.data() + seq.size()) return std::nullopt;
  }
  return id;
}

std::string StreamId::text() const { return std::to_string(ms) + "-" + std::to_string(seq); }

// The smallest id greater than this one: 500-3 gives 500-4, and the largest sequence number
// carries over to the next millisecond with sequence 0.
StreamId StreamId::next() const {
  if (seq == std::numeric_limits<uint64_t>::max()) return {ms + 1, 0};
  return {ms, seq + 1};
}

namespace {

// Uses the wall clock because the first part of an id the server makes is its own wall-clock time
// in milliseconds. Trimming by age therefore compares this machine's clock with the server's.
int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

// A negative age becomes 0. A clock may be passed in to control the time; an empty one is replaced
// by the wall clock.
StreamRetention::StreamRetention(std::chrono::milliseconds age, Clock clock)
    : age_(age.count() > 0 ? age : std::chrono::milliseconds(0)), clock_(std::move(clock)) {
  if (!clock_) clock_ = wall_clock_ms;
}

StreamRetention StreamRetention::from_env() {
  constexpr const char* kName = "ZORVAN_STREAM_RETENTION_S";
  const double seconds = settings::get_double(kName, 0.0);
  // Written as a negation so that NaN, for which every comparison is false, is rejected as well.
  if (!(seconds >= 0.0) || seconds == std::numeric_limits<double>::infinity())
    throw ValueError(std::string(kName) + " must be a finite number of seconds >= 0 (0: keep every entry), got " +
                     settings::get_string(kName));
  return StreamRetention(std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0)));
}

void StreamRetention::after_append(StreamClient& client, const std::string& stream) {
  if (!enabled()) return;
  // A tenth of the age between two trims of one stream, at least a second.
  const int64_t interval = std::max<int64_t>(1000, age_.count() / 10);
  const int64_t now = clock_();
  // A stream seen for the first time is trimmed at once.
  auto [it, fresh] = last_trim_ms_.try_emplace(stream, now);
  if (!fresh && now - it->second < interval) return;
  // Noted before the trim, so one that throws is not tried again until the interval has passed.
  it->second = now;
  trim(client, stream);
}

// Keeps a consumer group's position at `cursor`, so that trim(), which looks at every group,
// spares the entries after it. The first call creates the group and later ones move it. When the
// group already exists, create_group returns false and the position is set below.
void StreamRetention::CursorHold::at(StreamClient& client, const std::string& cursor) {
  if (cursor == placed_) return;
  if (placed_.empty() && client.create_group(stream_, group_, cursor)) {
    placed_ = cursor;
    return;
  }
  // Uses round_trip rather than command() so that an error reply can be inspected here instead of
  // being thrown.
  auto replies = client.round_trip({{"XGROUP", "SETID", stream_, group_, cursor}});
  if (replies.at(0).is_error()) {
    const std::string error = replies.at(0).text();
    // Cleared before the new attempt, so a throw from it leaves no position that the next call
    // would take as already set.
    placed_.clear();
    // The group or its stream is gone (a server restarted without its
    // data): the hold is made again at the cursor.
    if (!client.create_group(stream_, group_, cursor))
      throw StreamCommandError("XGROUP SETID " + stream_ + " " + group_ + " " + cursor + ": " + error);
  }
  placed_ = cursor;
}

// Finds the smallest id that must stay, then trims below it. The floor starts at the age limit and
// each group can only lower it: to its oldest pending entry, or to just after its last delivered
// one when nothing is pending. Example: with an age limit of 900-0 and a group that was last given
// 500-3, the floor is 500-4, and later entries wait for the group.
int64_t StreamRetention::trim(StreamClient& client, const std::string& stream) {
  if (!enabled()) return 0;
  const int64_t now = clock_();
  // Clamped before the conversion, since an age greater than the clock's time would wrap to a huge
  // unsigned floor.
  StreamId floor{static_cast<uint64_t>(std::max<int64_t>(0, now - age_.count())), 0};
  for (const auto& group : client.groups(stream)) {
    std::optional<StreamId> keep;
    if (group.pending > 0)
      if (auto oldest = client.oldest_pending(stream, group.name)) keep = StreamId::parse(*oldest);
    if (!keep) {
      auto delivered = StreamId::parse(group.last_delivered_id);
      // An id the server writes in a form we cannot read: keep everything.
      if (!delivered) return 0;
      // The entry delivered last has been acknowledged, so it may go too; the next possible id is
      // the first to keep.
      keep = delivered->next();
    }
    floor = std::min(floor, *keep);
  }
  // No id lies below 0-0, so the call to the server is saved.
  if (floor.ms == 0 && floor.seq == 0) return 0;
  return client.trim_below(stream, floor.text());
}

}  // namespace zorvan_core::events
