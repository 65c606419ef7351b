/*
 * Calls the training callbacks by hand on a small algorithm and reads back what they did to the
 * step counters and which telemetry events they sent. Initialising resets the counters and sets
 * the steps to collect, ended episodes add to the count, and a training result sends one event and
 * returns the count to zero. An evaluation result sends an event and leaves the count alone. The
 * counters live in an actor shared by the callbacks and the tests, so they are read through its
 * queue. The last test installs the callbacks on an algorithm and lets train() make the same
 * calls.
 */
#include "zorvan_train/trainer/cyclehooks.h"

#include <gtest/gtest.h>

#include "zorvan_core/json.h"
#include "zorvan_core/redact.h"

#include "support/test_support.h"
#include "trainer_fixtures.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/trainer_config.h"

namespace zt = zorvan_train::trainer;
namespace za = zorvan_train::actor;
namespace zr = zorvan_rl;
using h11_test::CaptureTest;
using h11_test::tiny_config;
using zorvan_core::AgentPtr;
using zorvan_core::SkillPtr;
using zorvan_core::Value;

namespace {

// Waits for the actor's answer, so a check placed after a callback sees its effect even if the
// callback merely posted a request. The name is captured by value because the lambda runs later,
// on the actor's side.
double metric(const zt::ZorvanCallbacks& cb, const std::string& name) {
  // Queued behind every request sent so far: the actor runs them in order.
  return cb.statkeeper.run([name](za::Statkeeper& s) { return s.metrics().get_metric(name); }).get();
}

AgentPtr example_agent(const std::string& file) {
  return zorvan_core::Agent::load(zorvan_test::source_dir() + "/examples/multiagent/" + file);
}

}  // namespace

class CallbacksTest : public CaptureTest {};

TEST_F(CallbacksTest, TargetIsTheBatchTimesTheModelsTrainedTogether) {
  const AgentPtr set_agent = example_agent("multiagent_set_agent.json");
  const AgentPtr population_agent = example_agent("multiagent_population_agent.json");
  const SkillPtr pair = set_agent->get_node_by_name("pair");
  const SkillPtr swarm = population_agent->get_node_by_name("swarm");
  const SkillPtr left = set_agent->get_node_by_name("left");
  // The size is taken from the example file, so the expected target follows the file. The cast to
  // a reference throws if "swarm" is not a population.
  const auto swarm_size = static_cast<double>(
      dynamic_cast<const zorvan_core::SkillCoordinatedPopulation&>(*swarm).get_skill_names().size());

  zorvan_core::ClientConfig client;
  client.agent = set_agent;
  client.skill = pair;

  // The skill can reach the callbacks by two routes: as plain data in env_config or as a live
  // object in env_objects. The target is the batch of 64 times the number of models: 64 for one
  // skill or none, 64 * 2 = 128 for the pair.
  struct Case {
    const char* what;
    Value env_config;
    std::unordered_map<std::string, std::any> objects;
    double target;
  } cases[] = {
      {"no plexora entry", Value::dict(), {}, 64},
      {"plexora without a skill", Value::dict({{"plexora", Value::dict({{"id", "plexora"}})}}), {}, 64},
      {"a single skill", Value::dict(), {{"skill", left}}, 64},
      {"a set of two as a live client configuration", Value::dict(), {{"plexora", client}}, 128},
      {"the set named in the dictionary form",
       Value::dict({{"plexora", Value::dict({{"agent", set_agent->to_json()}, {"skill", "pair"}})}}), {}, 128},
      {"a population", Value::dict(), {{"skill", swarm}}, 64 * swarm_size},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = tiny_config(0, c.env_config);
    config.environment({.env_objects = c.objects});
    auto algo = config.build();
    zt::ZorvanCallbacks cb;
    // Seven steps are counted beforehand so that the reset shows. Without them the zero below
    // would also hold if nothing had been reset.
    cb.statkeeper.tell(&za::Statkeeper::add_steps_collected, Value(7));
    cb.on_algorithm_init(*algo);
    EXPECT_EQ(metric(cb, "steps_to_collect"), c.target);
    EXPECT_EQ(metric(cb, "steps_collected"), 0) << "the full reset comes before the target";
  }
}

TEST_F(CallbacksTest, EpisodesAddEveryAgentsStepsAndResultsResetTheCount) {
  auto algo = tiny_config().build();
  zt::ZorvanCallbacks cb;
  cb.on_algorithm_init(*algo);
  zr::Episode episode;
  episode.total_agent_steps = 40;  // two agents of 20 steps (below the target of 64)
  zr::EpisodeEndArgs args{episode};
  cb.on_episode_end(args);
  zr::SampleBatch samples;
  zr::SampleEndArgs sample_args{nullptr, samples};
  // The sample batch is empty, so the 40 steps read next are those of the episode, counted once
  // and not again at the end of sampling.
  cb.on_sample_end(sample_args);
  EXPECT_EQ(metric(cb, "steps_collected"), 40);

  Value result = algo->train();
  // Clears whatever building and training have sent, so that the event found below is the one from
  // this callback.
  events->clear();
  cb.on_train_result(*algo, result);
  EXPECT_EQ(metric(cb, "steps_collected"), 0);
  EXPECT_EQ(metric(cb, "steps_to_collect"), 64) << "the target stays";
  ASSERT_EQ(subs("training_result"), std::vector<std::string>{"training_result"});
  const Value sent = of("training_result", "training_result")[0].data.at("result");
  // The result as received, its configuration included.
  EXPECT_EQ(sent, zorvan_core::redact_secrets(result));
  // Nothing in this configuration needs masking, so it has to arrive unchanged, not shortened or
  // left out.
  EXPECT_EQ(sent.at("config"), result.at("config"));
  EXPECT_EQ(sent.at("episode_reward_mean"), result.at("episode_reward_mean"));
}

TEST_F(CallbacksTest, SecretsInTheResultAreMaskedBeforeTheyReachTelemetry) {
  auto algo = tiny_config().build();
  zt::ZorvanCallbacks cb;
  Value result = algo->train();
  // Covers two kinds of secret, deep inside the configuration: a password within a URL, which has
  // to be found in the value, and an entry whose key gives it away.
  result["config"]["env_config"] = Value::dict(
      {{"plexora", Value::dict({{"trainer", Value::dict({{"target", Value::dict({{"v2", Value::dict({{"redis_url",
                                                                                                       "redis://:s3cret@h:6379/0"}})}})}})},
                               {"api_token", "t0ken"}})}});
  events->clear();
  cb.on_train_result(*algo, result);
  // The whole event is searched as text, so a secret would be found under whatever key it turned
  // up.
  const std::string sent = zorvan_core::json_dumps(of("training_result", "training_result")[0].data);
  EXPECT_EQ(sent.find("s3cret"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("t0ken"), std::string::npos) << sent;
  // Just the password is replaced. Scheme, host, port and database stay readable.
  EXPECT_NE(sent.find("redis://:***@h:6379/0"), std::string::npos) << sent;
  // Masking has to work on a copy, because the caller goes on using the result it passed in.
  EXPECT_NE(zorvan_core::json_dumps(result).find("s3cret"), std::string::npos) << "the caller's result is not changed";
}

TEST_F(CallbacksTest, ResultsThatAreNotDictionariesAreRefused) {
  auto algo = tiny_config().build();
  zt::ZorvanCallbacks cb;
  cb.statkeeper.tell(&za::Statkeeper::add_steps_collected, Value(5));
  // Null, a list and a string stand for the kinds of value that have no keys to read.
  for (Value bad : {Value(), Value::list({1}), Value("x")}) {
    EXPECT_THROW(cb.on_train_result(*algo, bad), zorvan_core::TypeError);
    EXPECT_THROW(cb.on_evaluate_end(*algo, bad), zorvan_core::TypeError);
  }
  // The type is checked before anything else happens: a refused result sends no event and leaves
  // the five steps counted.
  EXPECT_TRUE(events->events().empty());
  EXPECT_EQ(metric(cb, "steps_collected"), 5) << "no reset after a refused result";

  Value metrics = Value::dict({{"episode_reward_mean", 3.5}});
  cb.on_evaluate_end(*algo, metrics);
  // Evaluation shares the event type of training results but has a sub name of its own, by which a
  // receiver can tell them apart.
  ASSERT_EQ(subs("training_result"), std::vector<std::string>{"evaluation_metrics"});
  EXPECT_EQ(events->events()[0].data, Value::dict({{"result", metrics}}));
  // Unlike a training result, an evaluation does not end a collection round, so the count stays at
  // 5.
  EXPECT_EQ(metric(cb, "steps_collected"), 5);
}

TEST_F(CallbacksTest, InstalledOnAnAlgorithmTheyCountWhatRunnersCollect) {
  // A progress line for every addition shows each request that arrived.
  auto keeper = za::Statkeeper::get_or_create(Value::dict({{"log_every_x_steps", 1}}));
  // The actor already exists at this point, so the callbacks inside the algorithm find this one,
  // with its logging step of 1, instead of creating another with default settings.
  auto config = tiny_config(1);
  config.callbacks<zt::ZorvanCallbacks>();
  auto algo = config.build();
  const Value result = algo->train();
  // Without an ended episode the zero count further down would prove nothing.
  ASSERT_GT(result.at("episodes_this_iter").as_int(), 0);
  EXPECT_EQ(keeper.run([](za::Statkeeper& s) { return s.metrics().get_metric("steps_to_collect"); }).get(), 64);
  // Episodes of 10 steps ended on the runner thread and were counted.
  EXPECT_TRUE(log->contains("Gathering Experience: 10 / 64") || log->contains("Gathering Experience:  10 / 64"));
  // The algorithm's instance reset the count after the result.
  EXPECT_EQ(keeper.run([](za::Statkeeper& s) { return s.metrics().get_metric("steps_collected"); }).get(), 0);
  EXPECT_EQ(subs("training_result"), std::vector<std::string>{"training_result"});
}
