#include "zorvan_train/networking/rollshed_streams.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdlib>

#include "zorvan_core/logging.h"

namespace zorvan_train::networking::rollshed {

const std::string* StreamEntry::field(const std::string& name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return &v;
  return nullptr;
}

RedisAddress RedisAddress::parse(const std::string& url) {
  auto bad = [&] { return zorvan_core::ValueError("redis_url is not a Redis URL: " + zorvan_core::mask_url(url)); };
  RedisAddress a;
  std::string rest = url;
  const std::string scheme = "redis://";
  if (rest.rfind(scheme, 0) != 0) throw bad();
  rest = rest.substr(scheme.size());
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string cred = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto colon = cred.find(':'); colon != std::string::npos) {
      a.username = cred.substr(0, colon);
      a.password = cred.substr(colon + 1);
    } else {
      a.password = cred;  // redis://secret@host: a password alone
    }
  }
  std::string hostport = rest;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    hostport = rest.substr(0, slash);
    std::string db = rest.substr(slash + 1);
    if (!db.empty()) {
      char* end = nullptr;
      long v = std::strtol(db.c_str(), &end, 10);
      if (*end != '\0' || v < 0) throw bad();
      a.db = static_cast<int>(v);
    }
  }
  if (auto colon = hostport.rfind(':'); colon != std::string::npos) {
    char* end = nullptr;
    long p = std::strtol(hostport.c_str() + colon + 1, &end, 10);
    if (*end != '\0' || p <= 0 || p > 65535) throw bad();
    a.port = static_cast<int>(p);
    hostport = hostport.substr(0, colon);
  }
  if (!hostport.empty()) a.host = hostport;
  return a;
}

struct RedisStreamClient::Reply {
  redisReply* r = nullptr;
  explicit Reply(redisReply* p) : r(p) {}
  Reply(Reply&& o) noexcept : r(o.r) { o.r = nullptr; }
  ~Reply() {
    if (r) freeReplyObject(r);
  }
};

RedisStreamClient::RedisStreamClient(std::string url, int64_t io_timeout_ms)
    : url_(std::move(url)), address_(RedisAddress::parse(url_)), io_timeout_ms_(io_timeout_ms) {}

RedisStreamClient::~RedisStreamClient() { close(); }

void RedisStreamClient::close() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

namespace {
timeval to_timeval(int64_t ms) { return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)}; }
}  // namespace

void RedisStreamClient::connect() {
  if (ctx_) return;
  redisContext* c = redisConnectWithTimeout(address_.host.c_str(), address_.port, to_timeval(io_timeout_ms_));
  if (!c || c->err) {
    std::string why = c ? c->errstr : "out of memory";
    if (c) redisFree(c);
    throw StreamError("Cannot connect to Redis at " + zorvan_core::mask_url(url_) + ": " + why);
  }
  ctx_ = c;
  auto simple = [&](const std::vector<std::string>& argv) {
    Reply r = command(argv);
    if (r.r->type == REDIS_REPLY_ERROR) {
      std::string why(r.r->str, r.r->len);
      close();
      throw StreamError("Redis refused " + argv[0] + ": " + why);
    }
  };
  if (!address_.password.empty()) {
    if (address_.username.empty()) simple({"AUTH", address_.password});
    else simple({"AUTH", address_.username, address_.password});
  }
  if (address_.db != 0) simple({"SELECT", std::to_string(address_.db)});
}

RedisStreamClient::Reply RedisStreamClient::command(const std::vector<std::string>& argv, int64_t extra_timeout_ms) {
  connect();
  redisSetTimeout(ctx_, extra_timeout_ms < 0 ? timeval{0, 0} : to_timeval(io_timeout_ms_ + extra_timeout_ms));
  std::vector<const char*> args;
  std::vector<size_t> lens;
  for (const auto& a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* raw = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(argv.size()), args.data(), lens.data()));
  if (!raw) {
    std::string why = ctx_->errstr;
    close();  // the connection is unusable after an I/O error; the next command reconnects
    throw StreamError("Redis connection lost during " + argv[0] + ": " + why);
  }
  return Reply(raw);
}

namespace {
std::string text_of(const redisReply* r) { return std::string(r->str ? r->str : "", r->len); }
void throw_if_error(const redisReply* r, const std::string& what) {
  if (r->type == REDIS_REPLY_ERROR) throw StreamError(text_of(r));
  (void)what;
}
}  // namespace

std::string RedisStreamClient::xadd(const std::string& stream, const StreamFields& fields,
                                    std::optional<int64_t> approx_maxlen) {
  std::vector<std::string> argv{"XADD", stream};
  if (approx_maxlen && *approx_maxlen > 0) {
    argv.insert(argv.end(), {"MAXLEN", "~", std::to_string(*approx_maxlen)});
  }
  argv.push_back("*");
  for (const auto& [k, v] : fields) {
    argv.push_back(k);
    argv.push_back(v);
  }
  Reply r = command(argv);
  throw_if_error(r.r, "XADD");
  return text_of(r.r);
}

std::vector<StreamEntry> RedisStreamClient::xreadgroup(const std::string& stream, const std::string& group,
                                                       const std::string& consumer, int64_t count,
                                                       int64_t block_ms) {
  std::vector<std::string> argv{"XREADGROUP", "GROUP", group, consumer};
  if (count > 0) argv.insert(argv.end(), {"COUNT", std::to_string(count)});
  argv.insert(argv.end(), {"BLOCK", std::to_string(block_ms), "STREAMS", stream, ">"});
  // BLOCK 0 waits without limit: no client-side time-out then.
  Reply r = command(argv, block_ms == 0 ? -1 : block_ms);
  throw_if_error(r.r, "XREADGROUP");
  std::vector<StreamEntry> out;
  if (r.r->type == REDIS_REPLY_NIL) return out;
  auto shape = [] { return StreamError("unexpected XREADGROUP reply shape"); };
  // Reply: [[stream, [[id, [k, v, …]], …]], …].
  if (r.r->type != REDIS_REPLY_ARRAY) throw shape();
  for (size_t s = 0; s < r.r->elements; ++s) {
    const redisReply* pair = r.r->element[s];
    if (pair->type != REDIS_REPLY_ARRAY || pair->elements != 2) throw shape();
    const redisReply* entries = pair->element[1];
    if (entries->type != REDIS_REPLY_ARRAY) throw shape();
    for (size_t e = 0; e < entries->elements; ++e) {
      const redisReply* entry = entries->element[e];
      if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) throw shape();
      StreamEntry se;
      se.id = text_of(entry->element[0]);
      const redisReply* kv = entry->element[1];
      if (kv->type == REDIS_REPLY_ARRAY) {
        for (size_t i = 0; i + 1 < kv->elements; i += 2)
          se.fields.emplace_back(text_of(kv->element[i]), text_of(kv->element[i + 1]));
      }
      out.push_back(std::move(se));
    }
  }
  return out;
}

int64_t RedisStreamClient::xack(const std::string& stream, const std::string& group, const std::string& id) {
  Reply r = command({"XACK", stream, group, id});
  throw_if_error(r.r, "XACK");
  return r.r->type == REDIS_REPLY_INTEGER ? r.r->integer : 0;
}

void RedisStreamClient::xgroup_create(const std::string& stream, const std::string& group,
                                      const std::string& start_id) {
  Reply r = command({"XGROUP", "CREATE", stream, group, start_id, "MKSTREAM"});
  throw_if_error(r.r, "XGROUP");
}

int64_t RedisStreamClient::xlen(const std::string& stream) {
  Reply r = command({"XLEN", stream});
  throw_if_error(r.r, "XLEN");
  return r.r->integer;
}

int64_t RedisStreamClient::xpending_count(const std::string& stream, const std::string& group) {
  Reply r = command({"XPENDING", stream, group});
  throw_if_error(r.r, "XPENDING");
  if (r.r->type != REDIS_REPLY_ARRAY || r.r->elements == 0) return 0;
  const redisReply* first = r.r->element[0];
  return first->type == REDIS_REPLY_INTEGER ? first->integer : 0;
}

}  // namespace zorvan_train::networking::rollshed
