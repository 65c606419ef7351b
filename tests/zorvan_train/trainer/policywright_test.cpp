// Policywright: set-up with the event-path defaults, the training cycle's
// status answers, advantage estimation, checkpoints and ONNX files, and PPO
// on collected balance episodes learning to keep the pole up.
#include "zorvan_train/trainer/policywright.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "balance/balance_sim.h"
#include "balance/balance_teacher.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_core/skill.h"
#include "zorvan_rl/event_path_defaults.h"
#include "zorvan_train/utils/onnx_eval.h"
#include "zorvan_train/utils/space_utils.h"

#include <sstream>

using namespace zorvan_core;
using zorvan_rl::SampleBatch;
using zorvan_test::error_of;
using zorvan_test::LogCapture;
using zorvan_test::TempDir;
using zorvan_train::networking::Trailbook;
using zorvan_train::trainer::Policywright;
namespace fs = std::filesystem;

namespace {

// Flattens a tensor into doubles in row-major order. The pointer range assumes packed memory, so
// contiguous() is needed for slices and other strided views, and d keeps the buffer alive while
// the vector copies from it.
std::vector<double> column(const torch::Tensor& t) {
  auto d = t.to(torch::kFloat64).contiguous();
  return std::vector<double>(d.data_ptr<double>(), d.data_ptr<double>() + d.numel());
}

// Writes the values as one flat row-major list and keeps the shape apart in dims: a [1, 4] tensor
// gives dims [1, 4] and four numbers. The type is only a label for the reader of the JSON. It is
// not checked against the dtype of the tensor, and the data passes through double either way.
Value tensor_json(const torch::Tensor& t, const char* type) {
  const torch::Tensor c = t.to(torch::kFloat64).reshape({-1}).contiguous();
  Value data = Value::list();
  for (int64_t i = 0; i < c.numel(); ++i) data.as_list().push_back(c[i].item<double>());
  Value dims = Value::list();
  for (auto d : t.sizes()) dims.as_list().push_back(static_cast<int64_t>(d));
  return Value::dict({{"type", type}, {"dims", dims}, {"data", data}});
}

// Names only the layer sizes, since the Policywright constructor fills in the other settings from
// the event-path defaults.
Value small_net() { return Value::dict({{"fcnet_hiddens", Value::list({32, 32})}}); }

// A policy step of the balance task in the wire shapes of both halves.
void add_step(Trailbook& book, int64_t t, const NdArray& obs, int64_t action, double reward, bool terminated,
              bool succeeded, const Value& info) {
  // The observation travels as a plain list of numbers, and the same list serves as
  // policy_observation and as the filtered sensor reading.
  List o;
  for (int64_t i = 0; i < obs.size(); ++i) o.emplace_back(obs.get(i));
  Value observation(o);
  // Both halves are filed under the same t and carry the same episode id, so that they describe
  // one step. This half holds what the simulator reported, the next one what the skill and teacher
  // made of it.
  book.add_sim_data(t, Value::dict({{"sim_id", "sim-0"},
                                    {"episode_id", book.episode_id},
                                    {"step_number", t},
                                    {"result", Value::dict({{"sim_terminated", terminated}, {"info", info}})}}));
  // The truncated flag is set for success as well as for termination, while teacher_terminated is
  // set for termination alone. A successful end therefore shows up as truncated without
  // terminated.
  book.add_skill_data(
      t, Value::dict({{"episode_id", book.episode_id},
                      {"step_number", t},
                      {"result", Value::dict({{"action", action},
                                              {"policy_observation", observation},
                                              {"sensors_filtered", Value::dict({{"observation", observation},
                                                                                {"action_mask", Value::list({1, 1})}})},
                                              {"zorvan_obs", Value::dict()},
                                              {"teacher_reward", reward},
                                              {"teacher_terminated", terminated},
                                              {"truncated", succeeded || terminated}})}}));
}

// The mask is all ones, so both actions stay open while episodes are played.
Value policy_obs(const NdArray& obs) {
  return Value::dict({{"observation", obs}, {"action_mask", NdArray::full(DType::Float32, {2}, 1.0)}});
}

// Plays one balance episode with the current policy; returns its length.
int64_t play(Policywright& pw, balance::BalanceSim& sim, balance::BalanceTeacher& teacher, bool explore,
             Trailbook* book) {
  // The policy is fetched once per episode, so a caller that trains between episodes plays the
  // next one with whatever policy is current then.
  auto policy = pw._get_policy();
  auto space = sim.sensor_space();
  auto r = sim.reset({});
  teacher.reset();
  Value sensors = r.sensors;
  for (int64_t t = 0;; ++t) {
    // The observation is taken from the sensors before the step, so the recorded row pairs an
    // action with the state it was chosen in, not with the state it led to.
    NdArray obs = space->flatten_sample(sensors);
    int64_t action = policy->compute_single_action(policy_obs(obs), explore).action.as_int();
    auto step = sim.step(Value(action));
    double reward = teacher.compute_reward(step.sensors, Value(action), step.reward);
    bool fell = teacher.compute_termination(step.sensors, Value(action));
    // Three things end the episode: the teacher's verdict, the simulator's own termination and its
    // truncation.
    bool done = fell || step.terminated || step.truncated;
    // Truncation is left out of the recorded flags. An episode that runs into the step limit ends
    // in a row marked neither terminated nor truncated, while a fall sets both flags. The row is
    // added before the return, so the final step is part of the book.
    if (book) add_step(*book, t, obs, action, reward, fell || step.terminated, false, step.info);
    // t counts from zero, so an episode that ends on its first step has length 1, which equals the
    // number of rows added to the book.
    if (done) return t + 1;
    sensors = step.sensors;
  }
}

// Averages episode lengths without exploration and without recording. Each call builds its
// simulator anew with the same seed, so measurements taken before and after training are
// comparable and do not disturb the simulator used for collecting.
double greedy_mean_length(Policywright& pw, int episodes) {
  balance::BalanceSim sim(Value::dict({{"seed", 1234}}));
  balance::BalanceTeacher teacher(Value::dict());
  double total = 0;
  for (int i = 0; i < episodes; ++i) total += static_cast<double>(play(pw, sim, teacher, false, nullptr));
  return total / episodes;
}

// Set-up is checked with EXPECT because the ASSERT macros return void and cannot be used in a
// function with a result. An empty dir is accepted here and matters only once a checkpoint is
// saved.
Policywright balance_policywright(const std::string& dir, Value config = small_net()) {
  Policywright pw(config, dir);
  // The sensor space is flattened here just as play() flattens each sample, so the network's input
  // width fits the observations it will be given.
  EXPECT_TRUE(pw.initialize_with_spaces(balance::BalanceSim::make_sensor_space()->flatten(), Discrete::make(2)));
  return pw;
}

}  // namespace

TEST(Policywright, StartsFromTheSharedEventPathDefaults) {
  Policywright plain;
  EXPECT_EQ(plain.ppo_config, zorvan_rl::event_path_ppo_defaults());
  // The keys are compared as an ordered list, so a setting that is moved fails this check just
  // like one that is added or removed.
  EXPECT_EQ(plain.ppo_config.as_dict().keys(),
            (std::vector<std::string>{"framework", "num_workers", "train_batch_size", "sgd_minibatch_size",
                                      "num_sgd_iter", "learning_rate", "lambda", "gamma", "clip_param",
                                      "entropy_coeff", "vf_loss_coeff", "use_critic", "use_gae", "use_kl_loss",
                                      "vf_clip_param", "fcnet_hiddens"}));
  EXPECT_EQ(plain.checkpoint_dir, "/tmp/zorvan_checkpoints");
  EXPECT_FALSE(plain.initialized());
  EXPECT_EQ(plain.action_mask_size(), std::nullopt);
  EXPECT_EQ(Policywright(Value::dict()).ppo_config, plain.ppo_config);

  // One known and one unknown key: gamma replaces a default, custom is kept as an extra entry, so
  // the 16 defaults grow to 17 settings.
  Policywright tuned(Value::dict({{"gamma", 0.9}, {"custom", 1}}));
  EXPECT_EQ(tuned.ppo_config.at("gamma").as_double(), 0.9);
  EXPECT_EQ(tuned.ppo_config.at("custom").as_int(), 1);
  EXPECT_EQ(tuned.ppo_config.size(), 17u);
  // Overriding gamma in one instance must not reach the shared defaults, which still answer 0.99.
  EXPECT_EQ(zorvan_rl::event_path_ppo_defaults().at("gamma").as_double(), 0.99);
  EXPECT_EQ(error_of([] { Policywright bad(Value::list()); }), "ppo_config must be a map or None, got list");
}

// The training pass reads its settings like the episode manager does: an
// absent or null setting falls back to its default, a real is truncated.
TEST(Policywright, SettingsFallBackOnAbsentOrNullValues) {
  // Covers a null, a real where an integer is wanted, and, with the key "absent" below, a missing
  // entry. 64.9 is cut to 64, not rounded to 65.
  const Value config = Value::dict({{"num_sgd_iter", Value()}, {"sgd_minibatch_size", 64.9}, {"gamma", Value()}});
  struct Case {
    const char* key;
    int64_t fallback, expected;
  };
  for (const Case& c : {Case{"num_sgd_iter", 10, 10}, Case{"sgd_minibatch_size", 128, 64}, Case{"absent", 7, 7}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(zorvan_rl::ppo_setting_int(config, c.key, c.fallback), c.expected);
  }
  EXPECT_DOUBLE_EQ(zorvan_rl::ppo_setting_double(config, "gamma", 0.99), 0.99);
  // The same entry read as a real keeps its fraction, so the truncation belongs to the integer
  // reader and not to the stored value.
  EXPECT_DOUBLE_EQ(zorvan_rl::ppo_setting_double(config, "sgd_minibatch_size", 1.0), 64.9);
  // Falling back is reserved for absent and null. A value of the wrong type throws and is not
  // replaced by the default 10.
  EXPECT_THROW(zorvan_rl::ppo_setting_int(Value::dict({{"num_sgd_iter", "ten"}}), "num_sgd_iter", 10),
               zorvan_core::TypeError);
}

// A set-up that fails after the spaces were read keeps the action space and
// the mask width; the algorithm and the initialised flag stay as they were.
TEST(Policywright, FailedSetUpKeepsTheSpacesItHadReadAlready) {
  LogCapture logs;
  Policywright pw(small_net());
  // The key has to be erased after construction, because the constructor would fill a missing
  // fcnet_hiddens from the defaults and the set-up would then succeed.
  pw.ppo_config.as_dict().erase("fcnet_hiddens");
  EXPECT_FALSE(pw.initialize_with_spaces(Box::make(-1, 1, {3}), Discrete::make(4)));
  EXPECT_FALSE(pw.initialized());
  EXPECT_EQ(pw.action_mask_size(), 4);
  ASSERT_NE(pw.action_space(), nullptr);
  EXPECT_EQ(pw.action_space()->to_string(), "Discrete(4)");
  EXPECT_EQ(pw.ppo_algorithm, nullptr);
  // The failure comes back as false, so the log is the place that names the missing key and the
  // exception type.
  EXPECT_NE(logs.text().find("error Failed to initialize PPO: 'fcnet_hiddens'\nTraceback: zorvan_core::KeyError: "),
            std::string::npos)
      << logs.text();

  // The same object is set up again after the failure, which shows that a failed attempt does not
  // block a later one.
  pw.ppo_config.as_dict().set("fcnet_hiddens", Value::list({8}));
  ASSERT_TRUE(pw.initialize_with_spaces(Box::make(-1, 1, {3}), TupleSpace::make({Discrete::make(2), Discrete::make(3)})));
  // A tuple's mask is the choices of its parts laid end to end, 2 + 3 = 5, and it replaces the
  // width 4 left by the failed attempt.
  EXPECT_EQ(pw.action_mask_size(), 5);
  EXPECT_EQ(pw.policy_observation_space()->to_string(),
            "Dict('observation': Box(-1.0, 1.0, (3,), float32), 'action_mask': Box(0.0, 1.0, (5,), float32))");
}

TEST(Policywright, TrainingAnswersWithAStatusMap) {
  TempDir dir;
  Policywright idle;
  // An empty episode list would also be a reason to fail, but the missing set-up is reported
  // first.
  EXPECT_EQ(idle.train(std::vector<Trailbook>{}), Value::dict({{"status", "disabled"}, {"message", "PPO not initialized"}}));

  auto pw = balance_policywright(dir.path().string());
  EXPECT_EQ(pw.train(std::vector<Trailbook>{}),
            Value::dict({{"status", "failed"}, {"message", "No valid episodes for training"}}));

  // Two books without a usable step and one with seven. The second has both halves at t = 0, yet
  // its skill half is a discovery answer without an action, so only the third counts: 1 episode, 7
  // samples.
  std::vector<Trailbook> episodes;
  episodes.emplace_back("empty");
  episodes.emplace_back("discovery-only");
  episodes.back().add_sim_data(0, Value::dict({{"sim_id", "s"}}));
  episodes.back().add_skill_data(0, Value::dict({{"result", Value::dict({{"type", "observation_space_discovery"}})}}));
  episodes.emplace_back("seven");
  for (int t = 0; t < 7; ++t)
    add_step(episodes.back(), t, NdArray::full(DType::Float32, {4}, 0.01 * t), t % 2, 1.0, t == 6, false,
             Value::dict());
  LogCapture logs;
  // The completion line is logged at debug level and would not be captured at info. The level is
  // global, so it is put back right after the call.
  zorvan_core::set_log_level(spdlog::level::debug);
  Value result = pw.train(episodes);
  zorvan_core::set_log_level(spdlog::level::info);
  EXPECT_EQ(result.at("status").as_string(), "success");
  EXPECT_EQ(result.at("episodes_trained").as_int(), 1);
  EXPECT_EQ(result.at("samples_trained").as_int(), 7);
  EXPECT_TRUE(result.at("training_info").is_dict());
  EXPECT_EQ(result.as_dict().keys(),
            (std::vector<std::string>{"status", "episodes_trained", "samples_trained", "training_info"}));
  EXPECT_NE(logs.text().find("debug PPO training completed: 7 samples from 1 episodes"), std::string::npos);
}

// Value targets from recorded episodes, through the real conversion and
// forward pass, with the value predictions then fixed at 0.5 (rewards 1,
// gamma 0.99, lambda 0.95). A row that ends its episode on success or
// termination is terminal: its target is its reward, whatever the value of
// its own (or any later) observation.
TEST(Policywright, ValueTargetsMatchTheWorkedExamples) {
  enum End { Running, Terminated, Succeeded };
  // Targets are advantage plus value. For two running rows, the last has delta 1 - 0.5 = 0.5 and
  // target 1.0. The first has delta 1 + 0.99 * 0.5 - 0.5 = 0.995, advantage 0.995 + 0.99 * 0.95 *
  // 0.5 = 1.46525 and target 1.96525. PerTrajectory restarts at each episode, so two one-row
  // episodes give 1.0 twice. EventPath sweeps across the boundary unless the row is terminal,
  // hence 1.96525 for the first.
  struct Case {
    const char* name;
    zorvan_rl::GAEMode mode;
    std::vector<std::vector<End>> episodes;  // rows of each episode
    std::vector<double> targets;
  } cases[] = {
      {"two rows of a running episode", zorvan_rl::GAEMode::PerTrajectory, {{Running, Running}}, {1.96525, 1.0}},
      {"terminated middle row", zorvan_rl::GAEMode::PerTrajectory, {{Running, Terminated, Running}},
       {1.96525, 1.0, 1.0}},
      {"two episodes, the first running: kept apart", zorvan_rl::GAEMode::PerTrajectory, {{Running}, {Running}},
       {1.0, 1.0}},
      {"two episodes, the first running: the event-path sweep", zorvan_rl::GAEMode::EventPath,
       {{Running}, {Running}}, {1.96525, 1.0}},
      {"a single row", zorvan_rl::GAEMode::PerTrajectory, {{Running}}, {1.0}},
      {"a successful last step", zorvan_rl::GAEMode::PerTrajectory, {{Running, Succeeded}}, {1.96525, 1.0}},
      {"a successful last step, event-path sweep", zorvan_rl::GAEMode::EventPath, {{Running, Succeeded}},
       {1.96525, 1.0}},
      {"success ends the episode before the next one", zorvan_rl::GAEMode::EventPath,
       {{Succeeded}, {Running, Running}}, {1.0, 1.96525, 1.0}},
  };
  // One set-up serves all cases, as nothing is trained here and the network's value predictions
  // are overwritten before they are used.
  auto pw = balance_policywright("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Trailbook> books;
    for (size_t e = 0; e < c.episodes.size(); ++e) {
      books.emplace_back("ep-" + std::to_string(e));
      for (size_t t = 0; t < c.episodes[e].size(); ++t) {
        const End end = c.episodes[e][t];
        // Far from the others, so its own value would differ if it were read.
        const double x = end == Succeeded ? 2.0 : 0.01 * static_cast<double>(t);
        add_step(books.back(), static_cast<int64_t>(t), NdArray::full(DType::Float32, {4}, x), 0, 1.0,
                 end == Terminated, end == Succeeded, Value::dict());
      }
    }
    // The pointers are collected only after all books are in place, because growing the vector
    // moves its elements and would leave earlier pointers dangling.
    std::vector<const Trailbook*> pointers;
    for (const auto& b : books) pointers.push_back(&b);
    pw.gae_mode = c.mode;
    auto joined = pw._join_episodes(pointers);
    ASSERT_EQ(joined.batch.count(), static_cast<int64_t>(c.targets.size()));
    pw._compute_forward_pass(pw._get_policy(), joined.batch);
    EXPECT_FALSE(joined.batch.has("values_bootstrapped"));
    // Must come after the forward pass, which would otherwise overwrite the constants, and before
    // _compute_gae, which reads them. With a fixed 0.5 the targets no longer depend on the random
    // initial weights.
    joined.batch.set(SampleBatch::VF_PREDS, torch::full({joined.batch.count()}, 0.5, torch::kFloat32));
    pw._compute_gae(joined.batch);
    auto targets = column(joined.batch.get(SampleBatch::VALUE_TARGETS));
    for (size_t i = 0; i < c.targets.size(); ++i) EXPECT_NEAR(targets[i], c.targets[i], 1e-5) << "row " << i;
    // The stored advantages are standardised while the targets keep the raw scale, so targets
    // cannot be recomputed as stored advantage plus value.
    auto adv = column(joined.batch.get(SampleBatch::ADVANTAGES));
    double mean = 0;
    for (double a : adv) mean += a;
    EXPECT_NEAR(mean / static_cast<double>(adv.size()), 0.0, 1e-5);  // standardised
    // A single row has no spread to divide by. Its advantage must come out as exactly 0 and not as
    // NaN.
    if (adv.size() == 1) {
      EXPECT_EQ(adv[0], 0.0);
    }
  }
}

// The settings of the training pass: the fallback is for an absent key
// only; a present null is used as given and fails the cycle naming it.
TEST(Policywright, NullTrainingSettingsAreErrorsNotDefaults) {
  // One terminated row is enough for a valid episode, so the cycle gets past the episode check and
  // reaches the settings.
  Trailbook book("ep");
  add_step(book, 0, NdArray::full(DType::Float32, {4}, 0.0), 0, 1.0, true, false, Value::dict());
  for (const char* key : {"gamma", "num_sgd_iter"}) {
    SCOPED_TRACE(key);
    auto pw = balance_policywright("");
    // The null is written after set-up so that it meets train() and not the initialisation. The
    // ppo_setting readers tested above treat the same null as absent, so swapping them in for the
    // training pass would change this outcome. Each key gets a fresh object, so the message can
    // only name the null under test.
    pw.ppo_config[key] = Value();
    Value result = pw.train(std::vector<const Trailbook*>{&book});
    EXPECT_EQ(result.at("status").as_string(), "error");
    EXPECT_NE(result.at("message").as_string().find(key), std::string::npos) << result.at("message").as_string();
  }
}

TEST(Policywright, CheckpointsHoldTheTrainedWeightsAndTheOnnxFileRunsLikeTheModule) {
  TempDir dir;
  auto pw = balance_policywright((dir.path() / "ckpts").string());
  EXPECT_EQ(Policywright().save_checkpoint(), std::nullopt);  // no algorithm: no folder

  balance::BalanceSim sim(Value::dict({{"seed", 3}}));
  balance::BalanceTeacher teacher(Value::dict());
  std::vector<Trailbook> episodes;
  // Episodes are played with exploration. The pointer to the newest book is used only during
  // play(), so later growth of the vector does no harm.
  for (int i = 0; i < 4; ++i) {
    episodes.emplace_back("ep-" + std::to_string(i));
    play(pw, sim, teacher, true, &episodes.back());
  }
  // Taken before training, so the test can later tell learned weights from initial ones.
  auto before = pw._get_policy()->get_weights();
  ASSERT_EQ(pw.train(episodes).at("status").as_string(), "success");

  auto skill = std::make_shared<Skill>("balance", "cartpole.BalanceTeacher");
  auto first = pw.save_checkpoint_and_export(skill.get());
  auto second = pw.save_checkpoint();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // two saves in one second keep both
  EXPECT_TRUE(std::regex_match(fs::path(*first).filename().string(), std::regex("policy_checkpoint_[0-9]+")));
  // Saving also records the folder in the skill, and the ONNX file inside it is named after the
  // skill.
  EXPECT_EQ(skill->get_checkpoint_uri(), *first);
  const fs::path onnx = fs::path(*first) / "balance.onnx";
  ASSERT_TRUE(fs::exists(onnx));

  // The checkpoint holds the learner's weights, not the ones from before.
  auto learned = pw.ppo_algorithm->learner_group()->get_weights().at("default_policy");
  // from_checkpoint returns a variant. std::get throws, and so fails the test, if the folder does
  // not load as a single policy.
  auto loaded = std::get<zorvan_rl::PolicyPtr>(zorvan_rl::Policy::from_checkpoint(*first));
  auto stored = loaded->get_weights();
  // The loop below pairs weights by position, so unequal sizes must stop the test before it
  // indexes past an end.
  ASSERT_EQ(stored.size(), learned.size());
  bool moved = false;
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_TRUE(torch::equal(stored[i].second, learned[i].second)) << stored[i].first;
    // One changed tensor is enough. Without this check the equality above would also pass if
    // training had left the weights untouched.
    moved = moved || !torch::equal(before[i].second, learned[i].second);
  }
  EXPECT_TRUE(moved);

  // Normal, partly forbidding and all-zero masks: reload and ONNX file agree.
  auto live = pw._get_policy();
  auto evaluator = zorvan_train::utils::OnnxEvaluator::from_file(onnx);
  const std::vector<std::vector<double>> masks = {{1, 1}, {0, 1}, {0, 0}};
  for (const auto& m : masks) {
    SCOPED_TRACE(::testing::PrintToString(m));
    auto obs = torch::tensor(std::vector<float>{0.01f, -0.2f, 0.03f, 0.4f}).unsqueeze(0);
    auto mask = torch::tensor(m).to(torch::kFloat32).unsqueeze(0);
    // Runs a policy's module directly on the same observation and mask, without gradients, and
    // returns the raw logits and not a sampled action.
    auto run = [&](const zorvan_rl::PolicyPtr& p) {
      torch::NoGradGuard no_grad;
      zorvan_rl::ForwardBatch b;
      b.obs = zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}};
      return p->model()->forward_inference(b).action_dist_inputs;
    };
    auto expected = run(live);
    // The reloaded module must match bit for bit, while the ONNX file below is given a tolerance
    // because a different evaluator does the arithmetic.
    EXPECT_TRUE(torch::equal(run(loaded), expected));
    // The exported file takes its mask as float64, unlike the float32 mask handed to the module
    // above.
    NdArray obs_in(DType::Float32, {1, 4}), mask_in(DType::Float64, {1, 2});
    for (int i = 0; i < 4; ++i) obs_in.set(i, obs[0][i].item<double>());
    for (int i = 0; i < 2; ++i) mask_in.set(i, m[i]);
    auto out = evaluator.run({{"observation", obs_in}, {"action_mask", mask_in}});
    const NdArray& logits = out.at("action_dist_inputs");
    for (int i = 0; i < 2; ++i) {
      double want = expected[0][i].item<double>();
      // A forbidden action's logit is pushed to a huge negative number. At that size an absolute
      // tolerance of 1e-4 means nothing, so both sides need only lie below -1e30.
      if (want < -1e30) {
        EXPECT_LT(logits.get(i), -1e30);
      } else {
        EXPECT_NEAR(logits.get(i), want, 1e-4);
      }
    }
  }

}

TEST(Policywright, OnnxRuntimeRunsTheExportedFileLikeTheModule) {
  const fs::path check_dir = fs::path(zorvan_test::source_dir()) / "tests" / "onnx_check";
  // Skips on machines without node or the runtime package, before anything is trained.
  if (!fs::exists("/usr/bin/node") || !fs::exists(check_dir / "node_modules" / "onnxruntime-node"))
    GTEST_SKIP() << "onnxruntime-node is not installed (scripts/install-onnxruntime.sh)";
  TempDir dir;
  auto pw = balance_policywright(dir.path().string());
  balance::BalanceSim sim(Value::dict({{"seed", 5}}));
  balance::BalanceTeacher teacher(Value::dict());
  std::vector<Trailbook> episodes;
  for (int i = 0; i < 3; ++i) {
    episodes.emplace_back("ep-" + std::to_string(i));
    play(pw, sim, teacher, true, &episodes.back());
  }
  ASSERT_EQ(pw.train(episodes).at("status").as_string(), "success");
  auto skill = std::make_shared<Skill>("balance", "cartpole.BalanceTeacher");
  auto path = pw.save_checkpoint_and_export(skill.get());
  ASSERT_TRUE(path);
  const fs::path onnx = fs::path(*path) / "balance.onnx";

  // Feeds and expectations grow together, one entry per mask, so result c in the output belongs to
  // expectation c.
  Value feeds = Value::list();
  std::vector<torch::Tensor> expectations;
  for (const auto& m : std::vector<std::vector<double>>{{1, 1}, {0, 1}, {0, 0}}) {
    auto obs = torch::tensor(std::vector<float>{0.01f, -0.2f, 0.03f, 0.4f}).unsqueeze(0);
    auto mask = torch::tensor(m).to(torch::kFloat32).unsqueeze(0);
    torch::NoGradGuard no_grad;
    zorvan_rl::ForwardBatch b;
    b.obs = zorvan_rl::TensorMap{{"observation", obs}, {"action_mask", mask}};
    expectations.push_back(pw._get_policy()->model()->forward_inference(b).action_dist_inputs);
    // The mask tensor is float32 but is labelled float64, the type the exported file takes.
    // tensor_json writes plain numbers, so the label alone decides.
    feeds.as_list().push_back(Value::dict({{"observation", tensor_json(obs, "float32")},
                                           {"action_mask", tensor_json(mask, "float64")}}));
  }
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before the child process starts to read it.
  std::ofstream(dir.file("feeds.json")) << json_dumps(feeds);
  zorvan_test::ChildOptions options;
  options.log_file = dir.path() / "node.log";
  zorvan_test::ChildProcess node({"/usr/bin/node", (check_dir / "run_model.js").string(), onnx.string(),
                                  dir.file("feeds.json"), dir.file("out.json")},
                                 options);
  // A nonzero exit has to stop the test here, since the output file read next may then be missing.
  ASSERT_EQ(node.wait(std::chrono::seconds(120)), 0);
  std::stringstream text;
  text << std::ifstream(dir.file("out.json")).rdbuf();
  const Value results = json_loads(text.str()).at("results");
  ASSERT_EQ(results.size(), expectations.size());
  for (size_t c = 0; c < expectations.size(); ++c)
    for (int i = 0; i < 2; ++i) {
      double want = expectations[c][0][i].item<double>();
      double got = results.at(c).at("action_dist_inputs").at("data").at(i).as_double();
      if (want < -1e30) {
        EXPECT_LT(got, -1e30);
      } else {
        EXPECT_NEAR(got, want, 1e-4);
      }
    }
}

TEST(Policywright, TrainsOnCompositeActionSpaces) {
  // Tuple actions travel flat; the forward pass splits them for the distribution.
  auto space = TupleSpace::make({Discrete::make(2), Discrete::make(3)});
  Policywright pw(small_net());
  ASSERT_TRUE(pw.initialize_with_spaces(Box::make(-1, 1, {2}), space));
  Trailbook book("tuple");
  for (int t = 0; t < 6; ++t) {
    book.add_sim_data(t, Value::dict({{"sim_id", "s"}}));
    // These entries sit at the top level without the "result" wrapper used by add_step(), so
    // training has to accept this shape too. The action is a flat list with one number per part,
    // and the five mask entries are two for the first part followed by three for the second.
    book.add_skill_data(t, Value::dict({{"action", Value::list({t % 2, t % 3})},
                                        {"policy_observation", Value::list({0.1 * t, -0.1 * t})},
                                        {"sensors_filtered", Value::dict({{"action_mask", Value::list({1, 1, 1, 0, 1})}})},
                                        {"teacher_reward", 1.0}}));
  }
  Value result = pw.train(std::vector<Trailbook>{book});
  ASSERT_EQ(result.at("status").as_string(), "success") << result;
  // Rows are samples and columns are parts: {1, 2} and {0, 1} split into {1, 0} for the first part
  // and {2, 1} for the second.
  auto parts = zorvan_train::utils::unflatten_action_batch(*space, torch::tensor({{1.0f, 2.0f}, {0.0f, 1.0f}}));
  ASSERT_EQ(parts.second.size(), 2u);
  EXPECT_EQ(column(parts.second[1]), (std::vector<double>{2, 1}));
  // A third column has no part to go to, so it is rejected with both the space and the batch shape
  // named and is not silently dropped.
  EXPECT_EQ(error_of([&] { zorvan_train::utils::unflatten_action_batch(*space, torch::zeros({2, 3})); }),
            "unflatten_action_batch: expected 2 action columns for Tuple(Discrete(2), Discrete(3)), got a batch of "
            "shape [2, 3]");
}

TEST(Policywright, CheckpointAndExportFailuresAreReportedAsSuch) {
  LogCapture logs;
  TempDir dir;
  auto pw = balance_policywright("");
  EXPECT_EQ(pw.save_checkpoint(), std::nullopt);
  EXPECT_NE(logs.text().find("error Failed to save checkpoint: checkpoint_dir is empty"), std::string::npos);
  // Without a skill there is neither a folder nor a file name to export to, so the call answers
  // false.
  EXPECT_FALSE(pw.export_onnx(nullptr));
  // A checkpoint location that is a file cannot take the ONNX file.
  std::ofstream(dir.file("occupied")) << "x";
  auto skill = std::make_shared<Skill>("blocked", "cartpole.BalanceTeacher");
  // The skill's checkpoint location is used as the folder for the ONNX file, so pointing it at an
  // ordinary file makes the export fail.
  skill->set_checkpoint_uri(dir.file("occupied"));
  EXPECT_FALSE(pw.export_onnx(skill.get()));
  EXPECT_NE(logs.text().find("error Failed to export ONNX for skill 'blocked': "), std::string::npos) << logs.text();
  auto good = std::make_shared<Skill>("balance", "cartpole.BalanceTeacher");
  good->set_checkpoint_uri(dir.path().string());
  // The export depends on the skill's location alone. It succeeds although this object has no
  // checkpoint directory and no checkpoint was saved.
  EXPECT_TRUE(pw.export_onnx(good.get()));
  EXPECT_TRUE(fs::exists(dir.path() / "balance.onnx"));  // on disk when success is reported
}

// Measured: greedy mean length about 10-30 before training, 500 (the step
// limit) after five or six cycles of ~4000 samples; the bar is 200.
TEST(Policywright, LearnsTheBalancePoleFromCollectedEpisodes) {
  // Seeded before the policy is built, so that the initial weights and the sampled actions draw
  // from a fixed torch random state.
  torch::manual_seed(0);
  TempDir dir;
  auto pw = balance_policywright(dir.path().string());
  const double initial = greedy_mean_length(pw, 5);
  // Guards the meaning of the final bar: a start already near 200 would let the test pass without
  // learning.
  EXPECT_LT(initial, 100.0);

  balance::BalanceSim sim(Value::dict({{"seed", 7}}));
  balance::BalanceTeacher teacher(Value::dict());
  // Keeps the best cycle and not the last, because a policy can get worse again between two
  // updates.
  double best = initial;
  int episode_counter = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    // Episodes are collected afresh in each cycle, so every update trains on data from the policy
    // it is about to change.
    std::vector<Trailbook> episodes;
    int64_t samples = 0;
    // Checked only between episodes, so the last one is played to its end. With a 500-step limit,
    // a cycle that stands at 3999 can end at 4499 samples.
    while (samples < 4000) {
      episodes.emplace_back("ep-" + std::to_string(episode_counter++));
      samples += play(pw, sim, teacher, true, &episodes.back());
    }
    Value result = pw.train(episodes);
    ASSERT_EQ(result.at("status").as_string(), "success") << result;
    // Each collected step must come back as a trained sample, so no row may be lost in the
    // conversion, the last one of an episode included.
    ASSERT_EQ(result.at("samples_trained").as_int(), samples);
    best = std::max(best, greedy_mean_length(pw, 5));
  }
  EXPECT_GE(best, 200.0) << "greedy mean episode length went from " << initial << " to " << best;
}
