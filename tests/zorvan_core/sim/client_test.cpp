// The client's behaviour is the same over both protocols; every test here
// runs once in-process and once through a gRPC server.
#include "zorvan_core/sim/client.h"

#include <gtest/gtest.h>

#include <set>

#include "balance/balance_sim.h"
#include "zorvan_core/scenario.h"
#include "sim_servers.h"

namespace zorvan_core::sim {
namespace {

class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::string address_of(const std::string& simulator) const {
    return GetParam() == "inproc" ? std::string(kInprocScheme) + simulator : testing::hosted_address(simulator);
  }
  std::shared_ptr<SimClient> connect(const std::string& simulator, Value env_init = Value()) const {
    return make("run", "sim-1", "client-1", address_of(simulator), env_init, GetParam());
  }
};

TEST_P(ClientTest, BalanceEpisodesRunToTermination) {
  auto client = connect("balance", Value::dict({{"seed", 3}}));
  auto sensors = space_as<DictSpace>(client->sensor_space_info());
  ASSERT_NE(sensors, nullptr);
  EXPECT_EQ(sensors->keys(), (std::vector<std::string>{"x", "x_dot", "theta", "theta_dot"}));
  EXPECT_EQ(client->action_space_info()->to_string(), "Discrete(2)");
  EXPECT_EQ(client->spec().at("max_episode_steps").as_int(), 500);

  for (int episode = 0; episode < 3; ++episode) {
    auto [first, info] = client->reset();
    ASSERT_TRUE(client->sensor_space()->contains(first));
    int steps = 0;
    bool terminated = false;
    while (!terminated) {
      StepResult r = client->step(client->action_space_sample());
      ++steps;
      ASSERT_LE(steps, 500);
      EXPECT_EQ(r.reward, 1.0);
      EXPECT_FALSE(r.truncated);
      EXPECT_EQ(r.sensors.at("theta").as_array().dtype(), DType::Float32);
      terminated = r.terminated;
      if (terminated) EXPECT_TRUE(r.info.at("fell").as_bool() || steps == 500);
      else EXPECT_FALSE(r.info.at("fell").as_bool());
    }
  }
}

TEST_P(ClientTest, StepLimitTerminatesTheEpisode) {
  auto client = connect("balance", Value::dict({{"max_steps", 4}}));
  client->reset(ResetOptions{7, Value()});
  for (int i = 1; i <= 4; ++i) {
    StepResult r = client->step(i % 2);
    EXPECT_EQ(r.terminated, i == 4) << "step " << i;
    EXPECT_FALSE(r.info.at("fell").as_bool());
  }
}

TEST_P(ClientTest, ActionsOutsideTheSpaceAreRefusedNamingAddressAndOperation) {
  auto client = connect("balance");
  client->reset();
  EXPECT_NO_THROW(client->step(1.0));  // a near-miss is coerced
  for (const Value& bad : {Value(5), Value(-1), Value("left"), Value::list({0, 1})}) {
    try {
      client->step(bad);
      ADD_FAILURE() << "accepted a bad action";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Simulator at " + client->address() + ": Step failed: "), std::string::npos) << what;
      EXPECT_NE(what.find("Discrete(2)"), std::string::npos) << what;
    }
  }
}

TEST_P(ClientTest, BadEnvInitIsRefusedNamingTheKey) {
  for (const Value& bad : {Value::dict({{"max_steps", "many"}}), Value::dict({{"max_steps", 0}}),
                           Value::dict({{"render_mode", "human"}})}) {
    try {
      connect("balance", bad);
      ADD_FAILURE() << "accepted " << bad.as_dict().keys()[0];
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("Make failed: "), std::string::npos) << what;
      EXPECT_NE(what.find(bad.as_dict().keys()[0] == "render_mode" ? "render mode" : "max_steps"), std::string::npos)
          << what;
    }
  }
}

TEST_P(ClientTest, StepBeforeResetFailsClearly) {
  auto client = connect("balance");
  try {
    client->step(0);
    FAIL() << "stepped before reset";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Step failed: step before the first reset"), std::string::npos)
        << e.what();
  }
}

TEST_P(ClientTest, MaskedScenariosAndMaskArrays) {
  auto client = connect("masked", Value::dict({{"seed", 1}, {"max_length", 8}}));
  EXPECT_EQ(client->set_scenario(Value::dict({{"length", 3}})), Value::dict({{"length", 3}}));
  auto [sensors, info] = client->reset();
  EXPECT_EQ(sensors.at("goal").as_array().get(0), 2.0);
  const NdArray& mask = info.at("action_mask").as_array();
  EXPECT_EQ(mask.dtype(), DType::Float32);
  EXPECT_EQ(mask.shape(), (Shape{3}));
  EXPECT_EQ(mask.get(0), sensors.at("position").as_array().get(0) > 0 ? 1.0 : 0.0);
  // Walk right to the goal: terminated with the goal bonus.
  StepResult r;
  do {
    r = client->step(2);
  } while (!r.terminated);
  EXPECT_NEAR(r.reward, 0.99, 1e-9);
  EXPECT_THROW(client->set_scenario(Value::dict({{"length", 9}})), ValueError);
}

TEST_P(ClientTest, ScenariosInTheirOwnFormDrawRangesPerEpisode) {
  auto client = connect("masked", Value::dict({{"max_length", 8}}));
  const Scenario scenario("longer", Dict{{"length", Value::dict({{"uniform", Value::list({3, 6})}})}});
  EXPECT_EQ(client->set_scenario(scenario.to_json()).at("length"), Value::dict({{"uniform", Value::list({3, 6})}}));
  std::set<int64_t> lengths;
  for (int i = 0; i < 40; ++i) lengths.insert(client->reset().info.at("length").as_int());
  EXPECT_EQ(*lengths.begin(), 3);
  EXPECT_EQ(*lengths.rbegin(), 6);
  EXPECT_THROW(client->set_scenario(Value::dict({{"fields", Value::dict({{"length", 2.5}})}})), ValueError);
  EXPECT_THROW(client->set_scenario(Value("hard")), ValueError);
}

TEST_P(ClientTest, MaskedActionTakenAnywayIsPenalised) {
  auto client = connect("masked", Value::dict({{"length", 2}}));
  auto [sensors, info] = client->reset();  // length 2 starts on cell 0
  ASSERT_EQ(info.at("action_mask").as_array().get(0), 0.0);
  StepResult r = client->step(0);
  EXPECT_TRUE(r.info.at("invalid_action").as_bool());
  EXPECT_NEAR(r.reward, -0.1, 1e-12);
  EXPECT_EQ(r.sensors.at("position").as_array().get(0), 0.0);
}

TEST_P(ClientTest, MultiAgentSpacesFollowPopulationSizes) {
  auto client = connect("multiagent", Value::dict({{"cart", 2}, {"seed", 4}}));
  auto actions = space_as<DictSpace>(client->action_space());
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->keys(), (std::vector<std::string>{"cart-1", "cart-2"}));
  auto [sensors, info] = client->reset();
  EXPECT_EQ(sensors.as_dict().keys(), (std::vector<std::string>{"cart-1", "cart-2"}));
  StepResult r = client->step(Value::dict({{"cart-1", 0}, {"cart-2", 1}}));
  EXPECT_EQ(r.reward, 2.0);
  EXPECT_THROW(client->step(Value::dict({{"cart-1", 0}})), ValueError);  // a replica left out
  auto named = connect("multiagent", Value::dict({{"agents", Value::list({"a", "b", "c"})}}));
  EXPECT_EQ(space_as<DictSpace>(named->sensor_space())->keys(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(ClientTest, FramesOnlyWithARenderMode) {
  auto client = connect("balance");
  client->reset();
  EXPECT_FALSE(client->get_render().has_value());
  client->set_render_mode("rgb_array");
  auto frame = client->get_render();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->dtype(), DType::UInt8);
  EXPECT_EQ(frame->shape(), (Shape{balance::BalanceSim::kFrameHeight, balance::BalanceSim::kFrameWidth, 3}));
  EXPECT_THROW(client->set_render_mode("human"), ValueError);
}

TEST_P(ClientTest, CloseIsIdempotentAndEndsTheClient) {
  auto client = connect("balance");
  client->reset();
  client->close();
  EXPECT_NO_THROW(client->close());
  EXPECT_TRUE(client->closed());
  try {
    client->step(0);
    FAIL() << "a closed client stepped";
  } catch (const IOError& e) {
    EXPECT_NE(std::string(e.what()).find("Step failed: the client is closed"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientTest, ::testing::Values("inproc", "grpc"),
                         [](const auto& info) { return info.param; });

// Both protocols drive the very same simulator: equal seeds and actions give
// bit-equal readings and frames.
TEST(ClientProtocols, SameSeedGivesTheSameTrajectoryOverBothProtocols) {
  auto local = make("run", "s", "c", "inproc://balance", Value::dict({{"seed", 11}}), "inproc");
  auto remote = make("run", "s", "c", testing::hosted_address("balance"), Value::dict({{"seed", 11}}), "grpc");
  local->set_render_mode("rgb_array");
  remote->set_render_mode("rgb_array");
  EXPECT_EQ(local->reset().sensors, remote->reset().sensors);
  for (int i = 0; i < 30; ++i) {
    StepResult a = local->step(i % 3 == 0);
    StepResult b = remote->step(i % 3 == 0);
    ASSERT_EQ(a.sensors, b.sensors) << "step " << i;
    ASSERT_EQ(a.terminated, b.terminated);
    ASSERT_EQ(a.info, b.info);
    if (a.terminated) break;
  }
  EXPECT_EQ(*local->get_render(), *remote->get_render());
  EXPECT_EQ(local->action_space_sample(), remote->action_space_sample());
}

// A reply over the size limit is refused with an error naming the limit and
// its setting, instead of being read into memory.
TEST(ClientProtocols, RepliesOverTheSizeLimitAreRefused) {
  ClientOptions options;
  options.max_reply_bytes = 64;  // the balance simulator's spaces are longer
  try {
    make("run", "s", "c", testing::hosted_address("balance"), Value(), "grpc", options);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("larger than the limit of 64 bytes"), std::string::npos) << what;
    EXPECT_NE(what.find("ZORVAN_SIM_MAX_REPLY_BYTES"), std::string::npos) << what;
  }
  ::setenv("ZORVAN_SIM_MAX_REPLY_BYTES", "0", 1);
  EXPECT_THROW(ClientOptions::from_settings(), ValueError);
  ::setenv("ZORVAN_SIM_MAX_REPLY_BYTES", "1000000", 1);
  EXPECT_EQ(ClientOptions::from_settings().max_reply_bytes, 1000000);
  ::unsetenv("ZORVAN_SIM_MAX_REPLY_BYTES");
  EXPECT_EQ(ClientOptions::from_settings().max_reply_bytes, 32 << 20);
}

// Deadlines and the reply limit outside their range are refused with the
// setting named, before any call (an endless deadline would overflow the
// clock).
TEST(ClientProtocols, ClientSettingsOutOfRangeAreRefused) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"ZORVAN_SIM_DEADLINE_S", "nan"},        {"ZORVAN_SIM_DEADLINE_S", "1e300"},
      {"ZORVAN_SIM_STEP_DEADLINE_S", "0"},     {"ZORVAN_SIM_STEP_DEADLINE_S", "86401"},
      {"ZORVAN_SIM_MAX_REPLY_BYTES", "-5"},    {"ZORVAN_SIM_MAX_REPLY_BYTES", "2147483648"},
      {"ZORVAN_SIM_MAX_REPLY_BYTES", "32MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    try {
      ClientOptions::from_settings();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
    ::unsetenv(c.name);
  }
  ::setenv("ZORVAN_SIM_DEADLINE_S", "86400", 1);
  EXPECT_EQ(ClientOptions::from_settings().call_deadline_s, 86400.0);
  ::unsetenv("ZORVAN_SIM_DEADLINE_S");
}

TEST(ClientProtocols, ProtocolAndAddressMustAgree) {
  struct Case {
    std::string address, protocol;
  };
  for (const Case& c : {Case{"inproc://balance", "grpc"}, Case{"127.0.0.1:1", "inproc"},
                        Case{"127.0.0.1:1", "udp"}, Case{"", "grpc"}, Case{"inproc://nosuch", "inproc"}}) {
    EXPECT_ANY_THROW(make("r", "s", "c", c.address, Value(), c.protocol)) << c.address << " " << c.protocol;
  }
  EXPECT_EQ(make("r", "s", "c", "inproc://balance", Value(), "")->protocol(), "inproc");
  EXPECT_THROW(make("r", "s", "c", "inproc://balance", Value::list({1}), "inproc"), TypeError);
}

}  // namespace
}  // namespace zorvan_core::sim
