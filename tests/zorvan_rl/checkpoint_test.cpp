// Policy and algorithm checkpoints: round trips and clear errors naming the file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "cartpole_env.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_rl/env_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace zorvan_rl;
using zorvan_core::Value;

// The mask has four entries to match the policy's action space below: two choices of two actions
// each, 2 + 2 = 4 logits.
zorvan_core::SpacePtr masked_obs() {
  return zorvan_core::DictSpace::make(
      {{"observation", zorvan_core::Box::make(-1, 1, {3})}, {"action_mask", zorvan_core::Box::make(0, 1, {4})}});
}

PolicyPtr make_policy() {
  SingleAgentRLModuleSpec spec;
  spec.model_config_dict = Value::dict({{"fcnet_hiddens", Value::list({16, 16})}});
  return std::make_shared<Policy>("nav", masked_obs(), zorvan_core::MultiDiscrete::make({2, 2}), spec);
}

// The mask is all ones, so no action is ruled out. Returning the distribution inputs and not the
// chosen actions keeps comparisons free of sampling.
torch::Tensor logits_of(Policy& p, const torch::Tensor& obs) {
  ForwardBatch fb;
  fb.obs = TensorMap{{"observation", obs}, {"action_mask", torch::ones({obs.size(0), 4})}};
  return p.compute_actions_from_input_dict(fb, false).action_dist_inputs;
}

// Accepts the library's own Error and nothing else: another exception type escapes and fails the
// calling test. The full path must appear in the message, so naming a different file of the same
// checkpoint is a failure too.
void expect_error_naming(const std::function<void()>& fn, const fs::path& file) {
  try {
    fn();
    FAIL() << "expected an error naming " << file;
  } catch (const zorvan_core::Error& e) {
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
  }
}

// Exports a fresh, valid checkpoint before each test, which may then damage it freely. The members
// are initialised in the order they are declared, so tmp has to stand before dir, which is built
// from its path.
struct PolicyCheckpoint : ::testing::Test {
  zorvan_test::TempDir tmp{"zorvan-rl-ckpt"};
  fs::path dir = tmp.path() / "nav";
  PolicyPtr policy = make_policy();
  void SetUp() override { policy->export_checkpoint(dir); }
};

TEST_F(PolicyCheckpoint, RoundTripGivesIdenticalLogits) {
  EXPECT_TRUE(fs::exists(dir / "checkpoint.json"));
  EXPECT_TRUE(fs::exists(dir / "weights.pt"));
  auto meta = read_json_file(dir / "checkpoint.json");
  EXPECT_EQ(meta.at("type").as_string(), "Policy");
  EXPECT_EQ(meta.at("module_class").as_string(), "PPOTorchRLModule");
  // from_checkpoint returns a variant: a policy folder gives one policy, an algorithm folder a map
  // of them. std::get throws if the other one is held.
  auto loaded = std::get<PolicyPtr>(Policy::from_checkpoint(dir));
  auto obs = torch::randn({5, 3});
  // The comparison is exact, with no tolerance, so the weights must survive the round trip
  // unchanged.
  EXPECT_TRUE(torch::equal(logits_of(*policy, obs), logits_of(*loaded, obs)));
  EXPECT_EQ(loaded->policy_id(), "nav");
  EXPECT_TRUE(*loaded->action_space() == *policy->action_space());
  // No temporary folders are left behind.
  for (auto& e : fs::directory_iterator(tmp.path())) EXPECT_EQ(e.path().filename(), "nav");
}

TEST_F(PolicyCheckpoint, TruncatedWeightsNameTheFile) {
  const auto file = dir / "weights.pt";
  const auto size = fs::file_size(file);
  fs::resize_file(file, size / 2);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
}

TEST_F(PolicyCheckpoint, CorruptedDescriptorNamesTheFile) {
  const auto file = dir / "checkpoint.json";
  // Opening the stream empties the file, and the temporary stream closes at the end of the
  // statement, so the broken text is on disk before the load. The JSON stops after a comma and
  // cannot be parsed.
  std::ofstream(file) << "{\"type\": \"Policy\", ";
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
  // A descriptor that is missing must be reported by its path just like one that is malformed.
  fs::remove(file);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, file);
}

TEST_F(PolicyCheckpoint, ShapesThatDoNotFitNameTheFile) {
  // Spaces edited to a wider observation: the stored weights no longer fit.
  auto meta = read_json_file(dir / "checkpoint.json");
  auto wider = zorvan_core::DictSpace::make(
      {{"observation", zorvan_core::Box::make(-1, 1, {5})}, {"action_mask", zorvan_core::Box::make(0, 1, {4})}});
  // The descriptor stays well formed, so reading it succeeds and the mismatch appears when weights
  // made for 3 inputs meet a network built for 5. That is why the error must name weights.pt and
  // not checkpoint.json.
  meta["observation_space"] = wider->to_value();
  write_json_file(dir / "checkpoint.json", meta);
  expect_error_naming([&] { Policy::from_checkpoint(dir); }, dir / "weights.pt");
}

TEST_F(PolicyCheckpoint, PolicyIdsMustBePlainFolderNames) {
  auto meta = read_json_file(dir / "checkpoint.json");
  // Policy ids serve as folder names below policies/, as default_policy does in the next test, so
  // an id with a parent step and a slash would lead out of that folder.
  meta["policy_id"] = "../escape";
  write_json_file(dir / "checkpoint.json", meta);
  EXPECT_THROW(Policy::from_checkpoint(dir), zorvan_core::ValueError);
}

TEST(AlgorithmCheckpoint, SaveRestoreKeepsWeightsCountersAndOptimiser) {
  register_env("test_cartpole_ckpt", [](const EnvContext&) { return std::make_shared<zorvan_rl_test::CartPoleEnv>(50); });
  // A function and not one shared object, so that each algorithm is built from a config of its own
  // with the same settings.
  auto config = [] {
    PPOConfig c;
    c.environment({.env = "test_cartpole_ckpt"})
        .env_runners({.num_env_runners = 1, .num_envs_per_env_runner = 2})
        .training({.train_batch_size = 200,
                   .model = Value::dict({{"fcnet_hiddens", Value::list({16})}}),
                   .sgd_minibatch_size = 50,
                   .num_sgd_iter = 2})
        .experimental({._enable_new_api_stack = true})
        .debugging({.seed = 3});
    return c;
  };
  zorvan_test::TempDir tmp{"zorvan-rl-algo"};
  auto a = config().build();
  a->train();
  auto saved = a->save(tmp.path() / "ckpt");
  EXPECT_EQ(saved.checkpoint.path, tmp.path() / "ckpt");
  EXPECT_TRUE(fs::exists(tmp.path() / "ckpt" / "policies" / "default_policy" / "optimizer.pt"));
  auto meta = read_json_file(tmp.path() / "ckpt" / "checkpoint.json");
  EXPECT_EQ(meta.at("type").as_string(), "Algorithm");
  EXPECT_EQ(meta.at("iteration").as_int(), 1);

  auto b = config().build();
  // The second algorithm has not trained, so its iteration of 1 and its step counter can only come
  // from the checkpoint.
  b->restore(tmp.path() / "ckpt");
  EXPECT_EQ(b->iteration(), 1);
  EXPECT_EQ(b->_counters().at(NUM_ENV_STEPS_SAMPLED), a->_counters().at(NUM_ENV_STEPS_SAMPLED));
  auto obs = torch::randn({4, 4});
  ForwardBatch fa, fb;
  fa.obs = obs;
  fb.obs = obs;
  // Both algorithms start from seed 3, but the first has trained since, so equal outputs depend on
  // the restored weights and not on equal starting values.
  EXPECT_TRUE(torch::equal(a->get_policy()->compute_actions_from_input_dict(fa, false).action_dist_inputs,
                           b->get_policy()->compute_actions_from_input_dict(fb, false).action_dist_inputs));
  // Runner threads got the restored weights as well.
  auto remote = b->workers().foreach_worker([](EnvRunner& r) { return r.get_weights(); }, false);
  // One runner is configured, so one set of weights is expected. ASSERT ends the test on a
  // mismatch, before remote[0] is read.
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_TRUE(torch::equal(remote[0]["default_policy"].front().second,
                           a->get_weights()["default_policy"].front().second));

  // The algorithm folder also loads as an ordered map of policies.
  auto map = std::get<PolicyMap>(Policy::from_checkpoint(tmp.path() / "ckpt"));
  EXPECT_EQ(map.keys(), std::vector<std::string>{"default_policy"});

  // Saving again replaces the checkpoint in place.
  a->train();
  a->save(tmp.path() / "ckpt");
  EXPECT_EQ(read_json_file(tmp.path() / "ckpt" / "checkpoint.json").at("iteration").as_int(), 2);

  // A checkpoint of another network layout is refused, naming the file.
  PPOConfig other = config();
  // Only the hidden layer differs, 8 units against the stored 16, so the descriptor can be read
  // and the refusal has to name the weights file.
  other.training({.model = Value::dict({{"fcnet_hiddens", Value::list({8})}})});
  auto c = other.build();
  expect_error_naming([&] { c->restore(tmp.path() / "ckpt"); },
                      tmp.path() / "ckpt" / "policies" / "default_policy" / "weights.pt");
  a->stop();
  b->stop();
  c->stop();
  // After stop the policies remain: a late export still saves.
  ASSERT_NE(a->get_policy(), nullptr);
  // Stopping ends training but not saving: the export works from the policies that remain, while
  // another train() is refused.
  a->save(tmp.path() / "after_stop");
  EXPECT_TRUE(fs::exists(tmp.path() / "after_stop" / "policies" / "default_policy" / "weights.pt"));
  EXPECT_THROW(a->train(), zorvan_core::ValueError);
}

// The cycle count a run continues from is read strictly: a damaged value is
// an error naming the file, never a silent restart of the count.
TEST(AlgorithmCheckpoint, ADamagedCycleCountIsAnErrorNamingTheFile) {
  zorvan_test::TempDir tmp{"zorvan-rl-iteration"};
  struct Case {
    const char* what;
    // Pasted into the JSON text as it stands, so a case can hold a wrong type, leave out a field
    // or add one.
    std::string fields;  // after "type" and "format_version"
    const char* named;   // in the error
  } cases[] = {
      {"a text", R"("iteration": "abc")", "\"iteration\""},
      {"negative", R"("iteration": -1)", "\"iteration\""},
      {"a fraction", R"("iteration": 1.5)", "\"iteration\""},
      {"a flag", R"("iteration": true)", "\"iteration\""},
      {"missing", R"("counters": {})", "\"iteration\""},
      {"counters no object", R"("iteration": 3, "counters": [1])", "\"counters\""},
      {"a counter that is text", R"("iteration": 3, "counters": {"num_env_steps_sampled": "many"})",
       "num_env_steps_sampled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp.path() / "ckpt";
    fs::create_directories(dir);
    // The same file is rewritten for each case, and the stream closes at the end of the statement,
    // so the reader below sees the complete text.
    std::ofstream(dir / CHECKPOINT_JSON, std::ios::trunc)
        << R"({"type": "Algorithm", "format_version": 1, "policy_ids": [], )" << c.fields << "}";
    try {
      read_checkpoint_json(dir, "Algorithm");
      // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL would
      // leave the test here.
      ADD_FAILURE() << "accepted";
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / CHECKPOINT_JSON).string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
  // Zero is the lowest valid value for both the count and a counter. Accepting it shows that the
  // limit lies between -1 and 0.
  std::ofstream(tmp.path() / "ckpt" / CHECKPOINT_JSON, std::ios::trunc)
      << R"({"type": "Algorithm", "format_version": 1, "iteration": 0, "counters": {"num_env_steps_sampled": 0}})";
  EXPECT_NO_THROW(read_checkpoint_json(tmp.path() / "ckpt", "Algorithm"));
}

// --- writing: what may be replaced, and a write that a kill interrupted ----------

std::string text_of(const fs::path& p) {
  // A file that cannot be opened gives an empty string, so a search for a tag in it fails as it
  // should.
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A set makes the comparison independent of the order in which the directory is listed. Names that
// begin with a dot are included, so leftover temporary folders show up.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The tag has no part in the format these tests rely on; it lets them tell which of two
// checkpoints ended up in a folder.
void write_checkpoint(const fs::path& dir, const std::string& tag) {
  fs::create_directories(dir);
  std::ofstream(dir / CHECKPOINT_JSON) << "{\"type\": \"Policy\", \"format_version\": 1, \"tag\": \"" << tag
                                       << "\"}";
}

// The pid of a process that has ended.
pid_t dead_pid() {
  const pid_t pid = fork();
  // _exit skips the exit handlers and the flushing of stdio buffers inherited from the test
  // process, which could otherwise print its output twice.
  if (pid == 0) _exit(0);
  int status = 0;
  // The parent must collect the child: until then the ended process keeps its entry and its pid
  // still looks taken.
  waitpid(pid, &status, 0);
  return pid;
}

TEST(CheckpointWrite, NeverReplacesAFolderThatIsNotACheckpoint) {
  zorvan_test::TempDir tmp{"zorvan-rl-swap"};
  const fs::path dir = tmp.path() / "skill";
  fs::create_directories(dir);
  std::ofstream(dir / "thesis.txt") << "years of work";
  // The callback receives the temporary folder, not the target, and writes a descriptor there. The
  // refusal below is therefore due to what stands at the target and not to an incomplete new
  // checkpoint.
  auto fill = [](const fs::path& t) { std::ofstream(t / CHECKPOINT_JSON) << "{}"; };
  EXPECT_THROW(write_dir_atomically(dir, fill), zorvan_core::IOError);
  EXPECT_EQ(text_of(dir / "thesis.txt"), "years of work");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"thesis.txt"});
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"skill"}) << "no temporary folder is left";

  // A plain file in the way is refused as well; an empty folder is fine.
  std::ofstream(tmp.path() / "file") << "x";
  EXPECT_THROW(write_dir_atomically(tmp.path() / "file", fill), zorvan_core::IOError);
  fs::create_directories(tmp.path() / "empty");
  write_dir_atomically(tmp.path() / "empty", fill);
  EXPECT_TRUE(fs::exists(tmp.path() / "empty" / CHECKPOINT_JSON));

  // One of our checkpoints is replaced, and nothing is left beside it.
  write_checkpoint(tmp.path() / "ours", "old");
  write_dir_atomically(tmp.path() / "ours", [](const fs::path& t) { write_checkpoint(t, "new"); });
  EXPECT_NE(text_of(tmp.path() / "ours" / CHECKPOINT_JSON).find("new"), std::string::npos);
  // The temporary folders are made beside the target, so listing the parent after all the writes,
  // refused and completed, shows that none remains.
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"empty", "file", "ours", "skill"}));
}

TEST(CheckpointWrite, AWriteThatFailsLeavesTheOldCheckpointAndNamesTheFolder) {
  zorvan_test::TempDir tmp{"zorvan-rl-swap"};
  const fs::path dir = tmp.path() / "skill";
  write_checkpoint(dir, "old");
  try {
    // The callback fails with a standard filesystem error whose path lies in the temporary folder.
    // It has to come out as the library's IOError, naming the target folder and keeping the
    // system's reason.
    write_dir_atomically(dir, [](const fs::path& t) {
      throw std::filesystem::filesystem_error("write", t / "weights.pt",
                                              std::make_error_code(std::errc::no_space_on_device));
    });
    FAIL() << "no error";
  } catch (const zorvan_core::IOError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(dir.string()), std::string::npos) << what;
    EXPECT_NE(what.find("No space left on device"), std::string::npos) << what;
  }
  EXPECT_NE(text_of(dir / CHECKPOINT_JSON).find("old"), std::string::npos);
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"skill"});
}

// The folders a kill leaves at each stage of a write, and what the next
// start makes of them: always one complete checkpoint, nothing beside it.
TEST(CheckpointWrite, RecoversFromAKillAtEveryStageOfTheSwap) {
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    const char* stage;
    bool target, tmp, old;    // what the kill left
    const char* expect_tag;  // the checkpoint found afterwards
  } cases[] = {
      {"while filling the temporary folder", true, true, false, "old"},
      {"after moving the old checkpoint aside", false, true, true, "old"},
      {"after moving the new one in", true, false, true, "new"},
      {"nothing interrupted", true, false, false, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    zorvan_test::TempDir tmp{"zorvan-rl-recover"};
    const fs::path dir = tmp.path() / "skill";
    // Both names carry the target's name, the role of the folder and the pid of the writer. The
    // pid is what lets recovery tell an abandoned write from one still going on.
    const fs::path tmp_dir = tmp.path() / (".skill.tmp-" + dead + "-0-ab");
    const fs::path old_dir = tmp.path() / (".skill.old-" + dead + "-1-cd");
    // When a target stands next to a moved-aside folder the swap had already happened, so the
    // target is the new checkpoint; in the other cases it is the old one.
    if (c.target) write_checkpoint(dir, c.old ? "new" : "old");
    if (c.tmp) {
      fs::create_directories(tmp_dir);
      // Weights without a descriptor are no complete checkpoint. In the second case the target is
      // gone and this folder stands beside the old checkpoint, so recovery must put the old one
      // back and delete this one.
      std::ofstream(tmp_dir / "weights.pt") << "half";
    }
    if (c.old) write_checkpoint(old_dir, "old");
    recover_interrupted_write(dir);
    EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"skill"});
    EXPECT_NE(text_of(dir / CHECKPOINT_JSON).find(c.expect_tag), std::string::npos);
  }

  // A write in progress in a live process is left alone.
  zorvan_test::TempDir tmp{"zorvan-rl-recover"};
  // The pid is that of the running test, so the writer counts as alive, and the folder must stay
  // even though there is no target next to it.
  const fs::path live = tmp.path() / (".skill.tmp-" + std::to_string(getpid()) + "-0-ab");
  fs::create_directories(live);
  recover_interrupted_write(tmp.path() / "skill");
  EXPECT_TRUE(fs::exists(live));
}

}  // namespace
