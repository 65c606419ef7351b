#include "zorvan_core/network/network_mgr.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "serve_child.h"
#include "support/test_helpers.h"

namespace zorvan_core::network {
namespace {

using Clock = std::chrono::steady_clock;

using zorvan_test::eventually;
using zorvan_test::process_gone;

NetworkMgrConfig inproc_pool(std::vector<std::string> addresses = {"inproc://balance"}) {
  NetworkMgrConfig c;
  c.run_id = "run-1";
  c.protocol = "inproc";
  c.addresses = std::move(addresses);
  return c;
}

NetworkMgrConfig launching(int max_launched = 2) {
  NetworkMgrConfig c;
  c.run_id = "run-1";
  c.launch = testing::serve_child_argv("balance");
  c.max_launched = static_cast<size_t>(max_launched);
  c.watchdog_interval_s = 0.05;
  return c;
}

TEST(NetworkMgrConfig, ReadsTheTrainerConfiguration) {
  const Value tc = Value::dict({
      {"target", Value::dict({{"type", "local"},
                              {"protocol", "inproc"},
                              {"local", Value::dict({{"address", "inproc://masked"}})}})},
      {"env", Value::dict({{"name", "plexora"}, {"init", Value::dict({{"seed", 3}})}})},
      {"network", Value::dict({{"addresses", Value::list({"inproc://balance"})},
                               {"launch", Value::list({"{self}", "sim", "--listen", "{address}"})},
                               {"max_launched", 3},
                               {"remote_endpoints", Value::dict({{"cartpole.Teacher", "127.0.0.1:7000"}})}})},
  });
  const NetworkMgrConfig c = NetworkMgrConfig::from_trainer_config(tc);
  EXPECT_EQ(c.protocol, "inproc");
  EXPECT_EQ(c.addresses, (std::vector<std::string>{"inproc://masked", "inproc://balance"}));
  EXPECT_EQ(c.env_init, Value::dict({{"seed", 3}}));
  EXPECT_EQ(c.launch.size(), 4u);
  EXPECT_EQ(c.max_launched, 3u);
  EXPECT_EQ(c.remote_endpoints.at("cartpole.Teacher"), "127.0.0.1:7000");

  EXPECT_EQ(NetworkMgrConfig::from_trainer_config(
                Value::dict({{"target", Value::dict({{"address", "127.0.0.1:9"}})}}))
                .addresses,
            (std::vector<std::string>{"127.0.0.1:9"}));
  for (const Value& bad : {Value::dict({{"network", 1}}),
                           Value::dict({{"network", Value::dict({{"max_launched", 0}})}}),
                           Value::dict({{"network", Value::dict({{"launch", Value::list({1})}})}}),
                           Value::dict({{"target", Value::dict({{"address", 5}})}})}) {
    EXPECT_THROW(NetworkMgrConfig::from_trainer_config(bad), ValueError);
  }
  // Nothing configured: the simulator of the local machine's port 1337.
  NetworkMgr defaulted(NetworkMgrConfig::from_trainer_config(Value()));
  EXPECT_EQ(defaulted.sim_get_address(defaulted.create()), "127.0.0.1:1337");
}

TEST(NetworkMgr, HandsOutReleasesAndReusesSimulators) {
  NetworkMgr mgr(inproc_pool());
  const std::string a = mgr.create();
  EXPECT_EQ(mgr.sim_status(a), SimStatus::SIM_ALLOCATED);
  mgr.call_sim_mgr("sim_set_status", {a, "SIM_CLIENT_CONNECTED"});
  EXPECT_EQ(mgr.sim_status(a), SimStatus::SIM_CLIENT_CONNECTED);
  // The one configured address is busy: the next environment shares it.
  const std::string b = mgr.call_sim_mgr("create").value.as_string();
  EXPECT_NE(a, b);
  EXPECT_EQ(mgr.call_sim_mgr("sim_get_address", {b}).value, Value("inproc://balance"));
  // Handed back, the first one is taken again before anything new.
  mgr.sim_set_status(a, SimStatus::SIM_CLIENT_DISCONNECTED);
  EXPECT_EQ(mgr.create(), a);
  EXPECT_EQ(mgr.sims().size(), 2u);

  EXPECT_THROW(mgr.sim_get_address("sim-99"), KeyError);
  EXPECT_THROW(mgr.call_sim_mgr("destroy"), ValueError);
  EXPECT_THROW(mgr.call_sim_mgr("sim_set_status", {a, "SIM_BROKEN"}), ValueError);
  EXPECT_THROW(mgr.call_sim_mgr("sim_get_address"), ValueError);
  EXPECT_THROW(mgr.call_sim_mgr("create_with_client", {"inproc"}, Dict{{"env_init", 3}}), TypeError);
}

TEST(NetworkMgr, UnsharedAddressesRunOut) {
  NetworkMgrConfig c;
  c.addresses = {"127.0.0.1:1"};
  c.share_addresses = false;
  NetworkMgr mgr(c);
  mgr.create();
  try {
    mgr.create();
    FAIL() << "handed out a busy simulator";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("no simulator is free"), std::string::npos);
  }
}

TEST(NetworkMgr, CreateWithClientConnectsAndStopAllReleases) {
  NetworkMgrConfig c = inproc_pool();
  c.env_init = Value::dict({{"max_steps", 3}});
  NetworkMgr mgr(c);
  SimMgrResult made = mgr.call_sim_mgr("create_with_client", {"inproc"});
  ASSERT_TRUE(made.client);
  const std::string id = made.value.as_string();
  EXPECT_EQ(made.client->sim_id(), id);
  EXPECT_EQ(made.client->run_id(), "run-1");
  EXPECT_EQ(mgr.sim_status(id), SimStatus::SIM_CLIENT_CONNECTED);
  EXPECT_EQ(made.client->spec().at("max_episode_steps").as_int(), 3);  // the configured env_init

  SimWithClient other = mgr.create_with_client("", Value::dict({{"max_steps", 7}}));
  EXPECT_EQ(other.client->spec().at("max_episode_steps").as_int(), 7);

  mgr.stop_all();
  EXPECT_TRUE(made.client->closed());
  EXPECT_TRUE(other.client->closed());
  for (const auto& s : mgr.sims()) EXPECT_TRUE(sim_status_is_free(s.status)) << s.sim_id;
}

TEST(NetworkMgr, AClientThatCannotConnectHandsItsSimulatorBack) {
  NetworkMgrConfig c;
  c.addresses = {"127.0.0.1:" + std::to_string(pick_free_port())};
  NetworkMgr mgr(c);
  try {
    mgr.create_with_client("grpc");
    FAIL() << "connected to nothing";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Simulator at " + c.addresses[0] + ": Make failed"), std::string::npos);
  }
  ASSERT_EQ(mgr.sims().size(), 1u);
  EXPECT_EQ(mgr.sims()[0].status, SimStatus::SIM_CLIENT_DISCONNECTED);
}

TEST(NetworkMgr, StartsChildSimulatorsAndStopsThemByPid) {
  NetworkMgr mgr(launching(2));
  SimWithClient first = mgr.create_with_client("grpc");
  const std::string second = mgr.create();
  const auto sims = mgr.sims();
  ASSERT_EQ(sims.size(), 2u);
  EXPECT_GT(sims[0].pid, 0);
  EXPECT_GT(sims[1].pid, 0);
  EXPECT_NE(sims[0].address, sims[1].address);
  // Two children alive is the cap; with no configured address there is
  // nothing to share either.
  EXPECT_THROW(mgr.create(), IOError);

  // The child serves a real simulator.
  first.client->reset();
  bool terminated = false;
  for (int i = 0; i < 600 && !terminated; ++i) terminated = first.client->step(first.client->action_space_sample()).terminated;
  EXPECT_TRUE(terminated);

  mgr.stop_all();
  for (const auto& s : sims) EXPECT_TRUE(process_gone(s.pid)) << s.pid;
  for (const auto& s : mgr.sims()) EXPECT_EQ(s.status, SimStatus::SIM_STOPPED);
  EXPECT_TRUE(first.client->closed());
  // Stopped ones are never handed out again; a new child is started.
  const std::string fresh = mgr.create();
  EXPECT_NE(fresh, second);
}

TEST(NetworkMgr, AKilledSimulatorGivesANamedErrorAndIsMarkedFailed) {
  NetworkMgr mgr(launching(2));
  SimWithClient made = mgr.create_with_client("grpc");
  made.client->reset();
  const pid_t pid = mgr.sims()[0].pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return mgr.sim_status(made.sim_id) == SimStatus::SIM_FAILED; }));

  const auto t0 = Clock::now();
  try {
    made.client->step(0);
    FAIL() << "stepped a dead simulator";
  } catch (const IOError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Simulator at " + made.client->address() + ": Step failed: ", 0), 0u)
        << e.what();
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  // A late hand-back does not revive it.
  mgr.sim_set_status(made.sim_id, SimStatus::SIM_CLIENT_DISCONNECTED);
  EXPECT_EQ(mgr.sim_status(made.sim_id), SimStatus::SIM_FAILED);
  EXPECT_NE(mgr.create(), made.sim_id);
}

// A simulator this manager started and that died is started again for the
// environment that used it; a live or configured one keeps its address.
TEST(NetworkMgr, AKilledChildIsStartedAgainOnRequest) {
  NetworkMgr mgr(launching(2));
  SimWithClient made = mgr.create_with_client("grpc");
  const std::string old_address = mgr.sim_get_address(made.sim_id);
  EXPECT_EQ(mgr.sim_restart(made.sim_id), old_address) << "a live child is left alone";
  const pid_t pid = mgr.sims()[0].pid;
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return mgr.sim_status(made.sim_id) == SimStatus::SIM_FAILED; }));

  const Value address = mgr.call_sim_mgr("sim_restart", {Value(made.sim_id)}).value;
  ASSERT_TRUE(address.is_string());
  EXPECT_EQ(mgr.sim_get_address(made.sim_id), address.as_string());
  EXPECT_NE(mgr.sims()[0].pid, pid);
  auto client = sim::make("run", made.sim_id, "c", address.as_string(), Value(), "grpc");
  client->reset();
  EXPECT_NO_THROW(client->step(0));
  client->close();
  EXPECT_THROW(mgr.sim_restart("sim-404"), KeyError);
  const pid_t restarted = mgr.sims()[0].pid;
  mgr.stop_all();
  EXPECT_TRUE(process_gone(restarted));

  NetworkMgrConfig fixed;
  fixed.addresses = {"inproc://balance"};
  NetworkMgr configured(fixed);
  const std::string id = configured.create();
  EXPECT_EQ(configured.sim_restart(id), "inproc://balance");
}

TEST(NetworkMgr, ChildrenThatCannotServeAreReported) {
  NetworkMgrConfig exits;
  exits.launch = {"/bin/false", "{port}"};
  NetworkMgr a(exits);
  try {
    a.create();
    FAIL();
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("exited with code 1 before it served"), std::string::npos) << e.what();
  }

  NetworkMgrConfig missing;
  missing.launch = {"/nonexistent/simulator", "{port}"};
  NetworkMgr b(missing);
  EXPECT_THROW(b.create(), IOError);

  NetworkMgrConfig silent;
  silent.launch = {"/bin/sleep", "30", "{port}"};
  silent.launch_timeout_s = 0.3;
  NetworkMgr c(silent);
  EXPECT_THROW(c.create(), TimeoutError);

  NetworkMgrConfig no_port;
  no_port.launch = {"zorvan", "sim"};
  EXPECT_THROW(NetworkMgr{no_port}, ValueError);
}

TEST(NetworkMgr, DestructionStopsChildrenAndWatchdogsStopOnce) {
  pid_t pid = -1;
  {
    NetworkMgr mgr(launching(1));
    mgr.create();
    pid = mgr.sims()[0].pid;
    mgr.stop_watchdogs();
    mgr.stop_watchdogs();
  }
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace zorvan_core::network
