// Packaging a trained agent for inference: the default configuration, the
// spaces recorded beside a checkpoint (no simulator), and what the network
// bootstrap starts and leaves behind.
#include "zorvan_train/bundlewright.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/json.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/trainer/drillroot.h"
#include "zorvan_train/trainer/training_agents.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;

const Value kInproc =
    zorvan_core::json_loads(R"({"target": {"protocol": "inproc", "address": "inproc://balance"}})");

Value tiny_balance(const fs::path& checkpoints) {
  Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
  auto& skill = json["skills"].items()[0];
  skill["skill_config"] = Value::dict({{"resources", Value::dict({{"workers", 1}})},
                                       {"learning", Value::dict({{"train_batch_size", 100}})},
                                       {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  skill["checkpoint_uri"] = checkpoints.string();
  return json;
}

bool actor_alive() {
  auto& system = zorvan_cluster::ActorSystem::instance();
  return system.is_initialized() && system.find(zorvan_train::actor::NetworkMgrActor::kActorName).has_value();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BundlewrightTest, WithoutRecordedSpacesOrWithAConfigurationThatIsNoMapNothingIsStarted) {
  zorvan_test::TempDir dir("bundle");
  const auto agent = zorvan_core::Agent::from_json(tiny_balance(dir.path()));
  {
    ScopedEnv unset(zorvan_train::SIM_ADDRESS_VARIABLE, nullptr);
    EXPECT_NE(zorvan_test::error_of([&] { zorvan_train::bundlewright(agent); }).find("simulator's spaces"),
              std::string::npos)
        << "no simulator is asked for the spaces";
  }
  EXPECT_NE(zorvan_test::error_of([&] { zorvan_train::bundlewright(agent, Value::list({1})); }).find("trainer_config"),
            std::string::npos);
  EXPECT_FALSE(actor_alive());
}

TEST(BundlewrightTest, PackagesATrainedSkillFromItsCheckpointWithoutASimulator) {
  zorvan_test::TempDir dir("bundle");
  {
    const auto agent = zorvan_core::Agent::from_json(tiny_balance(dir.path()));
    zorvan_train::trainer::Trainer trainer(kInproc);
    trainer.train(agent, 1);
    trainer.close();
  }
  ASSERT_TRUE(fs::exists(dir.path() / "balance" / "sim_spaces.json"));

  // A fresh agent, as an outside caller loads it: naming the trained
  // checkpoint, or the parent folder the skill trained with (its location
  // as training wrote it); the address variable names a simulator that does
  // not exist, and nothing asks it.
  ScopedEnv nowhere(zorvan_train::SIM_ADDRESS_VARIABLE, "127.0.0.1:9");
  for (const fs::path& uri : {dir.path() / "balance", dir.path()}) {
    SCOPED_TRACE(uri.string());
    const auto agent = zorvan_core::Agent::from_json(tiny_balance(uri));
    const std::string json_before = agent->to_json_text();
    auto [processor, trainer] = zorvan_train::bundlewright(agent);
    ASSERT_TRUE(processor);
    // The caller's agent is left as it was; the processor's copy holds the
    // trained checkpoint's folder and spaces.
    EXPECT_EQ(agent->to_json_text(), json_before);
    EXPECT_FALSE(agent->get_action_space());
    const auto& packaged = processor->get_context().agent;
    ASSERT_NE(packaged, agent);
    EXPECT_EQ(fs::path(packaged->get_top_skill()->get_checkpoint_uri()), dir.path() / "balance");
    EXPECT_EQ(trainer->config.target.local.address, Value("127.0.0.1:9"));
    EXPECT_FALSE(trainer->network_mgr) << "no remote part, no actor";
    EXPECT_FALSE(actor_alive());
    auto sim = zorvan_core::sim::create_simulator("balance", Value());
    const Value obs = sim->reset({}).sensors;
    const Value action = processor->execute(obs);
    EXPECT_TRUE(packaged->get_action_space()->contains(packaged->get_action_space()->coerce_sample(action)));
    trainer->close();
  }

  // An agent that names its checkpoint and has its spaces is packaged as it
  // is: the processor works on the caller's agent itself.
  const auto complete = zorvan_core::Agent::from_json(tiny_balance(dir.path() / "balance"));
  const auto spaces = zorvan_train::trainer::read_sim_spaces(dir.path() / "balance");
  ASSERT_TRUE(spaces);
  complete->set_sim_sensor_space(spaces->at("sim_sensor_space"));
  complete->set_action_space(spaces->at("action_space"));
  auto [processor, trainer] = zorvan_train::bundlewright(complete);
  EXPECT_EQ(processor->get_context().agent, complete);
  trainer->close();
}

// Remote parts start the runtime and the actor; nothing in packaging closes
// them again, also not after a failure, and a second packaging while a
// trainer holds the actor fails at the actor's creation.
TEST(BundlewrightTest, RemotePartsStartTheActorAndNothingInPackagingClosesIt) {
  zorvan_test::TempDir dir("bundle");
  Value json = tiny_balance(dir.path() / "untrained");
  json["skills"].items()[0]["remote"] = true;
  const auto agent = zorvan_core::Agent::from_json(json);
  ASSERT_TRUE(zorvan_train::_agent_requires_network_mgr(*agent));
  auto& system = zorvan_cluster::ActorSystem::instance();

  // An untrained skill has no recorded spaces: the call fails after the
  // bootstrap, and what the bootstrap started stays up.
  EXPECT_NE(zorvan_test::error_of([&] { zorvan_train::bundlewright(agent, kInproc); }).find("simulator's spaces"),
            std::string::npos);
  EXPECT_TRUE(actor_alive());
  system.shutdown();
  EXPECT_FALSE(actor_alive());

  // While another trainer holds the actor, packaging fails where the actor
  // is made, and the holder's actor stays.
  zorvan_train::trainer::Trainer holder(kInproc);
  holder.init_cluster({}, {});
  holder.network_mgr = holder._init_network_mgr(holder.config);
  EXPECT_NE(zorvan_test::error_of([&] { zorvan_train::bundlewright(agent, kInproc); })
                .find("The actor name 'NetworkMgrActor'"),
            std::string::npos);
  EXPECT_TRUE(actor_alive());
  holder.close();
  EXPECT_FALSE(actor_alive());
}

// The skill to package, by name or as a skill node of another agent object.
TEST(BundlewrightTest, TheSkillIsNamedByTextOrBySkill) {
  zorvan_test::TempDir dir("bundle");
  {
    const auto agent = zorvan_core::Agent::from_json(tiny_balance(dir.path()));
    zorvan_train::trainer::Trainer trainer(kInproc);
    trainer.train(agent, 1);
    trainer.close();
  }
  const auto agent = zorvan_core::Agent::from_json(tiny_balance(dir.path() / "balance"));
  const auto elsewhere = zorvan_core::Agent::from_json(tiny_balance(dir.path() / "balance"));
  struct Case {
    const char* what;
    std::function<zorvan_train::Bundle()> package;
  } cases[] = {
      {"absent: the top skill", [&] { return zorvan_train::bundlewright(agent, kInproc); }},
      {"by name", [&] { return zorvan_train::bundlewright(agent, kInproc, std::string("balance")); }},
      {"as a skill", [&] { return zorvan_train::bundlewright(agent, kInproc, elsewhere->get_top_skill()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [processor, trainer] = c.package();
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->get_skill_name(), "balance");
    EXPECT_NE(processor->get_skill(), elsewhere->get_top_skill()) << "the node of the packaged agent";
    trainer->close();
  }
}

}  // namespace
