/*
 * Runs skills against in-process simulators and checks what evaluation makes of the episodes: step
 * records, benchmark statistics, video frames and output files. The fixture's start() creates the
 * trainer config and the network manager that the episodes draw simulators from, so it comes
 * before any episode. Single episodes run in validation mode from a context, while benchmark and
 * postprocess take the agent and manager directly and run after save_policy has written a
 * checkpoint. Episode tests end by asking the manager whether every simulator came back. The
 * frame, file name and statistics tests need no simulator.
 */
#include "zorvan_train/evaluation/evaluate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>

#include "../trainer/training_agents.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_train/env/worldwarden.h"
#include "zorvan_train/trainer/knackdrill.h"

namespace {

namespace fs = std::filesystem;
namespace ev = zorvan_train::evaluation;
using h12_test::inproc_config;
using h12_test::tiny_agent;
using zorvan_core::Dict;
using zorvan_core::Value;
using zorvan_core::network::NetworkMgr;
using zorvan_core::network::SimStatus;
using Handle = zorvan_train::actor::NetworkMgrActor::Handle;

// Holds what the tests share: the config, the manager handle and a temporary directory for
// checkpoints and outputs. A test that only needs the captured log can leave start() out.
class EvaluateTest : public h11_test::CaptureTest {
 protected:
  // env_init ends up under env.init in the config, which is how a test presets a render mode. A
  // second call overwrites the handle, so the earlier manager has to be stopped first, as the
  // selector test does.
  void start(const std::string& sim, Value env_init = Value::dict()) {
    Value config = inproc_config(sim);
    config["env"] = Value::dict({{"init", env_init}});
    trainer_config = zorvan_core::TrainerConfig::from_value(config);
    handle = zorvan_train::actor::NetworkMgrActor::create_actor(trainer_config);
  }
  void TearDown() override {
    // The handle is not valid in a test that never called start(). Waiting on get() lets the
    // manager finish stopping before the base class tears down.
    if (handle.valid()) handle.call(&NetworkMgr::stop_all).get();
    CaptureTest::TearDown();
  }
  // Takes the skill from the same agent that goes into the context, so what the episode sets on
  // the node can be read back through the agent.
  zorvan_core::KnackmillContext context(const zorvan_core::AgentPtr& agent, const std::string& skill) const {
    zorvan_core::KnackmillContext c;
    c.agent = agent;
    c.skill = agent->get_node_by_name(skill);
    c.network_mgr = handle;
    // The tests that use this context save no policy first, so the episode has to run in
    // validation mode.
    c.is_validating = true;
    return c;
  }
  // Writes an (untrained) checkpoint of the skill, so inference can load it.
  void save_policy(const zorvan_core::AgentPtr& agent, const std::string& skill) {
    // Constructing the Worldwarden registers the environment creator under its name. It therefore
    // comes before the trainer, and as a local declared earlier it also outlives it.
    zorvan_train::env::Worldwarden warden("evaluate-test", handle);
    auto node = agent->get_node_by_name(skill);
    // The location is set before the export and stays on the agent's node. Later calls must be
    // given this same agent to find the checkpoint.
    node->set_checkpoint_uri((dir.path() / "ckpt" / skill).string());
    zorvan_train::trainer::Knackdrill trainer(agent, node, trainer_config);
    // No training step runs between init and export, so the policy keeps its initial weights. The
    // algorithm is stopped only after the export has used it.
    trainer.algo = trainer.init();
    trainer.export_();
    trainer.algo->stop();
  }
  // Every simulator the manager handed out has been given back.
  bool all_released() const {
    // Allocated counts as held just like connected, so a simulator whose client never connected is
    // found too. An empty list gives true.
    for (const auto& s : handle.call(&NetworkMgr::sims).get())
      if (s.status == SimStatus::SIM_ALLOCATED || s.status == SimStatus::SIM_CLIENT_CONNECTED) return false;
    return true;
  }
  // Tests pass the address of this config's target into episodes, so it has to stay alive and
  // unmoved while one runs.
  zorvan_core::TrainerConfig trainer_config;
  Handle handle;
  zorvan_test::TempDir dir{"evaluate"};
};

TEST_F(EvaluateTest, AnEpisodeEndsAtTerminationOrTheStepLimitAndGivesItsSimulatorBack) {
  start("balance");
  auto agent = tiny_agent("balance/balance_agent.json");
  // A limit of 0 must give no steps and a limit of 3 exactly three. With 500 the pole has to fall
  // first, so that row ends by termination.
  struct Case {
    int64_t limit;
    bool bounded;  // the limit ends the episode before the pole falls
  } cases[] = {{0, true}, {3, true}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    zorvan_core::BenchmarkConfig bench;
    bench.num_steps_per_episode = c.limit;
    const auto dataset = ev::inference_episode_benchmark(context(agent, "balance"), bench, std::nullopt,
                                                         &trainer_config.target);
    // The dataset is a variant. std::get throws if it holds the coordinated records instead, so
    // this line also checks the kind.
    const auto& steps = std::get<std::vector<zorvan_train::config::TeacherStepData>>(dataset);
    if (c.bounded) {
      EXPECT_EQ(steps.size(), static_cast<size_t>(c.limit));
    } else {
      ASSERT_FALSE(steps.empty());
      EXPECT_LT(steps.size(), 500u) << "random pushes let the pole fall";
    }
    for (const auto& s : steps) {
      // An ASSERT is needed because the state is dereferenced on the next line. The values are
      // optional, and this tests that they are present, not that a reward or flag is nonzero.
      ASSERT_TRUE(s.state && s.action && s.teacher_reward && s.teacher_success && s.teacher_terminal);
      EXPECT_EQ(s.state->keys(), (std::vector<std::string>{"x", "x_dot", "theta", "theta_dot"}));
      // A missing value and a stored null both count as no selector action.
      EXPECT_FALSE(s.top_selector_action.has_value() && !s.top_selector_action->is_null());
    }
    EXPECT_TRUE(all_released()) << "the episode's simulator is handed back";
  }
}

TEST_F(EvaluateTest, SelectorsAndCoordinatedKindsGetTheirOwnRecords) {
  start("balance");
  auto selector_agent = tiny_agent("selector/selector_agent.json");
  zorvan_core::BenchmarkConfig bench;
  bench.num_steps_per_episode = 4;
  const auto picked = ev::inference_episode_benchmark(context(selector_agent, "center"), bench, std::nullopt,
                                                      &trainer_config.target);
  const auto& steps = std::get<std::vector<zorvan_train::config::TeacherStepData>>(picked);
  ASSERT_FALSE(steps.empty());
  // Read after the episode, from the agent's own node. Two children give Discrete(2), which is why
  // the recorded choices below may only be 0 or 1.
  EXPECT_EQ(*selector_agent->get_node_by_name("center")->get_action_space(), zorvan_core::Discrete(2))
      << "a selector acts over its children";
  for (const auto& s : steps) {
    ASSERT_TRUE(s.top_selector_action.has_value());
    const int64_t child = s.top_selector_action->as_int();
    EXPECT_TRUE(child == 0 || child == 1);
  }
  // The first manager is stopped and its actor killed before start() replaces the handle. TearDown
  // sees only the newer handle and could not stop the first one.
  handle.call(&NetworkMgr::stop_all).get();
  zorvan_cluster::ActorSystem::instance().kill(handle);

  start("multiagent");
  auto population = tiny_agent("multiagent/multiagent_population_agent.json");
  // Passed by pointer and changed by the call: it goes in with one entry and comes out with the
  // population's amount, cart = 3, added. The existing entry must survive.
  Dict env_init{{"other", "kept"}};
  const auto joint = ev::inference_episode_benchmark(context(population, "swarm"), bench, std::nullopt,
                                                     &trainer_config.target, &env_init);
  // A coordinated skill fills the other alternative of the variant, with the state keyed by
  // member.
  const auto& joint_steps = std::get<std::vector<zorvan_train::config::CoordinatedTeacherStepData>>(joint);
  ASSERT_FALSE(joint_steps.empty());
  EXPECT_EQ(Value(env_init), Value::dict({{"other", "kept"}, {"cart", 3}})) << "the caller's map holds the amounts";
  std::vector<std::string> members;
  // The amount of 3 becomes three numbered members, cart-1 to cart-3. Collecting them in a vector
  // checks their order too.
  for (const auto& [name, sensors] : *joint_steps[0].state) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"cart-1", "cart-2", "cart-3"}));
  EXPECT_TRUE(all_released());
}

TEST_F(EvaluateTest, AnEpisodeNeedsItsTargetAndNetworkManager) {
  start("balance");
  auto agent = tiny_agent("balance/balance_agent.json");
  // Only the target is missing here and only the manager in the second call, so each check has to
  // raise the error by itself.
  EXPECT_THROW(ev::inference_episode_benchmark(context(agent, "balance"), {}, std::nullopt, nullptr),
               zorvan_core::ValueError);
  auto no_manager = context(agent, "balance");
  no_manager.network_mgr.reset();
  EXPECT_THROW(ev::inference_episode_benchmark(no_manager, {}, std::nullopt, &trainer_config.target),
               zorvan_core::ValueError);
}

TEST_F(EvaluateTest, BenchmarkFileLayoutAndStatistics) {
  start("masked");
  auto agent = tiny_agent("masked/masked_agent.json");
  // A copy taken before the benchmark, to compare with the skill's scenarios afterwards.
  const auto scenarios_before = agent->get_top_skill()->get_scenarios();
  zorvan_core::BenchmarkConfig bench;
  bench.num_episodes_per_scenario = 2;
  bench.num_steps_per_episode = 3;
  save_policy(agent, "walk");
  const Value result = ev::benchmark(agent, handle, bench, &trainer_config.target);
  ASSERT_EQ(result.as_dict().keys(), std::vector<std::string>{"walk"});
  const Value& per_scenario = result.at("walk");
  ASSERT_EQ(per_scenario.as_dict().keys(), (std::vector<std::string>{"scenario-0", "scenario-1", "scenario-2"}));
  const Value& first = per_scenario.at("scenario-0");
  // The key order is part of the layout: the scenario first, then one entry per episode, then the
  // aggregate.
  EXPECT_EQ(first.as_dict().keys(), (std::vector<std::string>{"scenario_data", "episode-0", "episode-1", "aggregate"}));
  EXPECT_EQ(first.at("scenario_data"), scenarios_before[0].to_json());
  EXPECT_EQ(agent->get_top_skill()->get_scenarios(), scenarios_before) << "the skill's curriculum is untouched";
  const Value& aggregate = first.at("aggregate");
  EXPECT_EQ(aggregate.as_dict().keys(), (std::vector<std::string>{"mean", "medians", "std_dev", "max", "min"}));
  // Each statistic covers every step of both episodes.
  const std::string key = aggregate.at("mean").as_dict().keys().at(0);
  // The statistics are recomputed from the raw steps for one state key, independently of the code
  // under test.
  std::vector<double> values;
  for (const char* episode : {"episode-0", "episode-1"}) {
    const Value& steps = first.at(episode);
    // At most three, because an episode may end before its step limit.
    EXPECT_LE(steps.size(), 3u);
    for (const Value& step : steps.items()) {
      EXPECT_EQ(step.as_dict().keys(),
                (std::vector<std::string>{"state", "action", "top_selector_action", "teacher_reward",
                                          "coordinated_reward", "teacher_success", "teacher_terminal"}));
      const Value& v = step.at("state").at(key);
      // A sensor may be a single number or a list. List elements are counted one by one, so the
      // aggregate covers the flattened values and not one value per step.
      if (v.is_number()) values.push_back(v.as_double());
      else
        for (const Value& x : v.items()) values.push_back(x.as_double());
    }
  }
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  // The squares are divided by the number of values, not by one less. For 1 and 3 the mean is 2,
  // the squares sum to 2, and the deviation is 1; dividing by n - 1 would give about 1.41.
  double sq = 0;
  for (double x : values) sq += (x - mean) * (x - mean);
  // Mean and deviation get a tolerance because rounding depends on how the sum is formed. Maximum
  // and minimum are elements of the data, so they must match exactly.
  EXPECT_NEAR(aggregate.at("mean").at(key).as_double(), mean, 1e-9);
  EXPECT_NEAR(aggregate.at("std_dev").at(key).as_double(), std::sqrt(sq / static_cast<double>(values.size())), 1e-9);
  EXPECT_EQ(aggregate.at("max").at(key).as_double(), *std::max_element(values.begin(), values.end()));
  EXPECT_EQ(aggregate.at("min").at(key).as_double(), *std::min_element(values.begin(), values.end()));
  EXPECT_TRUE(all_released()) << "six episodes, no simulator kept";
}

TEST_F(EvaluateTest, PostprocessWritesTheVideoAndTheBenchmarkFile) {
  start("balance", Value::dict({{"render_mode", "rgb_array"}}));
  auto agent = tiny_agent("balance/balance_agent.json");
  save_policy(agent, "balance");
  zorvan_core::PostProcessingConfig post;
  // Record and benchmark are optional settings. With both filled in, one postprocess call has to
  // produce both files.
  post.record = zorvan_core::RecordConfig{};
  post.record->avi_file_name = "episode.avi";
  post.record->max_frames = 5;
  post.benchmark = zorvan_core::BenchmarkConfig{};
  post.benchmark->file_name = "bench.json";
  post.benchmark->num_steps_per_episode = 4;
  // Neither folder exists yet, so postprocess has to create the nested path.
  const fs::path out = dir.path() / "a" / "b";
  ev::postprocess(agent, handle, post, trainer_config.target, out);
  EXPECT_TRUE(log->contains("Postprocessing the agent..."));
  EXPECT_TRUE(log->contains("Postprocessing done"));
  EXPECT_TRUE(log->contains("Writing benchmark.json to " + (out / "bench.json").string()));
  ASSERT_TRUE(fs::exists(out / "bench.json"));
  std::ifstream in(out / "bench.json");
  // Stream buffer iterators keep whitespace, which the check for a single line depends on.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  EXPECT_EQ(zorvan_core::json_loads(text).as_dict().keys(), std::vector<std::string>{"balance"});
  EXPECT_TRUE(fs::exists(out / "episode.avi"));
  EXPECT_GT(fs::file_size(out / "episode.avi"), 0u);
  EXPECT_TRUE(log->contains("- Frame Height: 120"));
  EXPECT_TRUE(all_released());
}

TEST_F(EvaluateTest, PostprocessKeepsItsFilesInTheOutputDirectoryAndGoesOnAfterAFailure) {
  start("balance", Value::dict({{"render_mode", "rgb_array"}}));
  auto agent = tiny_agent("balance/balance_agent.json");
  save_policy(agent, "balance");
  zorvan_core::PostProcessingConfig post;
  post.record = zorvan_core::RecordConfig{};
  post.record->max_frames = 3;
  // Resolves to a file beside the output directory, which is where the check at the end looks for
  // it.
  post.record->avi_file_name = "../escape.avi";
  post.benchmark = zorvan_core::BenchmarkConfig{};
  // Names are joined as text, so the leading separator doesn't help: out//../h12-escape.json still
  // climbs to the parent directory.
  post.benchmark->file_name = "/../h12-escape.json";
  post.benchmark->num_steps_per_episode = 2;
  const fs::path out = dir.path() / "out";
  // The traces go to standard error while the error lines go to the log, so each is captured
  // separately.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(ev::postprocess(agent, handle, post, trainer_config.target, out));
  // Ends the capture before the checks. Below, a first and a last "Traceback" at different
  // positions prove at least two traces; with none or only one, both searches would return the
  // same position.
  const std::string traces = testing::internal::GetCapturedStderr();
  // Both errors must appear from one call, which shows that a failed recording does not keep the
  // benchmark from being tried.
  EXPECT_EQ(log->count("Error during recording"), 1u);
  EXPECT_EQ(log->count("Error during benchmarking"), 1u);
  // Each failure's trace follows its error lines, naming the error.
  EXPECT_NE(traces.find("Traceback"), traces.rfind("Traceback")) << traces;
  EXPECT_NE(traces.find("ValueError: post_processing.record.avi_file_name"), std::string::npos) << traces;
  EXPECT_TRUE(log->contains("Postprocessing done"));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.avi"));
  EXPECT_FALSE(fs::exists(dir.path() / "h12-escape.json"));

  // Without a network manager both outputs fail inside and are logged.
  EXPECT_NO_THROW(ev::postprocess(agent, std::nullopt, post, trainer_config.target, out));
  // The log keeps growing within a test, so 2 means one failure from each call.
  EXPECT_EQ(log->count("Error during benchmarking"), 2u);
}

// An interrupt during an episode is no failure of the output: it leaves
// post-processing at once, unlogged, and the episode's simulator goes back.
TEST_F(EvaluateTest, PostprocessLetsAnInterruptDuringAnEpisodePass) {
  start("balance", Value::dict({{"render_mode", "rgb_array"}}));
  auto agent = tiny_agent("balance/balance_agent.json");
  save_policy(agent, "balance");
  struct Case {
    const char* what;
    bool record;
  } cases[] = {{"recording", true}, {"benchmarking", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only one output is set per row, so the interrupt is sure to hit the one named in the trace.
    zorvan_core::PostProcessingConfig post;
    if (c.record) {
      post.record = zorvan_core::RecordConfig{};
      post.record->avi_file_name = "episode.avi";
    } else {
      post.benchmark = zorvan_core::BenchmarkConfig{};
    }
    // Counted beforehand because the log carries over between rows. An unchanged count afterwards
    // shows that post-processing was left before its closing message.
    const size_t done = log->count("Postprocessing done");
    // Raised before the call, so the interrupt is already pending when the episode begins.
    zorvan_core::sim::interrupt_calls();
    EXPECT_THROW(ev::postprocess(agent, handle, post, trainer_config.target, dir.path() / "interrupted"),
                 ev::EpisodeInterrupted);
    // EXPECT_THROW goes on after a failed check, so this line is reached in that case as well.
    // Without it the interrupt would stay pending for the next row.
    zorvan_core::sim::clear_call_interrupt();
    EXPECT_EQ(log->count("Error during recording"), 0u);
    EXPECT_EQ(log->count("Error during benchmarking"), 0u);
    EXPECT_EQ(log->count("Postprocessing done"), done);
    EXPECT_TRUE(all_released());
  }
}

TEST(EvaluateFrames, TextAndImageRenders) {
  const auto text = ev::create_frame_from_obs(std::string("first\nsecond"));
  // An ASSERT, because row_lit computes raw offsets that are valid only for this shape.
  ASSERT_EQ(text.shape(), (zorvan_core::Shape{480, 640, 3}));
  // Tells whether any byte in a pixel row is nonzero. A row is 640 * 3 = 1920 bytes, so row 47
  // starts at byte 90240.
  auto row_lit = [&](int row) {
    const uint8_t* d = text.data<uint8_t>() + static_cast<size_t>(row) * 640 * 3;
    return std::any_of(d, d + 640 * 3, [](uint8_t v) { return v != 0; });
  };
  // Rows 47 and 67 lie three above their baselines, where letters have ink. The line break
  // therefore has to move the text down by 20 rows instead of being drawn on the same line.
  EXPECT_TRUE(row_lit(47)) << "the first line sits on the baseline y = 50";
  EXPECT_TRUE(row_lit(67)) << "the second on y = 70";
  EXPECT_FALSE(row_lit(200));
  // Empty text still gives a frame, and it is entirely black.
  const auto blank = ev::create_frame_from_obs(std::string(""));
  EXPECT_TRUE(std::all_of(blank.data<uint8_t>(), blank.data<uint8_t>() + blank.size(), [](uint8_t v) { return v == 0; }));

  zorvan_core::NdArray rgb(zorvan_core::DType::UInt8, {2, 2, 3});
  // Sets bytes 0, 3, 6 and 9, the first channel of each of the four pixels.
  for (int i = 0; i < 4; ++i) rgb.data<uint8_t>()[i * 3] = 200;  // red
  const auto bgr = ev::create_frame_from_obs(rgb);
  EXPECT_EQ(bgr.data<uint8_t>()[2], 200) << "red moves to the third channel";
  EXPECT_EQ(bgr.data<uint8_t>()[0], 0);
  EXPECT_EQ(rgb.data<uint8_t>()[0], 200) << "the render itself is left alone";
  // A one-dimensional array has no height, width and channels, so it is refused.
  EXPECT_THROW(ev::create_frame_from_obs(zorvan_core::NdArray(zorvan_core::DType::UInt8, {4})), zorvan_core::ValueError);
}

// A separator names a file in a sub-folder of the output directory, a
// leading one too (joined as text); only a name that leaves it through ".."
// or names no file is refused.
TEST(EvaluateFiles, FileNamesStayInsideTheOutputDirectory) {
  // Names are judged by where they lead, not by containing "..": a/../../x steps into a, back out
  // and then above the directory, while a/../b.json below stays inside. The empty name, "/" and
  // "videos/" name no file.
  for (const char* bad : {"", ".", "..", "../x", "a/../../x", "/../x", "//..", "/", "videos/"})
    EXPECT_THROW(ev::output_file_path("/out", bad, "post_processing.benchmark.file_name"), zorvan_core::ValueError)
        << bad;
  // The third argument is the setting's name and serves the error text, so a user can see which
  // setting to change.
  EXPECT_NE(zorvan_test::error_of([] { ev::output_file_path("/out", "../x", "post_processing.record.avi_file_name"); })
                .find("post_processing.record.avi_file_name"),
            std::string::npos)
      << "the error names the setting";
  EXPECT_EQ(ev::output_file_path("/out", "bench.json", "x"), fs::path("/out/bench.json"));
  EXPECT_EQ(ev::output_file_path("/out", "videos/run.avi", "x"), fs::path("/out/videos/run.avi"));
  // The path comes back as written; the ".." part is checked but not folded away.
  EXPECT_EQ(ev::output_file_path("/out", "a/../b.json", "x"), fs::path("/out/a/../b.json"));
  // Compared as strings because path equality ignores repeated separators. The double slash shows
  // that the name was appended as text; the path operator / would have returned /abs.avi.
  EXPECT_EQ(ev::output_file_path("/out", "/abs.avi", "x").string(), "/out//abs.avi");
  // The directory's own slash, the joining one and the name's leading one make three. The result
  // still lies below /out.
  EXPECT_EQ(ev::output_file_path("/out/", "/etc/passwd", "x").string(), "/out///etc/passwd");
}

// The statistics in their order: a key whose values are empty lists
// has a NaN mean, median and standard deviation; its minimum fails, which
// is logged, and nothing after it is stored.
TEST_F(EvaluateTest, StatisticsOfEmptyListsAreNanUpToTheFirstThatFails) {
  // Maps each key to its list of per-step values, the input that the aggregate is built from.
  Dict collected;
  collected.set("empty", Value::list({Value::list(), Value::list()}));
  // The lists are flattened to 1, 3, 5, 7: the mean is 16 / 4 = 4, the median lies halfway between
  // 3 and 5, and the extremes are 1 and 7.
  collected.set("pair", Value::list({Value::list({1.0, 3.0}), Value::list({5.0, 7.0})}));
  // Text has no mean, so this key fails at the first statistic and must not stop the other keys
  // from being computed.
  collected.set("text", Value::list({"a"}));
  const Value aggregate = ev::_aggregate(collected);
  for (const char* stat : {"mean", "medians", "std_dev"}) {
    SCOPED_TRACE(stat);
    ASSERT_TRUE(aggregate.at(stat).contains("empty"));
    EXPECT_TRUE(std::isnan(aggregate.at(stat).at("empty").as_double()));
  }
  EXPECT_FALSE(aggregate.at("min").contains("empty"));
  EXPECT_FALSE(aggregate.at("max").contains("empty"));
  EXPECT_EQ(aggregate.at("mean").at("pair"), Value(4.0));
  EXPECT_EQ(aggregate.at("medians").at("pair"), Value(4.0));
  EXPECT_EQ(aggregate.at("max").at("pair"), Value(7.0));
  EXPECT_EQ(aggregate.at("min").at("pair"), Value(1.0));
  EXPECT_FALSE(aggregate.at("mean").contains("text"));
  // For this key the mean was stored, so the message's wording does not tell which statistic
  // failed. One line per key is expected.
  EXPECT_EQ(log->count("unable to compute mean of empty -- exception "), 1u);
  EXPECT_EQ(log->count("unable to compute mean of text -- exception "), 1u);
}

// A file name with a separator creates its sub-folder inside the output
// directory; a leading separator (an absolute-looking name) stays inside it.
TEST_F(EvaluateTest, PostprocessWritesIntoASubFolderOfTheOutputDirectory) {
  start("balance");
  auto agent = tiny_agent("balance/balance_agent.json");
  save_policy(agent, "balance");
  // Pairs each configured name with the place where the file must appear, so a leading separator
  // can be seen to stay below the output directory.
  struct Case {
    const char* video;
    const char* bench;
    fs::path video_at;
    fs::path bench_at;
  };
  const fs::path out = dir.path() / "out";
  const std::vector<Case> cases = {
      {"videos/run.avi", "reports/bench.json", out / "videos" / "run.avi", out / "reports" / "bench.json"},
      {"/abs.avi", "/abs.json", out / "abs.avi", out / "abs.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video);
    zorvan_core::PostProcessingConfig post;
    post.record = zorvan_core::RecordConfig{};
    post.record->avi_file_name = c.video;
    post.record->max_frames = 3;
    post.benchmark = zorvan_core::BenchmarkConfig{};
    post.benchmark->file_name = c.bench;
    post.benchmark->num_steps_per_episode = 2;
    ev::postprocess(agent, handle, post, trainer_config.target, out);
    // The log spans both rows, so a count of zero covers the earlier row as well.
    EXPECT_EQ(log->count("Error during recording"), 0u) << "no render mode was configured: the recording sets it";
    EXPECT_EQ(log->count("Error during benchmarking"), 0u);
    // The log shows the name joined as text: for /abs.avi it contains a double slash, although the
    // file is the plain out/abs.avi.
    EXPECT_TRUE(log->contains("Writing video file to " + out.string() + "/" + c.video));
    // file_size throws for a missing file, so this checks existence as well as content.
    EXPECT_GT(fs::file_size(c.video_at), 0u);
    EXPECT_TRUE(fs::exists(c.bench_at));
  }
}

}  // namespace
