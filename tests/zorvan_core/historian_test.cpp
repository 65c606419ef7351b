// Telemetry historian: events reach the sink in order, a failing or
// unreachable sink never disturbs the caller, and the file and MQTT sinks
// deliver the JSON envelope.
#include "zorvan_core/historian.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"

using namespace zorvan_core;
using namespace std::chrono_literals;

namespace {

class HistorianTest : public ::testing::Test {
 protected:
  void TearDown() override { telemetry_historian().disable(); }
};

// Collects what a broker delivers on one topic.
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void* self, int rc) {
      auto* s = static_cast<Subscriber*>(self);
      if (rc == 0) mosquitto_subscribe(m, nullptr, s->topic_.c_str(), 0);
    });
    mosquitto_subscribe_callback_set(mosq_, [](struct mosquitto*, void* self, int, int, const int*) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->mutex_);
      s->subscribed_ = true;
      s->cv_.notify_all();
    });
    mosquitto_message_callback_set(mosq_, [](struct mosquitto*, void* self, const struct mosquitto_message* msg) {
      auto* s = static_cast<Subscriber*>(self);
      std::lock_guard lock(s->mutex_);
      s->messages_.emplace_back(static_cast<const char*>(msg->payload), msg->payloadlen);
      s->topics_.emplace_back(msg->topic);
      s->cv_.notify_all();
    });
    topic_ = topic;
    EXPECT_EQ(mosquitto_connect(mosq_, "127.0.0.1", port, 30), MOSQ_ERR_SUCCESS);
    mosquitto_loop_start(mosq_);
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [this] { return subscribed_; }));
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  std::vector<std::string> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<std::string> topics() {
    std::lock_guard lock(mutex_);
    return topics_;
  }

 private:
  struct mosquitto* mosq_;
  std::string topic_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool subscribed_ = false;
  std::vector<std::string> messages_;
  std::vector<std::string> topics_;
};

// A TCP listener that never accepts: connects complete, nothing answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

Value step_data(int i) { return Value::dict({{"step", i}, {"reward", 0.5}, {"name", "Δ"}}); }

}  // namespace

TEST_F(HistorianTest, CapturingSinkSeesEventsInOrder) {
  auto capture = std::make_shared<CapturingSink>();
  telemetry_historian().set_sink(capture);
  EXPECT_TRUE(telemetry_historian().enabled());
  telemetry_historian().sink("knackmill", "init-start", Value::dict({{"a", 1}}));
  telemetry_historian().sink("agent", "skill-training-cycle", Value::dict({{"b", 2}}));
  telemetry_historian().sink("knackmill", "init-complete", Value());

  auto all = capture->events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].category_sub, "skill-training-cycle");
  EXPECT_EQ(all[0].data.at("a"), Value(1));
  auto mill = capture->events_of("knackmill");
  ASSERT_EQ(mill.size(), 2u);
  EXPECT_EQ(mill[1].category_sub, "init-complete");
}

TEST_F(HistorianTest, FailingSinkNeverReachesTheCaller) {
  auto capture = std::make_shared<CapturingSink>();
  capture->set_failing(true);
  telemetry_historian().set_sink(capture);
  EXPECT_NO_THROW(telemetry_historian().sink("knackmill", "step", step_data(1)));
  capture->set_failing(false);
  telemetry_historian().sink("knackmill", "step", step_data(2));
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_EQ(capture->events()[0].data.at("step"), Value(2));

  // A file sink whose file cannot be opened is just as quiet.
  telemetry_historian().enable("file:/nonexistent-dir/zorvan/telemetry.jsonl");
  EXPECT_NO_THROW(telemetry_historian().sink("knackmill", "step", step_data(3)));
}

TEST_F(HistorianTest, DisabledHistorianDropsEvents) {
  telemetry_historian().enable("none");
  EXPECT_FALSE(telemetry_historian().enabled());
  EXPECT_NO_THROW(telemetry_historian().sink("x", "y", Value()));
}

// The guarded emitter builds an event's data only while a sink is attached;
// an error while building costs that event and one debug line (the guard's
// prefix, or the default naming the event), never the caller.
TEST_F(HistorianTest, GuardedEmitterBuildsLazilyAndSwallowsFailures) {
  zorvan_test::LogCapture log;
  set_log_level(spdlog::level::debug);
  int builds = 0;
  auto counted = [&] { return Value::dict({{"n", ++builds}}); };
  emit_telemetry("c", "off", counted);
  EXPECT_EQ(builds, 0) << "no sink: nothing is built";

  auto capture = std::make_shared<CapturingSink>();
  telemetry_historian().set_sink(capture);
  emit_telemetry("c", "on", counted);
  ASSERT_EQ(capture->events().size(), 1u);
  EXPECT_EQ(capture->events()[0].data, Value::dict({{"n", 1}}));

  const Logger& own = module_logger<"zorvan_core.historian_test">();
  struct Case {
    TelemetryGuard guard;
    std::string line;
  };
  for (const Case& c :
       {Case{TelemetryGuard(), "debug Failed to emit c/bad telemetry: no data"},
        Case{TelemetryGuard(own, "Failed to emit the report: "), "debug Failed to emit the report: no data"}}) {
    SCOPED_TRACE(c.line);
    emit_telemetry(
        "c", "bad", []() -> Value { throw ValueError("no data"); }, c.guard);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  // A failing sink is the historian's to report, once per event.
  capture->set_failing(true);
  emit_telemetry("c", "refused", counted);
  capture->set_failing(false);
  EXPECT_EQ(capture->events().size(), 1u);
  size_t refused = 0;
  for (size_t at = log.text().find("c/refused"); at != std::string::npos; at = log.text().find("c/refused", at + 1))
    ++refused;
  EXPECT_EQ(refused, 1u) << log.text();

  // Wider guarded work: what was sent before a later failure stays sent.
  TelemetryGuard(own, "Failed to emit the summary: ").run([&] {
    emit_telemetry("c", "sent", counted);
    throw ValueError("after the send");
  });
  EXPECT_EQ(capture->events().back().category_sub, "sent");
  EXPECT_NE(log.text().find("debug Failed to emit the summary: after the send"), std::string::npos);
  set_log_level(spdlog::level::info);
}

TEST_F(HistorianTest, UnknownMonikerIsAConfigurationError) {
  for (const char* moniker : {"kafka://host:9092", "mqtt://host:notaport", "mqtt://", "file:"}) {
    EXPECT_THROW(telemetry_historian().enable(moniker), ValueError) << moniker;
  }
  // The message never shows a password.
  try {
    telemetry_historian().enable("amqp://user:hunter2@host");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
  }
}

TEST_F(HistorianTest, FileSinkWritesOneJsonObjectPerLine) {
  zorvan_test::TempDir dir;
  std::string path = dir.file("events.jsonl");
  HistorianConfig config{"run-7", "file:" + path, "", "sdk-rollout-worker-env-plexora"};
  telemetry_historian().enable(config);
  for (int i = 0; i < 3; ++i) telemetry_historian().sink("knackmill", "step", step_data(i));

  std::ifstream in(path);
  std::string line;
  std::vector<Value> events;
  while (std::getline(in, line)) events.push_back(json_loads(line));
  ASSERT_EQ(events.size(), 3u);
  const Value& e = events[2];
  EXPECT_EQ(e.as_dict().keys(),
            (std::vector<std::string>{"run_id", "source", "timestamp", "category", "category_sub", "data"}));
  EXPECT_EQ(e.at("run_id"), Value("run-7"));
  EXPECT_EQ(e.at("source"), Value("sdk-rollout-worker-env-plexora"));
  EXPECT_EQ(e.at("category"), Value("knackmill"));
  EXPECT_EQ(e.at("data"), step_data(2));
}

TEST_F(HistorianTest, EnablingAgainWithTheSameConfigKeepsTheSink) {
  zorvan_test::TempDir dir;
  HistorianConfig config{"r", "file:" + dir.file("a.jsonl"), "", "s"};
  telemetry_historian().enable(config);
  telemetry_historian().sink("c", "1", Value());
  telemetry_historian().enable(config);  // as every environment constructor does
  telemetry_historian().sink("c", "2", Value());

  HistorianConfig other = config;
  other.moniker_mqtt = "file:" + dir.file("b.jsonl");
  telemetry_historian().enable(other);
  telemetry_historian().sink("c", "3", Value());

  auto count_lines = [](const std::string& p) {
    std::ifstream in(p);
    size_t n = 0;
    std::string line;
    while (std::getline(in, line)) ++n;
    return n;
  };
  EXPECT_EQ(count_lines(dir.file("a.jsonl")), 2u);
  EXPECT_EQ(count_lines(dir.file("b.jsonl")), 1u);
}

TEST_F(HistorianTest, MqttSinkDeliversToBroker) {
  zorvan_test::MosquittoBroker broker;
  Subscriber subscriber(broker.port(), "zorvan/test/#");

  HistorianConfig config{"run-42", "mqtt://127.0.0.1:" + std::to_string(broker.port()), "zorvan/test/events",
                         "unit-test"};
  telemetry_historian().enable(config);
  constexpr int kEvents = 50;
  for (int i = 0; i < kEvents; ++i) telemetry_historian().sink("knackmill", "step", step_data(i));

  auto messages = subscriber.wait_for(kEvents);
  ASSERT_EQ(messages.size(), static_cast<size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) {
    Value e = json_loads(messages[i]);
    EXPECT_EQ(e.at("data").at("step"), Value(i));  // in order
    EXPECT_EQ(e.at("run_id"), Value("run-42"));
    EXPECT_EQ(e.at("category_sub"), Value("step"));
  }
  EXPECT_EQ(subscriber.topics().front(), "zorvan/test/events");
  EXPECT_EQ(json_loads(messages[0]).at("data").at("name"), Value("Δ"));
}

TEST_F(HistorianTest, MqttTopicComesFromTheMonikerPath) {
  zorvan_test::MosquittoBroker broker;
  Subscriber subscriber(broker.port(), "#");
  telemetry_historian().enable("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/runs/abc");
  telemetry_historian().sink("agent", "x", Value());
  ASSERT_EQ(subscriber.wait_for(1).size(), 1u);
  EXPECT_EQ(subscriber.topics().front(), "runs/abc");
}

TEST_F(HistorianTest, EventsQueuedBeforeTheConnectionAreFlushedOnDisable) {
  zorvan_test::MosquittoBroker broker;
  Subscriber subscriber(broker.port(), "zorvan/telemetry");
  telemetry_historian().enable("127.0.0.1:" + std::to_string(broker.port()));  // bare host:port, default topic
  for (int i = 0; i < 5; ++i) telemetry_historian().sink("a", "b", step_data(i));
  telemetry_historian().disable();  // sends what is queued before closing
  EXPECT_EQ(subscriber.wait_for(5).size(), 5u);
}

TEST_F(HistorianTest, DeadOrSilentBrokerDoesNotBlockOrThrow) {
  SilentListener silent;  // accepts TCP, never answers MQTT
  int refused_port = zorvan_test::free_port();  // nothing listens
  for (int port : {refused_port, silent.port()}) {
    telemetry_historian().enable("mqtt://127.0.0.1:" + std::to_string(port));
    auto start = std::chrono::steady_clock::now();
    // More than the sink queues: the surplus is dropped, not waited for.
    for (int i = 0; i < 20000; ++i) {
      ASSERT_NO_THROW(telemetry_historian().sink("knackmill", "step", step_data(i)));
    }
    auto sinking = std::chrono::steady_clock::now() - start;
    telemetry_historian().disable();
    auto closing = std::chrono::steady_clock::now() - start - sinking;
    EXPECT_LT(sinking, 3s) << "port " << port;
    EXPECT_LT(closing, 4s) << "port " << port;
  }
}
