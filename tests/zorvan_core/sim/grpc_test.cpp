// Failure paths of the gRPC protocol: every one ends in an error that names
// the address and the operation, within the deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "support/raise_kind.h"
#include "zorvan/sim.grpc.pb.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/network/child_process.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/sim/server.h"

namespace zorvan_core::sim {
namespace {

using Clock = std::chrono::steady_clock;

// A simulator whose step blocks until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex and never set back to false, so once one test has released the gate, later
  // steps in this test binary pass straight through.
  bool open = false;
  // The flag changes under the lock, so a step is either already waiting and gets the notify, or
  // has yet to test the flag and finds it true.
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};
// A function-local static is built on first use, thread-safely, and lives until program exit, so
// the test thread and the server's handler thread share one gate that outlives both.
Gate& gate() {
  static Gate g;
  return g;
}

// Only step blocks. Construction, the spaces and reset answer at once, so a test gets a working
// session first and meets the deadline in step alone.
class HangingSim final : public Simulator {
 public:
  SpacePtr sensor_space() const override { return Discrete::make(3); }
  SpacePtr action_space() const override { return Discrete::make(2); }
  Value spec() const override { return Value::dict({{"id", "test-hang"}}); }
  ResetResult reset(const ResetOptions&) override { return {Value(0), Value(Dict())}; }
  StepResult step(const Value&) override {
    std::unique_lock lock(gate().mutex);
    // The predicate covers spurious wakeups and a gate that is already open. The 20 s cap ends the
    // wait even if a test never gets as far as release(), and the step then returns a normal
    // result.
    gate().cv.wait_for(lock, std::chrono::seconds(20), [] { return gate().open; });
    return {Value(1), 0.0, false, false, Value(Dict())};
  }
};
const SimulatorRegistrar kHang("test-hang", [](const Value&) { return std::make_unique<HangingSim>(); });

// Turns the outcome of fn into text, so a test needs one string to check both kind and message. E
// must be named by the caller; a subclass of E also counts. Another standard exception yields
// "wrong kind: ..." and a normal return yields "no error", so the callers' prefix or substring
// checks fail with a readable reason.
template <typename E>
std::string error_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

std::string expect_prefix(const std::string& address, const char* op) {
  return "Simulator at " + address + ": " + op + " failed: ";
}

// A simulator whose step raises the error kind that env_init names.
class RaisingSim final : public Simulator {
 public:
  explicit RaisingSim(const Value& env_init) : kind_(env_init.get("raise", "Error").as_string()) {}
  SpacePtr sensor_space() const override { return Discrete::make(3); }
  SpacePtr action_space() const override { return Discrete::make(2); }
  Value spec() const override { return Value::dict({{"id", "test-raise"}}); }
  ResetResult reset(const ResetOptions&) override { return {Value(0), Value(Dict())}; }
  // There is no return statement, so raise_kind has to throw for whatever kind_ holds.
  StepResult step(const Value&) override { zorvan_test::raise_kind(kind_, "the step broke", "StepRecord"); }

 private:
  std::string kind_;
};
// The kind travels in env_init, so one registration serves all rows of the table below, over both
// protocols.
const SimulatorRegistrar kRaise("test-raise", [](const Value& env_init) { return std::make_unique<RaisingSim>(env_init); });

// The dynamic kind of the error `fn` raises, and its text.
std::pair<std::string, std::string> raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // typeid on a reference to a polymorphic object gives the thrown type rather than
    // std::exception, which is what lets the test tell a KeyError from its base classes.
    return {short_type_name(typeid(e)), e.what()};
  }
  // "none" equals no expected kind, so a call that does not throw cannot pass as a match.
  return {"none", ""};
}

// A simulator's error reaches the caller as the same kind, with the same
// text, whichever protocol carries it.
TEST(GrpcFailures, SimulatorErrorsKeepTheirKindOverEveryProtocol) {
  // Port 0 lets the system pick a free port; the address to dial is known only from what start()
  // returns.
  GrpcServer server("127.0.0.1:0");
  server.add_service(make_sim_service("test-raise"));
  const std::string grpc_address = server.start();
  // The two names differ only in the last two rows: ValidationError arrives as ValueError, and a
  // plain runtime_error arrives as Error.
  struct Case {
    const char* raised;
    const char* arrives_as;
  } cases[] = {{"Error", "Error"},
               {"TypeError", "TypeError"},
               {"ValueError", "ValueError"},
               {"KeyError", "KeyError"},
               {"IndexError", "IndexError"},
               {"NotImplementedError", "NotImplementedError"},
               {"NotInitialized", "NotInitialized"},
               {"TimeoutError", "TimeoutError"},
               {"IOError", "IOError"},
               {"ValidationError", "ValueError"},
               {"runtime_error", "Error"}};
  for (const auto& c : cases) {
    // Holds one (kind, message tail) pair per protocol for the current row, so the two can be
    // compared after both have run.
    std::map<std::string, std::pair<std::string, std::string>> by_protocol;
    for (const std::string& address : {std::string("inproc://test-raise"), grpc_address}) {
      SCOPED_TRACE(std::string(c.raised) + " over " + address);
      auto client = make("run", "sim", "client", address, Value::dict({{"raise", c.raised}}), "", ClientOptions{});
      client->reset();
      // Only step runs inside raised(). An error from make or reset would escape and fail the test
      // instead of being taken for the simulator's own.
      auto [kind, text] = raised([&] { client->step(Value(1)); });
      EXPECT_EQ(kind, c.arrives_as);
      // Compares just the end of the text, because the client puts the address and the operation
      // in front of the simulator's message.
      EXPECT_EQ(text.substr(text.size() - std::string("the step broke").size()), "the step broke") << text;
      by_protocol[address.rfind("inproc", 0) == 0 ? "inproc" : "grpc"] = {kind, text.substr(text.find(": Step"))};
      client->close();
    }
    EXPECT_EQ(by_protocol["inproc"], by_protocol["grpc"]) << c.raised;
  }
  server.shutdown(0.5);
}

TEST(GrpcFailures, UnreachableSimulatorFailsFastNamingTheAddress) {
  // No server is started on this port, so make has nothing to connect to and must fail by itself,
  // before any reset or step.
  const std::string address = "127.0.0.1:" + std::to_string(network::pick_free_port());
  const auto t0 = Clock::now();
  const std::string what = error_text<IOError>([&] { make("r", "s", "c", address, Value(), "grpc"); });
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(what.rfind(expect_prefix(address, "Make"), 0), 0u) << what;
  EXPECT_NE(what.find("unreachable"), std::string::npos) << what;
}

TEST(GrpcFailures, AStuckSimulatorHitsTheStepDeadline) {
  GrpcServer server("127.0.0.1:0");
  server.add_service(make_sim_service("test-hang"));
  const std::string address = server.start();
  ClientOptions options;
  // Well below the 3 s bound checked afterwards, which in turn is well below the gate's 20 s cap.
  // The call can therefore pass only if the deadline ended it, not the simulator.
  options.step_deadline_s = 0.3;
  auto client = make("r", "s", "c", address, Value(), "grpc", options);
  client->reset();
  const auto t0 = Clock::now();
  const std::string what = error_text<TimeoutError>([&] { client->step(0); });
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(what.rfind(expect_prefix(address, "Step"), 0), 0u) << what;
  EXPECT_NE(what.find("deadline"), std::string::npos) << what;
  // The handler on the server may still be waiting in step after the client has given up. Opening
  // the gate first lets it return, so the shutdown does not have to sit out the rest of the 20 s.
  gate().release();
  server.shutdown(0.5);
}

TEST(GrpcFailures, ASimulatorThatGoesAwayFailsTheNextCall) {
  // Held by pointer so that the server can be destroyed in the middle of the test while the client
  // lives on.
  auto server = std::make_unique<GrpcServer>("127.0.0.1:0");
  server->add_service(make_sim_service("balance"));
  const std::string address = server->start();
  auto client = make("r", "s", "c", address, Value(), "grpc");
  // A successful reset proves the session worked, so the later failure comes from the server's
  // absence and not from the setup.
  client->reset();
  server->shutdown(0.0);
  server.reset();
  const std::string what = error_text<IOError>([&] { client->step(0); });
  EXPECT_EQ(what.rfind(expect_prefix(address, "Step"), 0), 0u) << what;
}

TEST(GrpcFailures, AnEvictedSessionIsReportedUnknown) {
  GrpcServer server("127.0.0.1:0");
  // Room for one session: making the second client evicts the first, whose next call then carries
  // a session the service no longer knows.
  server.add_service(make_sim_service("balance", SimServiceOptions{1}));
  const std::string address = server.start();
  auto first = make("r", "s1", "c1", address, Value(), "grpc");
  auto second = make("r", "s2", "c2", address, Value(), "grpc");  // takes the only slot
  const std::string what = error_text<KeyError>([&] { first->reset(); });
  EXPECT_NE(what.find("unknown session"), std::string::npos) << what;
  // The eviction must hit the older session only; the newer one stays usable.
  EXPECT_NO_THROW(second->reset());
}

// A server that answers with garbage, one kind per case.
class BrokenSimulator final : public ::zorvan::sim::Simulator::Service {
 public:
  // Both strings are sent as they are, without a check, so each test row decides which reply is
  // malformed.
  explicit BrokenSimulator(std::string sensor_space, std::string sensors)
      : sensor_space_(std::move(sensor_space)), sensors_(std::move(sensors)) {}
  grpc::Status Make(grpc::ServerContext*, const ::zorvan::sim::MakeRequest*, ::zorvan::sim::MakeReply* rep) override {
    rep->set_session("x");
    return grpc::Status::OK;
  }
  grpc::Status SensorSpaceInfo(grpc::ServerContext*, const ::zorvan::sim::SessionRequest*,
                               ::zorvan::sim::SpaceReply* rep) override {
    rep->set_space_json(sensor_space_);
    return grpc::Status::OK;
  }
  grpc::Status ActionSpaceInfo(grpc::ServerContext*, const ::zorvan::sim::SessionRequest*,
                               ::zorvan::sim::SpaceReply* rep) override {
    // Kept valid, so that a failure while the spaces are fetched can come only from the sensor
    // space.
    rep->set_space_json(R"({"type":"Discrete","n":2})");
    return grpc::Status::OK;
  }
  grpc::Status Reset(grpc::ServerContext*, const ::zorvan::sim::ResetRequest*, ::zorvan::sim::ResetReply* rep) override {
    rep->set_sensors_json(sensors_);
    // Valid JSON but a list, not a dict. The row with broken sensors gets this too and still
    // expects the sensors to be named, so it also pins that sensors are parsed before info.
    rep->set_info_json("[1]");
    return grpc::Status::OK;
  }

 private:
  std::string sensor_space_, sensors_;
};

TEST(GrpcFailures, RepliesThatDoNotParseAreNamed) {
  struct Case {
    const char* name;
    std::string space, sensors;
    // The operation the error must name. The space rows expect "Make", since the client reads the
    // spaces while it is being made; bad sensors and bad info show up in "Reset".
    const char* op;
    const char* needle;
  };
  const Case cases[] = {
      {"space is no JSON", "{not json", "0", "Make", "does not parse (sensor space)"},
      {"space of no known kind", R"({"type":"Blob"})", "0", "Make", "the sensor space does not parse"},
      {"sensors are no JSON", R"({"type":"Discrete","n":3})", "[1,", "Reset", "does not parse (sensors)"},
      {"info is no dict", R"({"type":"Discrete","n":3})", "1", "Reset", "info must be a dict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcServer server("127.0.0.1:0");
    server.add_service(std::make_unique<BrokenSimulator>(c.space, c.sensors));
    const std::string address = server.start();
    // Both calls sit in the lambda because a row may fail in either one. The client is local to
    // it, so it is gone before the server of this round is destroyed.
    const std::string what = error_text<ValueError>([&] {
      auto client = make("r", "s", "c", address, Value(), "grpc");
      client->reset();
    });
    EXPECT_EQ(what.rfind(expect_prefix(address, c.op), 0), 0u) << what;
    EXPECT_NE(what.find(c.needle), std::string::npos) << what;
  }
}

TEST(GrpcServerSetup, ListenAddresses) {
  EXPECT_EQ(normalize_listen_address(""), "127.0.0.1:0");
  // A bare port, or a port with an empty host, is bound to loopback; other interfaces are used
  // only when the host is spelled out, as with 0.0.0.0.
  EXPECT_EQ(normalize_listen_address("5001"), "127.0.0.1:5001");
  EXPECT_EQ(normalize_listen_address(":5001"), "127.0.0.1:5001");
  EXPECT_EQ(normalize_listen_address("0.0.0.0:80"), "0.0.0.0:80");
  // In order: no port after the colon, a port above 65535, trailing non-digits, and a word that is
  // neither a port nor a host with one.
  for (const char* bad : {"host:", "host:70000", "host:12a", "nope"}) EXPECT_THROW(normalize_listen_address(bad), ValueError) << bad;
  EXPECT_TRUE(is_loopback_host("127.0.0.1:5"));
  EXPECT_TRUE(is_loopback_host("localhost:5"));
  EXPECT_FALSE(is_loopback_host("0.0.0.0:5"));
}

TEST(GrpcServerSetup, UnknownSimulatorsAndTakenPortsAreRefused) {
  // The name is checked when the service is made, before there is a server to add it to.
  const std::string what = error_text<KeyError>([] { make_sim_service("no-such-sim"); });
  EXPECT_NE(what.find("no-such-sim"), std::string::npos);
  EXPECT_NE(what.find("balance"), std::string::npos) << "lists the registered ones: " << what;

  GrpcServer first("127.0.0.1:0");
  first.add_service(make_sim_service("balance"));
  const std::string address = first.start();
  // Takes the real port that the first server holds. The first one must stay alive until the end,
  // and the conflict is expected from start(), not from the constructor.
  GrpcServer second(address);
  second.add_service(make_sim_service("balance"));
  EXPECT_THROW(second.start(), IOError);
}

}  // namespace
}  // namespace zorvan_core::sim
