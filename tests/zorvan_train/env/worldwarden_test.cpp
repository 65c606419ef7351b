// Worldwarden: the "plexora" creator picks the environment class by skill
// kind, gives every environment its own agent and simulator (also from
// several runner threads at once), records the simulator as connected, and
// hands it back when a creation fails.
#include "zorvan_train/env/worldwarden.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_train/env/env_fixtures.h"

namespace zorvan_train::env {
namespace {

using namespace zorvan_train::env::testing;  // NOLINT: the environment fixtures
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zorvan_core::network::SimStatus;

// Reads one file below the source tree's examples folder into a string, line ends included. Pass a
// path without a leading separator: joining an absolute path with the / operator would drop the
// folder on the left. A file that can't be opened gives an empty string, not an error here.
std::string example_file(const std::string& relative) {
  std::ifstream in(std::filesystem::path(zorvan_test::source_dir()) / "examples" / relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Puts the settings into the context as a plain value under the PLEXORA key. The thread test below
// fills ctx.objects with a live record instead, so between them the tests cover both ways of
// passing a client config.
zorvan_rl::EnvContext context_with(const Value& client_config) {
  zorvan_rl::EnvContext ctx;
  ctx.config = Value::dict({{PLEXORA, client_config}});
  return ctx;
}

TEST(Worldwarden, BuildsTheEnvironmentClassBySkillKind) {
  struct Case {
    const char* name;
    std::string agent;
    const char* skill;
    const char* address;
    Value env_init;
    const char* env_type;
  };
  const Case cases[] = {
      {"learned skill", script_agent_json(), "scripted", "inproc://envtest.script", Value(), "ZorvanEnv"},
      {"selector", script_agent_json(), "pick", "inproc://envtest.script", Value(), "ZorvanEnv"},
      {"coordinated set", example_file("multiagent/multiagent_set_agent.json"), "pair", "inproc://multiagent",
       Value::dict({{"agents", Value::list({"left", "right"})}}), "ZorvanCrowdworld"},
      {"coordinated population", example_file("multiagent/multiagent_population_agent.json"), "swarm",
       "inproc://multiagent", Value::dict({{"cart", 3}}), "ZorvanCrowdworld"},
  };
  // Each row gets its own telemetry capture, network manager and Worldwarden, so the event order
  // and simulator states checked below belong to that row alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelemetryCapture telemetry;
    NetworkMgrFixture net{{c.address}};
    // A manager starts the registry over: nothing else stays registered.
    zorvan_rl::register_env("worldwarden-test-other", [](const zorvan_rl::EnvContext&) -> std::shared_ptr<zorvan_rl::Env> {
      // The factory may return null because the test only asks whether the name is registered and
      // never creates this environment.
      return nullptr;
    });
    Worldwarden warden("run-7", net.handle());
    // No environment has been asked for yet, so constructing the Worldwarden must itself register
    // the creator.
    ASSERT_TRUE(zorvan_rl::has_env(PLEXORA));
    EXPECT_FALSE(zorvan_rl::has_env("worldwarden-test-other"));
    // Validation mode lets the selector's children act without trained policies.
    auto env = zorvan_rl::make_env(PLEXORA, context_with(client_config_value(c.agent, c.skill, c.env_init, {}, true)));
    // This cast must succeed in every row, the ZorvanCrowdworld ones too. The two classes are told
    // apart by the MultiAgentEnv cast and by the env_type in the telemetry.
    auto* zorvan_env = dynamic_cast<ZorvanEnv*>(env.get());
    ASSERT_TRUE(zorvan_env);
    const bool multi = std::string(c.env_type) == "ZorvanCrowdworld";
    EXPECT_EQ(dynamic_cast<zorvan_rl::MultiAgentEnv*>(env.get()) != nullptr, multi);
    EXPECT_EQ(dynamic_cast<zorvan_rl::TaskSettableEnv*>(env.get()) != nullptr, true);
    EXPECT_EQ(zorvan_env->get_skill()->get_name(), c.skill);
    EXPECT_EQ(warden.sim_id(), zorvan_env->sim_id());
    EXPECT_EQ(net.status(zorvan_env->sim_id()), SimStatus::SIM_CLIENT_CONNECTED);

    const auto names = telemetry.names();
    // Stops the test when fewer than two events were captured, since front() and names[1] would
    // otherwise read past the end.
    ASSERT_GE(names.size(), 2u);
    // The simulator is allocated before the environment's constructor runs, and completion is
    // reported last. Events in between are left open, so only the first two and the last are
    // pinned.
    EXPECT_EQ(names.front(), "worldwarden/create-env-sim-allocated");
    EXPECT_EQ(names[1], "env-lifecycle/constructor");
    EXPECT_EQ(names.back(), "worldwarden/create-env-complete");
    const Value allocated = telemetry.of("worldwarden", "create-env-sim-allocated").at(0).data;
    // ElementsAre compares the order of the keys as well as their names.
    EXPECT_THAT(keys_of(allocated), ElementsAre("sim_id", "run_id", "env_type", "skill_name", "skill_type"));
    EXPECT_EQ(allocated.at("env_type"), Value(c.env_type));
    EXPECT_EQ(allocated.at("run_id"), Value("run-7"));
    const Value complete = telemetry.of("worldwarden", "create-env-complete").at(0).data;
    // Comparing the whole value makes an additional key fail as much as a missing one.
    EXPECT_EQ(complete, Value::dict({{"sim_id", zorvan_env->sim_id()},
                                     {"env_type", c.env_type},
                                     {"status_set_to", "SIM_CLIENT_CONNECTED"}}));
    expect_documented_keys(telemetry);
    // Closing moves the simulator from connected to disconnected. The environment object stays
    // alive in env, so its sim_id can still be read afterwards.
    env->close();
    EXPECT_EQ(net.status(zorvan_env->sim_id()), SimStatus::SIM_CLIENT_DISCONNECTED);
  }
}

TEST(Worldwarden, EveryEnvironmentWorksOnItsOwnAgentAndSimulator) {
  NetworkMgrFixture net{{"inproc://envtest.script"}};
  Worldwarden warden("run-7", net.handle());
  // The live form: the trainer's own record, which environments must not share.
  auto shared = client_config(script_agent_json(), "scripted");
  zorvan_rl::EnvContext ctx;
  ctx.objects[PLEXORA] = shared;

  // The 4 threads make 3 environments each, 12 in all. Thread t writes slots t * 3 to t * 3 + 2,
  // so thread 2 fills 6 to 8. As no slot is shared and the vector has its full size from the
  // start, the writes need no lock.
  constexpr int kThreads = 4, kPerThread = 3;
  std::vector<std::shared_ptr<zorvan_rl::Env>> envs(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // t is captured by value because the loop changes it while threads are running. The other
      // captures are references, which stay valid because the threads are joined in this scope.
      for (int i = 0; i < kPerThread; ++i) envs[t * kPerThread + i] = zorvan_rl::make_env(PLEXORA, ctx);
    });
  // The slots may be read only after every thread has been joined.
  for (auto& t : threads) t.join();

  // Sets drop duplicates, so two environments sharing a simulator or an agent would leave fewer
  // than 12 entries and fail the size checks below.
  std::set<std::string> sim_ids;
  std::set<const zorvan_core::Agent*> agents;
  for (const auto& e : envs) {
    auto* env = dynamic_cast<ZorvanEnv*>(e.get());
    ASSERT_TRUE(env);
    sim_ids.insert(env->sim_id());
    agents.insert(env->agent().get());
    EXPECT_NE(env->agent(), shared->agent);
    // The skill must be the node inside the environment's own agent. A copied agent combined with
    // the shared record's skill would pass the pointer check above but fail here.
    EXPECT_EQ(env->agent()->get_node_by_name("scripted"), env->get_skill());
    EXPECT_EQ(env->worldspec_zorvan()->skill, env->get_skill());
    EXPECT_EQ(net.status(env->sim_id()), SimStatus::SIM_CLIENT_CONNECTED);
  }
  EXPECT_EQ(sim_ids.size(), envs.size());
  EXPECT_EQ(agents.size(), envs.size());
  // The simulator's spaces went to the environments' copies only.
  EXPECT_EQ(shared->skill->get_sim_sensor_space(), nullptr);

  // The curriculum of one environment moves its own skill only.
  auto* first = dynamic_cast<ZorvanEnv*>(envs[0].get());
  // Moves the first environment from scenario 0 to 1. The second environment and the shared record
  // must stay at 0.
  first->get_skill()->move_to_next_scenario();
  EXPECT_EQ(first->get_skill()->get_scenarios_current_idx(), 1);
  EXPECT_EQ(dynamic_cast<ZorvanEnv*>(envs[1].get())->get_skill()->get_scenarios_current_idx(), 0);
  EXPECT_EQ(shared->skill->get_scenarios_current_idx(), 0);
}

TEST(Worldwarden, AFailedCreationHandsTheSimulatorBack) {
  struct Case {
    const char* name;
    Value config;
    const char* message;
  };
  std::string broken = script_agent_json();
  // 21 is the length of the class name being replaced. If the agent text no longer held that name,
  // find would return npos and replace would throw, so the row can't pass on an unbroken agent.
  broken.replace(broken.find("envtest.ScriptTeacher"), 21, "envtest.NoSuchTeacher");
  Value no_skill = client_config_value(script_agent_json(), "scripted");
  no_skill.as_dict().erase("skill");
  const Case cases[] = {
      {"processor fails", client_config_value(broken, "scripted"), "NoSuchTeacher"},
      {"no skill", no_skill, "worldspec_zorvan.skill is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkMgrFixture net{{"inproc://envtest.script"}};
    Worldwarden warden("run-7", net.handle());
    // A try block is used because the message is checked and the exception type may differ between
    // the rows.
    try {
      warden.create_env(context_with(c.config));
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    const auto sims = net.sims();
    // Exactly one simulator must be listed. This shows that it was allocated before the failure
    // and then released; a creation that failed before allocating would leave the list empty.
    ASSERT_EQ(sims.size(), 1u);
    EXPECT_EQ(sims[0].status, SimStatus::SIM_CLIENT_DISCONNECTED);
  }
}

TEST(Worldwarden, AWrapperIsReturnedAndTheEnvironmentReportedUnwrapped) {
  // Forwards the calls to the inner environment but is no ZorvanEnv itself. Reporting the type of
  // the returned object would therefore not give "ZorvanEnv", which is what the telemetry check
  // relies on.
  struct Wrapper : zorvan_rl::Env {
    explicit Wrapper(std::shared_ptr<zorvan_rl::Env> inner) : inner(std::move(inner)) {}
    zorvan_rl::ResetResult reset(std::optional<int64_t> s, const Value& o) override { return inner->reset(s, o); }
    zorvan_rl::StepResult step(const Value& a) override { return inner->step(a); }
    zorvan_core::SpacePtr observation_space() const override { return inner->observation_space(); }
    zorvan_core::SpacePtr action_space() const override { return inner->action_space(); }
    std::shared_ptr<zorvan_rl::Env> inner;
  };
  TelemetryCapture telemetry;
  NetworkMgrFixture net{{"inproc://envtest.script"}};
  Worldwarden warden("run-7", net.handle());
  // The second argument receives the new environment, and what it returns is what create_env hands
  // to the caller.
  auto env = warden.create_env(context_with(client_config_value(script_agent_json(), "scripted")),
                               [](std::shared_ptr<zorvan_rl::Env> e) { return std::make_shared<Wrapper>(e); });
  ASSERT_TRUE(dynamic_cast<Wrapper*>(env.get()));
  EXPECT_EQ(telemetry.of("worldwarden", "create-env-complete").at(0).data.at("env_type"), Value("ZorvanEnv"));
  // The Wrapper has no sim_id, so the id is taken from the Worldwarden, which holds it as an
  // optional.
  EXPECT_EQ(net.status(*warden.sim_id()), SimStatus::SIM_CLIENT_CONNECTED);
}

TEST(Worldwarden, SecretsInTheSimulatorSettingsStayOutOfTheLog) {
  LogCapture logs;
  NetworkMgrFixture net{{"inproc://envtest.script"}};
  Worldwarden warden("run-7", net.handle());
  // One sensitive value sits under a telling key and the other inside a URL under an ordinary key,
  // so hiding by key name alone would not be enough. The level entry is harmless and must survive.
  warden.create_env(context_with(client_config_value(
      script_agent_json(), "scripted",
      Value::dict({{"api_token", "tok-123"}, {"store", "redis://user:hunter2@db:6379/0"}, {"level", 3}}))));
  const auto lines = logs.lines_with("Creating Environment (type='ZorvanEnv', protocol='inproc', env_init='");
  ASSERT_EQ(lines.size(), 1u);
  // Finding the level shows that the settings really are logged. Without this check, a line that
  // left them all out would pass the two checks below.
  EXPECT_THAT(lines[0], HasSubstr("\"level\": 3"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("tok-123")));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace zorvan_train::env
