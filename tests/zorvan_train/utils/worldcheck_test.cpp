// Dataset and environment validation: the mismatch rules and messages, the
// balance example simulator and the coordinated multi-agent examples found
// valid, and simulators whose sensor changes its type mid-episode or whose
// steps fail found invalid.
#include "zorvan_train/utils/worldcheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_train/env/crowdworld.h"
#include "zorvan_train/env/env_fixtures.h"

namespace zorvan_train::utils {
namespace {

using ::testing::HasSubstr;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::NdArray;
using zorvan_core::Value;
namespace fx = zorvan_train::env::testing;

// Lets the case tables nest brace lists directly: `list({1, 2.5, "text"})` makes a Value holding
// three Values of different types, and `list({})` an empty list.
Value list(std::initializer_list<Value> items) { return Value(List(items)); }
Value array(std::vector<float> values) { return Value(NdArray::from_vector<float>(values)); }

// Keeps the order of the errors, so the comparison with a case's `errors` also checks which key is
// reported first, and a failure prints the texts themselves.
std::vector<std::string> messages(const ValidationResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.second) out.emplace_back(e.what());
  return out;
}

TEST(WorldcheckDataset, MismatchRules) {
  struct Case {
    const char* name;
    Value dataset;
    std::vector<std::string> errors;
  };
  // The "got" side is the first value that is not null and the "Expected" side the value that
  // disagrees with it. In `{1, 2.5, "text"}` the 2.5 is reported against 1, and "text" adds no
  // second error for the key. The texts show values and types as Python prints them, such as
  // `2.0`, `True` and `(3,)`.
  const Case cases[] = {
      {"empty dataset", Value::dict(), {}},
      {"only empty lists", Value::dict({{"a", list({})}, {"b", list({})}}), {}},
      {"one type", Value::dict({{"a", list({1, 2, 3})}}), {}},
      {"the first value that differs, after Expected",
       Value::dict({{"a", list({1, 2.5, "text"})}}),
       {"Type Mismatch, Expected 'a'='2.5' (type: '<class 'float'>'), got: 'a'='1' (type: '<class 'int'>')"}},
      {"leading nulls are skipped",
       Value::dict({{"a", list({Value(), 1, 2.0})}}),
       {"Type Mismatch, Expected 'a'='2.0' (type: '<class 'float'>'), got: 'a'='1' (type: '<class 'int'>')"}},
      {"only nulls", Value::dict({{"a", list({Value(), Value()})}}), {}},
      {"a bool is no int",
       Value::dict({{"a", list({true, 1})}}),
       {"Type Mismatch, Expected 'a'='1' (type: '<class 'int'>'), got: 'a'='True' (type: '<class 'bool'>')"}},
      {"arrays differ by shape only",
       Value::dict({{"a", list({array({1, 2}), array({1, 2, 3})})},
                    {"b", list({array({1, 2}), Value(NdArray::from_vector<int64_t>({1, 2}))})}}),
       {"Shape Mismatch, Expected 'a'='[1. 2. 3.]' (shape: '(3,)'), got: 'a'='[1. 2.]' (shape: '(2,)')"}},
      {"one error per key, in key order",
       Value::dict({{"a", list({1, "x"})}, {"b", list({"y", 2})}}),
       {"Type Mismatch, Expected 'a'='x' (type: '<class 'str'>'), got: 'a'='1' (type: '<class 'int'>')",
        "Type Mismatch, Expected 'b'='2' (type: '<class 'int'>'), got: 'b'='y' (type: '<class 'str'>')"}},
      {"maps compare by entry and name the entry",
       Value::dict({{"m", list({Value::dict({{"p", 1}, {"q", 1}}), Value::dict({{"p", "s"}, {"q", "t"}})})}}),
       {"Type Mismatch, Expected 'p'='s' (type: '<class 'str'>'), got: 'p'='1' (type: '<class 'int'>')"}},
      {"an empty first map", Value::dict({{"m", list({Value::dict(), Value::dict({{"p", 1}})})}}), {}},
      {"maps after a null compare by type only",
       Value::dict({{"m", list({Value(), Value::dict({{"p", 1}}), Value::dict({{"p", "s"}})})}}),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = validate_dataset(c.dataset);
    // The flag is checked against the error list, so a result that calls itself valid while
    // carrying errors, or invalid without one, fails even where the messages match.
    EXPECT_EQ(r.first, c.errors.empty());
    EXPECT_EQ(messages(r), c.errors);
  }
}

TEST(WorldcheckDataset, RefusesWhatIsNoDataset) {
  // Three shapes are refused by exception and not by an entry in the result: a null dataset, a key
  // whose value is no list, and a later map without an entry the first one has. The empty first
  // map in the table above is the opposite case: it names no entry to look up, so the later `p`
  // passes.
  EXPECT_THROW(validate_dataset(Value()), zorvan_core::TypeError);
  EXPECT_THROW(validate_dataset(Value::dict({{"a", 1}})), zorvan_core::TypeError);
  EXPECT_THROW(validate_dataset(Value::dict({{"m", list({Value::dict({{"p", 1}}), Value::dict()})}})),
               zorvan_core::KeyError);
}

// `net` is null until a test sets it, and `make_env` dereferences it, so each test builds its
// network first. As a fixture member it also outlives the environments, which are locals of the
// test bodies and hold a handle from it.
class WorldcheckEnvTest : public ::testing::Test {
 protected:
  std::unique_ptr<env::ZorvanEnv> make_env(const std::string& agent_json, const std::string& skill,
                                           const Value& env_init) {
    return std::make_unique<env::ZorvanEnv>("run-1", net->handle(), net->allocate(),
                                            fx::client_config(agent_json, skill, env_init));
  }
  // Reads the agent of the shipped example from the source tree, so the tests follow changes to
  // that file. A file that cannot be opened gives an empty string here, and the trouble shows
  // later, where the configuration is used.
  static std::string balance_agent() {
    std::ifstream in(std::filesystem::path(zorvan_test::source_dir()) / "examples" / "balance" / "balance_agent.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::unique_ptr<fx::NetworkMgrFixture> net;
};

TEST_F(WorldcheckEnvTest, TheBalanceSimulatorIsValid) {
  // The address picks the simulator that the environment meets; the tests on the balance agent
  // share agent and skill and differ in this address and in `env_init`.
  net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{"inproc://balance"});
  auto environment = make_env(balance_agent(), "balance", Value::dict({{"seed", 3}}));
  const auto r = validate_env(*environment);
  EXPECT_TRUE(r.first) << ::testing::PrintToString(messages(r));
  EXPECT_TRUE(r.second.empty());
  // No options are passed here, so 3 is the episode count of the defaults; the truncation test
  // below asks for one episode and finds 1.
  EXPECT_EQ(environment->episode_number(), 3);
}

TEST_F(WorldcheckEnvTest, ASensorThatChangesItsTypeMidEpisodeIsInvalidAndNamed) {
  net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{"inproc://envtest.typeshift"});
  auto environment = make_env(balance_agent(), "balance", Value::dict({{"seed", 3}, {"shift_at", 4}}));
  const auto r = validate_env(*environment);
  EXPECT_FALSE(r.first);
  // Seen in the simulator's readings and in what the teacher judged.
  ASSERT_FALSE(r.second.empty());
  // The number of messages is left open, but each has to name `x` and expect a float. The values
  // are not matched, so the test does not depend on the readings of the run.
  for (const auto& m : messages(r)) {
    EXPECT_THAT(m, HasSubstr("Type Mismatch, Expected 'x'="));
    EXPECT_THAT(m, HasSubstr("(type: '<class 'float'>'), got: 'x'="));
  }
}

// What is checked is what the agent sees and its teacher judges: a raw
// reading that no agent sensor maps may change its type.
TEST_F(WorldcheckEnvTest, ARawReadingTheAgentDoesNotMapIsNotChecked) {
  net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{"inproc://envtest.rawextra"});
  auto environment = make_env(balance_agent(), "balance", Value::dict({{"seed", 3}}));
  const auto r = validate_env(*environment);
  EXPECT_TRUE(r.first) << ::testing::PrintToString(messages(r));
}

// Coordinated sets and populations validate per agent; a sensor of one
// agent that changes its type is named.
TEST_F(WorldcheckEnvTest, CoordinatedEnvironmentsValidatePerAgent) {
  const auto agent = [](const char* file) {
    std::ifstream in(std::filesystem::path(zorvan_test::source_dir()) / "examples" / "multiagent" / file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  struct Case {
    const char* name;
    const char* address;
    const char* file;
    const char* skill;
    Value env_init;
    bool valid;
  };
  const Value pair = list({"left", "right"});
  const Case cases[] = {
      {"set", "inproc://multiagent", "multiagent_set_agent.json", "pair", Value::dict({{"agents", pair}}), true},
      {"population", "inproc://multiagent", "multiagent_population_agent.json", "swarm",
       Value::dict({{"cart", 3}}), true},
      {"set whose sensor changes type", "inproc://envtest.multishift", "multiagent_set_agent.json", "pair",
       Value::dict({{"agents", pair}, {"shift_at", 4}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net.reset();
    net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{c.address});
    env::ZorvanCrowdworld environment("run-1", net->handle(), net->allocate(),
                                      fx::client_config(agent(c.file), c.skill, c.env_init));
    const auto r = validate_env(environment);
    EXPECT_EQ(r.first, c.valid) << ::testing::PrintToString(messages(r));
    // This holds for the invalid case too: a type mismatch is collected and does not cut the
    // remaining episodes short.
    EXPECT_EQ(environment.episode_number(), 3);
    if (c.valid) continue;
    ASSERT_FALSE(r.second.empty());
    for (const auto& m : messages(r)) EXPECT_THAT(m, HasSubstr("Type Mismatch, Expected 'x'="));
  }
}

TEST_F(WorldcheckEnvTest, AFailingStepMakesTheResultInvalid) {
  net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{"inproc://envtest.script"});
  // The first step of each episode throws.
  auto environment = make_env(fx::script_agent_json(), "scripted", Value::dict({{"script", list({7, 7})}}));
  // Two episodes have to give exactly two messages, one for step 1 of each. A failing step
  // therefore ends its own episode, and validation goes on with the next.
  const auto r = validate_env(*environment, {.episodes = 2});
  EXPECT_FALSE(r.first);
  ASSERT_EQ(r.second.size(), 2u) << ::testing::PrintToString(messages(r));
  EXPECT_THAT(messages(r)[0], HasSubstr("Step 1 of episode 1 failed: "));
  EXPECT_THAT(messages(r)[1], HasSubstr("Step 1 of episode 2 failed: "));
}

// A truncation is recorded and ends nothing: only the step count bounds an
// episode that does not terminate.
TEST_F(WorldcheckEnvTest, TruncationAloneDoesNotEndAnEpisode) {
  net = std::make_unique<fx::NetworkMgrFixture>(std::vector<std::string>{"inproc://envtest.script"});
  // The log is shared by the tests that use this simulator, so it is emptied first; otherwise the
  // count of actions at the end would include steps of earlier tests.
  fx::sim_log() = fx::SimLog{};
  auto environment = make_env(fx::script_agent_json(), "scripted", Value::dict({{"script", list({6, 6})}}));
  const auto r = validate_env(*environment, {.episodes = 1, .max_steps_per_episode = 5});
  EXPECT_TRUE(r.first) << ::testing::PrintToString(messages(r));
  EXPECT_EQ(environment->episode_number(), 1);
  // Five actions for a limit of five steps: had the truncation ended the episode, fewer would have
  // been logged.
  EXPECT_EQ(fx::sim_log().actions.size(), 5u);
}

}  // namespace
}  // namespace zorvan_train::utils
