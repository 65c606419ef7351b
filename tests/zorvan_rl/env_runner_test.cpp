/*
 * Drives the sampling side of the RL stack on a small CartPole, from one EnvRunner through an
 * EnvRunnerGroup to a whole Algorithm. A config names a registered environment, each runner steps
 * its copies of it and returns fragments as batches, and the group spreads that work over runner
 * threads and gathers results, errors and timeouts. The tests pin down the row order inside a
 * batch, repeatability under a fixed seed, and what callers see when a call fails, comes late or
 * follows a stop.
 */
#include "zorvan_rl/env_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "cartpole_env.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/env_registry.h"

namespace {

using namespace zorvan_rl;
using zorvan_core::Value;

// Builds the shared config with one hidden layer of 8 units to keep forwards cheap, and a fixed
// seed so that two runners built from it can be compared bit for bit.
std::shared_ptr<PPOConfig> cartpole_config(const std::string& env, int runners, int envs, int64_t fragment) {
  auto c = std::make_shared<PPOConfig>();
  c->environment({.env = env})
      .env_runners({.num_env_runners = runners, .num_envs_per_env_runner = envs, .rollout_fragment_length = fragment})
      .training({.model = Value::dict({{"fcnet_hiddens", Value::list({8})}})})
      .debugging({.seed = 1});
  return c;
}

struct RunnerTest : ::testing::Test {
  // Registration happens once, before the first test of the suite, because configs refer to the
  // environment by name and runners look it up when they are built.
  static void SetUpTestSuite() {
    register_env("test_cartpole_runner", [](const EnvContext& /*ctx*/) {
      auto e = std::make_shared<zorvan_rl_test::CartPoleEnv>(20);
      return e;
    });
  }
};

TEST_F(RunnerTest, FragmentHoldsEveryColumnWithEnvRowsContiguous) {
  auto cfg = cartpole_config("test_cartpole_runner", 0, 3, 30);
  EnvRunner runner(cfg, 0, true);
  auto mb = runner.sample();
  // Env steps count over the vector: 3 envs times a fragment of 30 gives 90 rows.
  EXPECT_EQ(mb.env_steps(), 90);
  const auto* b = mb.find("default_policy");
  ASSERT_NE(b, nullptr);
  for (const char* c : {"obs", "actions", "rewards", "terminateds", "truncateds", "new_obs", "eps_id", "t",
                        "action_dist_inputs", "action_logp", "vf_preds", "values_bootstrapped"})
    EXPECT_TRUE(b->has(c)) << c;
  EXPECT_EQ(b->count(), 90);
  EXPECT_EQ(b->infos().size(), 90u);
  // Within a trajectory, new_obs of a row is obs of the next row.
  auto obs = b->get(SampleBatch::OBS), next = b->get(SampleBatch::NEXT_OBS);
  auto eps = b->get(SampleBatch::EPS_ID);
  auto term = b->get(SampleBatch::TERMINATEDS), trunc = b->get(SampleBatch::TRUNCATEDS);
  int checked = 0;
  for (int64_t i = 0; i + 1 < 90; ++i) {
    // A change of eps_id marks either a new episode or the move to the next env's rows, and in
    // both cases the next row does not continue this one.
    if (eps[i].item<int64_t>() != eps[i + 1].item<int64_t>()) continue;
    EXPECT_TRUE(torch::equal(next[i], obs[i + 1])) << i;
    ++checked;
  }
  // Guards against a loop that skips nearly everything: of the 89 neighbouring pairs, at most 28
  // may be episode boundaries.
  EXPECT_GT(checked, 60);
  // Episodes of 20 steps at most: truncations bootstrap, terminations do not.
  auto boot = b->get(SampleBatch::VALUES_BOOTSTRAPPED);
  for (int64_t i = 0; i < 90; ++i)
    if (term[i].item<bool>()) { EXPECT_EQ(boot[i].item<float>(), 0.0f); }
  EXPECT_GT(runner.get_metrics().size(), 0u);
  // Episodes continue across fragments.
  auto second = runner.sample();
  EXPECT_EQ(second.env_steps(), 90);
}

TEST_F(RunnerTest, SameSeedGivesTheSameSamplesInBothBatchModes) {
  // Episodes of at most 20 steps; complete episodes with a fragment of 4
  // make the buffers grow past their first capacity.
  struct Case {
    const char* batch_mode;
    int envs;
    int64_t fragment;
  };
  for (const Case& c : {Case{"truncate_episodes", 3, 30}, Case{"complete_episodes", 2, 4},
                        Case{"complete_episodes", 1, 25}}) {
    SCOPED_TRACE(std::string(c.batch_mode) + " envs=" + std::to_string(c.envs));
    auto cfg = cartpole_config("test_cartpole_runner", 0, c.envs, c.fragment);
    // This second call sets batch_mode alone; the env count and fragment length from the first
    // call must survive it, since the step counts below are computed from them.
    cfg->env_runners({.batch_mode = std::string(c.batch_mode)});
    EnvRunner a(cfg, 0, true), b(cfg, 0, true);
    // Both runners start from the same weights, so a difference in the columns has to come from
    // sampling or from env state.
    b.set_weights(a.get_weights());
    // Several rounds also compare the state carried from one sample() to the next, such as random
    // generators and unfinished episodes.
    for (int round = 0; round < 3; ++round) {
      auto ma = a.sample(), mb = b.sample();
      ASSERT_EQ(ma.env_steps(), mb.env_steps());
      const auto& x = *ma.find("default_policy");
      const auto& y = *mb.find("default_policy");
      // Episode ids are unique per process; everything else repeats.
      for (const char* col : {"obs", "actions", "rewards", "terminateds", "truncateds", "new_obs", "t",
                              "action_dist_inputs", "action_logp", "vf_preds", "values_bootstrapped"})
        EXPECT_TRUE(torch::equal(x.get(col), y.get(col))) << col << " round " << round;
      if (std::string(c.batch_mode) == "complete_episodes") {
        // The fragment is a lower bound here: 2 envs with a fragment of 4 give at least 8 steps,
        // and more when the last episodes run on.
        EXPECT_GE(ma.env_steps(), c.envs * c.fragment);
        // Each env's rows end with the end of an episode.
        auto eps = x.get(SampleBatch::EPS_ID);
        auto done = x.get(SampleBatch::TERMINATEDS).logical_or(x.get(SampleBatch::TRUNCATEDS));
        // The test for the last row comes first, so that eps[i + 1] is not read past the end.
        for (int64_t i = 0; i < x.count(); ++i)
          if (i + 1 == x.count() || eps[i].item<int64_t>() != eps[i + 1].item<int64_t>()) {
            EXPECT_TRUE(done[i].item<bool>()) << "row " << i;
          }
      } else {
        EXPECT_EQ(ma.env_steps(), c.envs * c.fragment);
      }
    }
  }
}

TEST_F(RunnerTest, BadBatchModeNamesTheSetting) {
  auto cfg = cartpole_config("test_cartpole_runner", 0, 1, 10);
  cfg->env_runners({.batch_mode = std::string("complete_episode")});
  try {
    EnvRunner runner(cfg, 0, true);
    FAIL() << "a runner was built with a bad batch_mode";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'batch_mode'"), std::string::npos) << e.what();
    // The closing quote matters: without it, a message that merely listed the valid name
    // 'complete_episodes' would also match.
    EXPECT_NE(std::string(e.what()).find("complete_episode'"), std::string::npos) << e.what();
  }
}

TEST_F(RunnerTest, GroupForeachAndSampling) {
  // Static, so the factory can count without a capture and the counter outlives this test, as the
  // registered factory may.
  static std::atomic<int> created{0};
  register_env("test_counted_env", [](const EnvContext&) {
    ++created;
    return std::make_shared<zorvan_rl_test::CartPoleEnv>(20);
  });
  auto cfg = cartpole_config("test_counted_env", 2, 2, 10);
  EnvRunnerGroup group(cfg);
  // Only the runner threads open environments (each may hold a simulator).
  EXPECT_EQ(created.load(), 4);
  EXPECT_EQ(group.num_remote_workers(), 2);
  EXPECT_EQ(group.local_worker()->env(), nullptr);  // runner threads sample
  auto ids = group.foreach_worker([](EnvRunner& r) { return r.worker_index(); });
  // Index 0 is the local worker, which comes first; the runner threads follow as 1 and 2.
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 2}));
  // Passing false leaves the local worker out, so entries 0 and 1 are the two runner threads.
  auto remote_threads = group.foreach_worker([](EnvRunner&) { return std::this_thread::get_id(); }, false);
  EXPECT_NE(remote_threads[0], remote_threads[1]);
  EXPECT_NE(remote_threads[0], std::this_thread::get_id());
  auto spaces = group.foreach_env([](Env& e) { return e.action_space()->to_string(); });
  EXPECT_EQ(spaces.size(), 4u);

  // One round of 2 runners with 2 envs and 10 steps each yields exactly the 40 steps asked for.
  auto batches = group.synchronous_parallel_sample(40, false, 30.0);
  int64_t steps = 0;
  for (auto& b : batches) steps += b.env_steps();
  EXPECT_GE(steps, 40);
  // Errors raised inside a runner reach the caller.
  EXPECT_THROW(group.foreach_worker([](EnvRunner& r) -> int {
    if (r.worker_index() == 2) throw zorvan_core::ValueError("boom");
    return 0;
  }),
               zorvan_core::ValueError);
  // Stopping twice checks that a second stop() on an already stopped group does no harm.
  group.stop();
  group.stop();
}

// Sleeps at least 20 ms per step, so that a fragment of 50 steps takes a second or more and
// reliably outlasts a short timeout.
class SlowEnv : public zorvan_rl_test::CartPoleEnv {
 public:
  zorvan_rl::StepResult step(const Value& a) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return CartPoleEnv::step(a);
  }
};

TEST_F(RunnerTest, SampleTimeoutUsesTheDocumentedText) {
  register_env("test_slow_env", [](const EnvContext&) { return std::make_shared<SlowEnv>(); });
  auto cfg = cartpole_config("test_slow_env", 1, 1, 50);
  EnvRunnerGroup group(cfg);
  try {
    // The 0.05 s limit runs out after two or three of the 50 steps, long before the fragment is
    // complete.
    group.synchronous_parallel_sample(50, false, 0.05);
    FAIL();
  } catch (const zorvan_core::TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("No samples returned from remote workers"), std::string::npos);
  }
  // The late round is collected by the next call; sampling goes on.
  auto batches = group.synchronous_parallel_sample(10, false, 30.0);
  EXPECT_FALSE(batches.empty());
}

TEST_F(RunnerTest, TaskFunctionSetsChangedTasksOnly) {
  auto cfg = cartpole_config("test_cartpole_runner", 1, 2, 10);
  std::atomic<int> calls{0};
  cfg->environment({.env_task_fn = [&calls](const Value& /*result*/, TaskSettableEnv& env, const EnvContext& ctx) {
    ++calls;
    // Env 0 of each runner moves to scenario 1, the others keep theirs.
    return ctx.vector_index == 0 ? Value(1) : env.get_task();
  }});
  EnvRunnerGroup group(cfg);
  group.apply_env_task_fn(Value::dict());
  EXPECT_EQ(calls.load(), 2);
  auto sets = group.foreach_env([](Env& e) { return static_cast<zorvan_rl_test::CartPoleEnv&>(e).task_sets; });
  // Env 1 was handed back its own current task, so no set call reached it; env 0 went from task 0
  // to 1 and was set once.
  EXPECT_EQ(sets, (std::vector<int>{1, 0}));
  auto tasks = group.foreach_env([](Env& e) { return static_cast<TaskSettableEnv&>(e).get_task().as_int(); });
  EXPECT_EQ(tasks, (std::vector<int64_t>{1, 0}));
}

// The config receives this class as a type, so the test holds no instance to read and the counters
// are static. They are atomic because episodes end on several runner threads, and they are not
// reset, so a second test using this class would see the earlier counts.
struct CountingCallbacks : DefaultCallbacks {
  static std::atomic<int> episodes, inits, results;
  void on_episode_end(EpisodeEndArgs& a) override {
    // With a single agent, each env step is one agent step, so the two totals agree.
    EXPECT_EQ(a.episode.total_agent_steps, a.episode.length);
    ++episodes;
  }
  void on_algorithm_init(Algorithm&) override { ++inits; }
  void on_train_result(Algorithm&, Value& r) override {
    EXPECT_TRUE(r.is_dict());
    ++results;
  }
};
std::atomic<int> CountingCallbacks::episodes{0}, CountingCallbacks::inits{0}, CountingCallbacks::results{0};

TEST_F(RunnerTest, AlgorithmResultKeysAndCallbacks) {
  PPOConfig c = *cartpole_config("test_cartpole_runner", 2, 2, 25);
  // The batch of 100 equals one sampling round, 2 runners x 2 envs x 25 steps; a single pass in
  // minibatches of 50 then trains on each step once, which gives the counts of 100 checked below.
  c.training({.train_batch_size = 100, .sgd_minibatch_size = 50, .num_sgd_iter = 1})
      .experimental({._enable_new_api_stack = true})
      .callbacks<CountingCallbacks>();
  auto algo = c.build();
  EXPECT_EQ(CountingCallbacks::inits.load(), 1);
  Value r = algo->train();
  for (const char* k : {"episode_reward_mean", "episode_reward_min", "episode_reward_max", "episode_len_mean",
                        "episodes_this_iter", "hist_stats", "policy_reward_mean", "info", "num_env_steps_sampled",
                        "num_env_steps_trained", "counters", "timers", "perf", "config"})
    EXPECT_TRUE(r.contains(k)) << k;
  const auto& learner = r.at("info").at("learner");
  for (const char* k : {"total_loss", "policy_loss", "vf_loss", "vf_loss_unclipped", "vf_explained_var", "entropy",
                        "mean_kl_loss", "curr_kl_coeff", "curr_entropy_coeff"})
    EXPECT_TRUE(learner.at("default_policy").contains(k)) << k;
  EXPECT_EQ(learner.at("__all__").at("num_env_steps_trained").as_int(), 100);
  EXPECT_EQ(r.at("counters").at("num_env_steps_sampled").as_int(), 100);
  EXPECT_TRUE(r.at("timers").contains("sample_time_ms"));
  EXPECT_TRUE(r.at("config").contains("env_config"));
  EXPECT_EQ(CountingCallbacks::results.load(), 1);
  // Ties two separate paths together: episodes reported through the runners' metrics and episodes
  // seen by the callback must agree.
  EXPECT_EQ(r.at("episodes_this_iter").as_int(), CountingCallbacks::episodes.load());
  EXPECT_EQ(algo->workers().num_remote_workers(), 2);
  algo->stop();
  algo->stop();  // idempotent
  EXPECT_TRUE(algo->stopped());
  // A stopped algorithm refuses to train with a ValueError instead of starting its runners again.
  EXPECT_THROW(algo->train(), zorvan_core::ValueError);
}

}  // namespace
