// Named loggers and URL masking.
#include "zorvan_core/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

using namespace zorvan_core;

TEST(Logging, LoggersAreNamedOncePerModuleAndShareSinkAndLevel) {
  auto a = get_logger("zorvan_train.env.env");
  EXPECT_EQ(a, get_logger("zorvan_train.env.env"));
  EXPECT_EQ(a->name(), "zorvan_train.env.env");
  // The per-module accessor hands out that same logger, every time.
  EXPECT_EQ(module_logger<"zorvan_train.env.env">(), a);
  EXPECT_EQ(&module_logger<"zorvan_train.env.env">(), &module_logger<"zorvan_train.env.env">());

  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  sink->set_pattern("%n|%l|%v");
  set_log_sink(sink);
  set_log_level(spdlog::level::info);

  auto b = get_logger("zorvan_train.trainer.drillroot");  // created after the swap
  a->info("Gathering Experience: {} / {}", 250, 4000);
  b->debug("hidden at info");
  set_log_level(spdlog::level::debug);
  b->debug("Σt: 12.25s");
  set_log_sink(nullptr);
  set_log_level(spdlog::level::info);
  a->info("back on stderr");

  EXPECT_EQ(captured.str(),
            "zorvan_train.env.env|info|Gathering Experience: 250 / 4000\n"
            "zorvan_train.trainer.drillroot|debug|Σt: 12.25s\n");
}

TEST(Logging, MaskUrlHidesPasswordsAndTokens) {
  struct Case {
    const char* url;
    const char* masked;
  };
  const Case cases[] = {
      {"redis://user:secret@redis.local:6379/0", "redis://user:***@redis.local:6379/0"},
      {"redis://:secret@127.0.0.1:6379", "redis://:***@127.0.0.1:6379"},
      {"rediss://default:p%40ss@host:6380/1?ssl_cert_reqs=required", "rediss://default:***@host:6380/1?ssl_cert_reqs=required"},
      {"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
      {"redis://user@host", "redis://user@host"},
      {"mqtt://u:pw@broker/topic/a@b", "mqtt://u:***@broker/topic/a@b"},
      {"http://host/api?token=abc123&x=1", "http://host/api?token=***&x=1"},
      {"http://host/api?x=1&access_token=abc#frag", "http://host/api?x=1&access_token=***#frag"},
      {"https://ghp_TOKEN@github.example/repo.git", "https://***@github.example/repo.git"},
      {"user:pw@host:1883", "user:***@host:1883"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url(c.url), c.masked) << c.url;
}

TEST(NoDestructor, BuildsInPlaceAndNeverDestroys) {
  static int destroyed = 0;
  struct Counted {
    explicit Counted(int v) : value(v) {}
    ~Counted() { ++destroyed; }
    int value;
  };
  {
    NoDestructor<Counted> kept(7);
    EXPECT_EQ(kept->value, 7);
    (*kept).value = 8;
    EXPECT_EQ(kept.get().value, 8);
  }
  EXPECT_EQ(destroyed, 0);
}
