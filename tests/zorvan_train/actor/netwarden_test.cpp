// The network-manager actor end to end: a real `zorvan sim` process, the
// named actor of the in-process runtime, episodes over both protocols.
#include "zorvan_train/actor/netwarden.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "support/test_helpers.h"
#include "zorvan_core/logging.h"

namespace zorvan_train::actor {
namespace {

namespace net = zorvan_core::network;
using zorvan_core::Value;
using Clock = std::chrono::steady_clock;


using zorvan_test::eventually;
using zorvan_test::process_gone;

// The address may be null, for a manager that launches its own simulators. The "network" key is
// added only when a value is given, so otherwise the config is parsed without it.
zorvan_core::TrainerConfig trainer_config(const std::string& protocol, const Value& address,
                                          Value network = Value()) {
  Value v = Value::dict({{"target", Value::dict({{"type", "local"}, {"protocol", protocol}, {"address", address}})},
                         {"env", Value::dict({{"init", Value::dict({{"seed", 5}})}})}});
  if (!network.is_null()) v["network"] = network;
  return zorvan_core::TrainerConfig::from_value(v);
}

// Ends the named actor of a test, whatever happened in it.
struct ActorGuard {
  ~ActorGuard() {
    auto& system = zorvan_cluster::ActorSystem::instance();
    // A test may already have ended the actor, in which case find is empty and nothing is killed.
    // Tests declare the guard first, so it is destroyed last, also when an ASSERT returns early. A
    // leftover actor would keep the name and make the next create_actor throw.
    if (auto h = system.find(NetworkMgrActor::kActorName)) system.kill(*h);
  }
};

// Samples actions until the simulator reports the end of each episode. The cap of 500 steps turns
// an endless episode into a failure; the ASSERT leaves only this helper, and the calling test goes
// on.
void play_episodes(zorvan_core::sim::SimClient& client, int episodes) {
  for (int e = 0; e < episodes; ++e) {
    client.reset();
    bool terminated = false;
    int steps = 0;
    while (!terminated) {
      terminated = client.step(client.action_space_sample()).terminated;
      ASSERT_LE(++steps, 500);
    }
  }
}

// One simulator process serves the whole suite. The grpc run connects to it over the port, while
// the inproc run uses an address inside the test process. The members are static because the
// suite-level setup and teardown are static too.
class NetworkMgrActorTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<zorvan_test::TempDir>("netwarden");
    // The command line comes from a callback because the port is known only once a free one has
    // been picked.
    sim_ = zorvan_test::start_on_free_port(
        "zorvan-sim", *dir_, port_,
        [](int port) {
          return std::vector<std::string>{zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen",
                                          "127.0.0.1:" + std::to_string(port)};
        },
        std::chrono::seconds(20));
  }
  static void TearDownTestSuite() {
    // The pid is read before stop, so the check afterwards still knows which process to look for.
    // The directory is released last, as the simulator was started with it.
    const pid_t pid = sim_->pid();
    sim_->stop();
    EXPECT_TRUE(process_gone(pid));
    sim_.reset();
    dir_.reset();
  }
  std::string address() const {
    return GetParam() == "grpc" ? "127.0.0.1:" + std::to_string(port_) : "inproc://balance";
  }

  static inline int port_ = 0;
  static inline std::unique_ptr<zorvan_test::TempDir> dir_;
  static inline std::unique_ptr<zorvan_test::ChildProcess> sim_;
};

TEST_P(NetworkMgrActorTest, PlaysEpisodesTracksStatusAndReusesReleasedSimulators) {
  ActorGuard guard;
  auto handle = NetworkMgrActor::create_actor(trainer_config(GetParam(), Value(address())));
  using net::NetworkMgr;
  using net::SimStatus;

  // The trainer's simulator check: a simulator with its client.
  auto [sim_id, client] = handle.call(&NetworkMgr::create_with_client, GetParam(), Value()).get();
  EXPECT_EQ(client->address(), address());
  EXPECT_EQ(handle.call(&NetworkMgr::sim_status, sim_id).get(), SimStatus::SIM_CLIENT_CONNECTED);
  play_episodes(*client, 3);
  // The test still holds the client it was given, so closed() below shows that stop_all reaches
  // clients already handed out.
  handle.call(&NetworkMgr::stop_all).get();
  EXPECT_TRUE(client->closed());

  // An environment's life: allocate, connect, hand back; the next one reuses it.
  const std::string first = handle.call(&NetworkMgr::call_sim_mgr, "create", zorvan_core::List{}, zorvan_core::Dict{})
                                .get()
                                .value.as_string();
  EXPECT_EQ(handle.call(&NetworkMgr::sim_status, first).get(), SimStatus::SIM_ALLOCATED);
  const std::string where =
      handle.call(&NetworkMgr::call_sim_mgr, "sim_get_address", zorvan_core::List{first}, zorvan_core::Dict{})
          .get()
          .value.as_string();
  // This client is made outside the actor, so the manager is told about the connection by the
  // message that follows.
  auto env_client = zorvan_core::sim::make("run", first, "env-1", where, Value(), GetParam());
  // tell does not wait for an answer, but the status query further down is sent later to the same
  // actor and so is handled after this message. The status travels as text here and as the enum in
  // the later sim_set_status.
  handle.tell(&NetworkMgr::call_sim_mgr, "sim_set_status", zorvan_core::List{first, "SIM_CLIENT_CONNECTED"},
              zorvan_core::Dict{});
  play_episodes(*env_client, 2);
  EXPECT_EQ(handle.call(&NetworkMgr::sim_status, first).get(), SimStatus::SIM_CLIENT_CONNECTED);
  // The first simulator is still marked connected, so it must not be handed out again.
  const std::string second = handle.call(&NetworkMgr::create).get();
  EXPECT_NE(second, first);
  env_client->close();
  // Closing the client is not enough for this flow: the reported status is what releases the
  // simulator. The next create then returns the first id again instead of a new one.
  handle.tell(&NetworkMgr::sim_set_status, first, SimStatus::SIM_CLIENT_DISCONNECTED);
  EXPECT_EQ(handle.call(&NetworkMgr::create).get(), first);

  handle.call(&NetworkMgr::stop_all).get();
  EXPECT_THROW(handle.call(&NetworkMgrActor::terminate).get(), zorvan_cluster::ActorDiedError);
  // Polled, because the error can reach the caller slightly before the handle shows the actor as
  // gone.
  EXPECT_TRUE(eventually([&] { return !handle.is_alive(); }));
  EXPECT_THROW(handle.call(&NetworkMgr::create).get(), zorvan_cluster::ActorDiedError);
}

// The lambda names each test after its protocol instead of its index, so a failure reads as grpc
// or inproc.
INSTANTIATE_TEST_SUITE_P(Protocols, NetworkMgrActorTest, ::testing::Values("grpc", "inproc"),
                         [](const auto& info) { return info.param; });

TEST(NetworkMgrActor, OneActorPerNamespaceUntilItIsKilled) {
  ActorGuard guard;
  const auto config = trainer_config("inproc", Value("inproc://balance"));
  auto first = NetworkMgrActor::create_actor(config);
  try {
    NetworkMgrActor::create_actor(config);
    FAIL() << "a second actor took the name";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("NetworkMgrActor"), std::string::npos) << e.what();
  }
  // Killing by name frees the name at once, so the create_actor that follows must succeed.
  zorvan_cluster::ActorSystem::instance().kill(NetworkMgrActor::kActorName);
  auto again = NetworkMgrActor::create_actor(config);
  EXPECT_FALSE(again.call(&net::NetworkMgr::create).get().empty());
  // A handle is bound to the actor it was made for, not to the name, so the old one does not reach
  // the new actor.
  EXPECT_THROW(first.call(&net::NetworkMgr::create).get(), zorvan_cluster::ActorDiedError);
}

TEST(NetworkMgrActor, TerminateLogsInOrderAndEnds) {
  ActorGuard guard;
  std::ostringstream log;
  // The sink keeps a reference to the local stream, so it has to be detached before the stream
  // goes out of scope. The level is lowered to debug for this test and put back to info
  // afterwards.
  zorvan_core::set_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  zorvan_core::set_log_level(spdlog::level::debug);
  auto handle = NetworkMgrActor::create_actor(trainer_config("inproc", Value("inproc://balance")));
  // The call does not come back with a value: the actor ends inside it, and
  // a call queued behind it fails the same way.
  auto ended = handle.call(&NetworkMgrActor::terminate);
  // Sent before the first answer is awaited, so that it can be waiting in the queue when the actor
  // ends.
  auto queued = handle.call(&net::NetworkMgr::create);
  EXPECT_THROW(ended.get(), zorvan_cluster::ActorDiedError);
  EXPECT_THROW(queued.get(), zorvan_cluster::ActorDiedError);
  EXPECT_TRUE(eventually([&] { return !handle.is_alive(); }));
  zorvan_core::set_log_level(spdlog::level::info);
  zorvan_core::set_log_sink(nullptr);
  const std::string text = log.str();
  const auto a = text.find("Terminating sim watchdog on actor");
  const auto b = text.find("Terminating actor");
  // Both positions must be checked before they are compared: npos is the largest value of its
  // type, so a missing second line would let a < b pass.
  ASSERT_NE(a, std::string::npos) << text;
  ASSERT_NE(b, std::string::npos) << text;
  EXPECT_LT(a, b);
}

// A manager whose watchdogs cannot be stopped reports why, and keeps
// running.
class StuckWatchdogs final : public NetworkMgrActor {
 public:
  using NetworkMgrActor::NetworkMgrActor;
  // Throwing here makes terminate fail at the point where it stops the watchdogs, before it has
  // ended the actor.
  void stop_watchdogs() override { throw zorvan_core::IOError("watchdog thread does not answer"); }
};

TEST(NetworkMgrActor, TerminateWhoseWatchdogsFailReportsTheErrorAndKeepsTheActor) {
  // Created directly through the actor system, as the subclass is needed. Its name differs from
  // kActorName, so ActorGuard would not find it and the test kills it by hand at the end.
  auto handle = zorvan_cluster::ActorSystem::instance().create<StuckWatchdogs>(
      zorvan_cluster::ActorOptions{.name = "StuckNetworkMgr"},
      net::NetworkMgrConfig{.addresses = {"inproc://balance"}});
  // An IOError, not ActorDiedError, tells the caller that terminate gave up and the actor still
  // runs.
  EXPECT_THROW(handle.call(&NetworkMgrActor::terminate).get(), zorvan_core::IOError);
  EXPECT_TRUE(handle.is_alive());
  EXPECT_FALSE(handle.call(&net::NetworkMgr::create).get().empty());
  zorvan_cluster::ActorSystem::instance().kill("StuckNetworkMgr");
  EXPECT_FALSE(zorvan_cluster::ActorSystem::instance().find("StuckNetworkMgr").has_value());
}

TEST(NetworkMgrActor, AKilledSimulatorProcessGivesTheNamedErrorWithinTheDeadline) {
  ActorGuard guard;
  // With no address but a launch command, the manager starts simulator processes itself. The limit
  // of two covers the one killed below and its replacement.
  auto handle = NetworkMgrActor::create_actor(trainer_config(
      "grpc", Value(),
      Value::dict({{"launch", Value::list({zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen",
                                           "{address}"})},
                   {"max_launched", 2}})));
  auto [sim_id, client] = handle.call(&net::NetworkMgr::create_with_client, std::string("grpc"), Value()).get();
  client->reset();
  const auto sims = handle.call(&net::NetworkMgr::sims).get();
  ASSERT_EQ(sims.size(), 1u);
  const pid_t pid = sims[0].pid;
  // This must stop the test: kill with pid 0 would signal the test's own process group, and -1
  // nearly every process it may signal.
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so the simulator gets no chance to say goodbye to its client or to
  // the manager.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  const auto t0 = Clock::now();
  try {
    client->step(0);
    FAIL() << "stepped a killed simulator";
  } catch (const zorvan_core::IOError& e) {
    // rfind with position 0 is a prefix test: the address and the failed operation must match
    // exactly, while the transport's own wording after them is left open.
    EXPECT_EQ(std::string(e.what()).rfind("Simulator at " + sims[0].address + ": Step failed: ", 0), 0u) << e.what();
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  // The manager may notice the death later than the client does, so the status is polled until it
  // becomes SIM_FAILED.
  EXPECT_TRUE(eventually([&] {
    return handle.call(&net::NetworkMgr::sim_status, sim_id).get() == net::SimStatus::SIM_FAILED;
  }));

  // A fresh simulator is started in its place; stop_all ends every process.
  auto replacement = handle.call(&net::NetworkMgr::create).get();
  EXPECT_NE(replacement, sim_id);
  // Listed before stop_all, so the pids are at hand for checking that each listed process has
  // gone.
  const auto all = handle.call(&net::NetworkMgr::sims).get();
  handle.call(&net::NetworkMgr::stop_all).get();
  for (const auto& s : all) EXPECT_TRUE(process_gone(s.pid)) << s.sim_id;
  EXPECT_THROW(handle.call(&NetworkMgrActor::terminate).get(), zorvan_cluster::ActorDiedError);
}

}  // namespace
}  // namespace zorvan_train::actor
