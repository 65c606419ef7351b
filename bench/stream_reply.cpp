// Reading stream replies into the stream client's reply pool, beside
// hiredis's own reply objects (one malloc per element and string, freed by
// freeReplyObject) in the same run as the baseline.
//
// - Parse: the bytes of one XREADGROUP reply (--entries entries of an
//   envelope's four fields, its "data" about 400 bytes) fed to a hiredis
//   reader and read back, the entries seen in place as the nodes see them,
//   then freed: a reader with the pool attached against a plain one. No
//   socket: the allocation and parse cost alone.
// - Round trip: one pipelined round trip to a Redis of its own on loopback,
//   as a node sends it (8 XADDs of an envelope and an XREADGROUP of the
//   same 64 pending entries every time): StreamClient::round_trip against
//   the same wire bytes sent through hiredis's output buffer and read into
//   its own reply objects. The client's CPU time is printed beside the
//   real time, which also holds the server's.
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench_ratio.h"
#include "zorvan_core/events/redis_process.h"
#include "zorvan_core/events/reply_pool.h"
#include "zorvan_core/events/stream_client.h"

namespace {

using zorvan_core::events::ReplyBuilder;
using zorvan_core::events::StreamClient;
using zorvan_core::events::StreamEntryView;

constexpr int kEntries = 64;
constexpr int kAppends = 8;

std::string data_text() {
  std::string data = R"({"sim_id": "sim-3", "episode_id": "0f7c2d7e-6a55-4c7e-9f1a-1a2b3c4d5e6f", "step": 117, )";
  data += R"("sensors": {"x": [0.0123], "x_dot": [-0.4567], "theta": [0.0321], "theta_dot": [1.25]}, )";
  data += R"("action_mask": [1.0, 0.0, 1.0], "reward": 1.0, "terminated": false, "truncated": false, )";
  data += R"("info": {"steps": 117, "fell": false}, "request_id": "r-5a1f"})";
  return data;
}

void bulk(std::string& out, std::string_view s) {
  char digits[24];
  out += '$';
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), s.size()).ptr);
  out += "\r\n";
  out += s;
  out += "\r\n";
}

void array(std::string& out, size_t n) {
  char digits[24];
  out += '*';
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), n).ptr);
  out += "\r\n";
}

// The server's bytes for an XREADGROUP reply of one stream.
std::string read_reply_bytes(int entries) {
  const std::string data = data_text();
  std::string out;
  array(out, 1);
  array(out, 2);
  bulk(out, "plexora.sim.info");
  array(out, static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    array(out, 2);
    bulk(out, "1766892345123-" + std::to_string(i));
    array(out, 8);
    bulk(out, "data");
    bulk(out, data);
    bulk(out, "timestamp");
    bulk(out, "1766892345.1234567");
    bulk(out, "correlation_id");
    bulk(out, "session-7");
    bulk(out, "unique_id");
    bulk(out, "u-" + std::to_string(i));
  }
  return out;
}

template <typename Words>
void append_wire(std::string& out, const Words& words) {
  array(out, words.size());
  for (const auto& w : words) bulk(out, w);
}

// One reply read from `bytes` and its entries walked; the bytes a field holds
// summed so that nothing is optimised away.
size_t parse_once(redisReader* reader, const std::string& bytes, std::vector<StreamEntryView>& views) {
  redisReaderFeed(reader, bytes.data(), bytes.size());
  void* raw = nullptr;
  if (redisReaderGetReply(reader, &raw) != REDIS_OK || !raw) return 0;
  StreamClient::Reply reply(static_cast<redisReply*>(raw));
  reply.read_entry_views(views);
  size_t sum = 0;
  for (const auto& v : views) sum += v.field("data")->size() + v.id().size();
  return sum;
}

void BM_ParsePooled(benchmark::State& state) {
  const std::string bytes = read_reply_bytes(static_cast<int>(state.range(0)));
  redisReader* reader = redisReaderCreate();
  auto builder = std::make_unique<ReplyBuilder>();
  builder->attach(reader);
  std::vector<StreamEntryView> views;
  for (auto _ : state) benchmark::DoNotOptimize(parse_once(reader, bytes, views));
  redisReaderFree(reader);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ParsePooled)->Arg(kEntries);

void BM_BaselineParseHiredis(benchmark::State& state) {
  const std::string bytes = read_reply_bytes(static_cast<int>(state.range(0)));
  redisReader* reader = redisReaderCreate();
  std::vector<StreamEntryView> views;
  for (auto _ : state) benchmark::DoNotOptimize(parse_once(reader, bytes, views));
  redisReaderFree(reader);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BaselineParseHiredis)->Arg(kEntries);

// A Redis of this program's own, its stream holding kEntries entries
// pending for group "g", consumer "c".
struct Server {
  Server() {
    dir = std::filesystem::temp_directory_path() / ("bench_stream_reply_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    zorvan_core::events::RedisProcessOptions options;
    options.dir = dir.string();
    redis = std::make_unique<zorvan_core::events::RedisProcess>(options);
    StreamClient setup(zorvan_core::events::RedisUrl::parse(redis->url()));
    setup.create_group("in", "g", "0");
    const std::string data = data_text();
    for (int i = 0; i < kEntries; ++i) setup.add("in", {{"data", data}, {"timestamp", "1766892345.1234567"}});
    setup.read_group("in", "g", "c", kEntries, std::chrono::milliseconds(0));
  }
  ~Server() {
    redis.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::unique_ptr<zorvan_core::events::RedisProcess> redis;
};

Server& server() {
  static Server s;
  return s;
}

struct Pipeline {
  std::string data = data_text(), stamp = "1766892345.1234567";
  std::vector<StreamClient::CommandWords> commands;
  Pipeline() {
    for (int i = 0; i < kAppends; ++i)
      commands.push_back({"XADD", "out", "MAXLEN", "~", "1000", "*", "data", data, "timestamp", stamp});
    commands.push_back({"XREADGROUP", "GROUP", "g", "c", "COUNT", "64", "STREAMS", "in", "0"});
  }
};

void BM_RoundTripPooled(benchmark::State& state) {
  StreamClient client(zorvan_core::events::RedisUrl::parse(server().redis->url()));
  const Pipeline p;
  std::vector<StreamClient::Reply> replies;
  std::vector<StreamEntryView> views;
  for (auto _ : state) {
    client.round_trip(p.commands, std::chrono::milliseconds(0), replies);
    replies.back().read_entry_views(views);
    benchmark::DoNotOptimize(views.size());
  }
}
BENCHMARK(BM_RoundTripPooled)->UseRealTime();

void BM_BaselineRoundTripHiredis(benchmark::State& state) {
  redisContext* c = redisConnect("127.0.0.1", server().redis->port());
  const Pipeline p;
  std::string wire;
  std::vector<StreamClient::Reply> replies;
  std::vector<StreamEntryView> views;
  for (auto _ : state) {
    replies.clear();
    wire.clear();
    for (const auto& words : p.commands) append_wire(wire, words);
    redisAppendFormattedCommand(c, wire.data(), wire.size());
    for (size_t i = 0; i < p.commands.size(); ++i) {
      void* raw = nullptr;
      if (redisGetReply(c, &raw) != REDIS_OK) {
        state.SkipWithError("connection lost");
        break;
      }
      replies.emplace_back(static_cast<redisReply*>(raw));
    }
    replies.back().read_entry_views(views);
    benchmark::DoNotOptimize(views.size());
  }
  replies.clear();
  redisFree(c);
}
BENCHMARK(BM_BaselineRoundTripHiredis)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zorvan_bench::TimesReporter reporter;
  if (int rc = zorvan_bench::run_benchmarks(argc, argv, reporter)) return rc;
  const std::pair<const char*, const char*> pairs[] = {{"BM_ParsePooled", "BM_BaselineParseHiredis"},
                                                       {"BM_RoundTripPooled", "BM_BaselineRoundTripHiredis"}};
  // The round trips' real time holds the server's work too; the client's
  // own is their CPU time.
  for (const auto& [ours, theirs] : pairs) {
    const double a = reporter.ns(ours), b = reporter.ns(theirs);
    const double ca = reporter.cpu_ns(ours), cb = reporter.cpu_ns(theirs);
    if (a > 0 && b > 0)
      std::printf("%s: %.0f ns vs %s (baseline) %.0f ns = %.2fx; CPU %.0f ns vs %.0f ns = %.2fx\n", ours, a, theirs,
                  b, a / b, ca, cb, ca / cb);
  }
  return 0;
}
