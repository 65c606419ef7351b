/*
 * Tests Knackcell, which turns simulator sensors into a filtered observation and an action for one
 * skill, using a policy, a controller or child skills. The fixture points an environment variable
 * at a temporary checkpoint root. Its tests typically write a checkpoint there, build a cell from
 * an agent and a skill name, call init, load the checkpoint with update_model and then compare
 * step results, logs and folders on disk. The tests without the fixture run the static helpers for
 * action fitting, nested samples, masks and wire form on small inputs with known answers.
 */
#include "zorvan_train/v2/knackcell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include "support/http_servers.h"
#include "support/process_run.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_train/knackmills/processor_fixtures.h"

namespace zorvan_train::v2 {
namespace {

namespace fs = std::filesystem;
using knackmills::testing::balance_agent;
using knackmills::testing::masked_agent;
using knackmills::testing::selector_agent;
using knackmills::testing::steer;
using knackmills::testing::write_policy_checkpoint;
using zorvan_core::NdArray;
using zorvan_test::LogCapture;
using zorvan_test::TempDir;

KnackmillContext context_of(const zorvan_core::AgentPtr& agent, const std::string& skill) {
  KnackmillContext c;
  c.agent = agent;
  c.skill = agent->get_node_by_name(skill);
  return c;
}

Value balance_sensors(float x, float x_dot, float theta, float theta_dot) {
  return knackmills::testing::cartpole(x, x_dot, theta, theta_dot);
}

// Every test gets its own checkpoint root, so confinement is real.
class KnackcellTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so TearDown removes it, and a test that unsets it
  // midway has to set it again before it relies on the root.
  void SetUp() override { setenv("ZORVAN_CHECKPOINT_ROOT", root.path().c_str(), 1); }
  void TearDown() override { unsetenv("ZORVAN_CHECKPOINT_ROOT"); }

  // A balance component with a policy written by the PPO engine.
  std::unique_ptr<Knackcell> loaded_balance(zorvan_rl::PolicyPtr* written = nullptr) {
    auto agent = balance_agent();
    auto policy = write_policy_checkpoint(agent, "balance", root.path());
    if (written) *written = policy;
    auto cell = std::make_unique<Knackcell>(context_of(agent, "balance"));
    cell->init();
    cell->update_model((root.path() / "balance").string());
    return cell;
  }

  TempDir root{"knackcell-root"};
};

// A cell that knows the simulator's sensor space processes steps even before a policy is loaded:
// the action is null, but the filtered observation and the discovery entry are there. A cell
// without that space answers with a shorter map that has no type, policy_observation or discovery
// entry.
TEST_F(KnackcellTest, DiscoveryCarriesTheSchemaOnceAndNoSchemaGivesNoOps) {
  auto agent = balance_agent();
  Knackcell cell(context_of(agent, "balance"));
  cell.init();
  EXPECT_EQ(cell.get_filter_keys(), (std::vector<std::string>{"x", "x_dot", "theta", "theta_dot"}));

  Value first = cell.compute_step(balance_sensors(0.1f, 0.0f, 0.02f, 0.0f));
  // Keys are compared as an ordered list, so the position of an entry in the map is pinned as well
  // as its presence.
  EXPECT_EQ(first.as_dict().keys(),
            (std::vector<std::string>{"type", "action", "sensors_filtered", "zorvan_obs", "teacher_reward",
                                      "teacher_success", "teacher_terminated", "truncated", "policy_observation",
                                      "observation_space_discovery"}));
  const Value& discovery = first.at("observation_space_discovery");
  EXPECT_EQ(discovery.at("observation_space").at("type"), Value("Box"));
  EXPECT_EQ(discovery.at("observation_space").at("shape"), Value::list({4}));
  EXPECT_EQ(discovery.at("filter_keys"), Value::list({"x", "x_dot", "theta", "theta_dot"}));
  EXPECT_TRUE(first.at("action").is_null());

  Value second = cell.compute_step(balance_sensors(0.1f, 0.0f, 0.02f, 0.0f));
  EXPECT_FALSE(second.contains("observation_space_discovery"));
  // Once per component: a sensor space sent again does not repeat it.
  cell.set_sim_sensor_space(balance::BalanceSim::make_sensor_space());
  EXPECT_FALSE(cell.compute_step(balance_sensors(0, 0, 0, 0)).contains("observation_space_discovery"));
  EXPECT_TRUE(cell.discovery_published());

  // Without a simulator sensor space nothing can be processed: NO-OPs with
  // the raw sensors.
  auto bare = zorvan_core::Agent::load(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json");
  bare->init();
  Knackcell early(context_of(bare, "balance"));
  early.init();
  Value raw = balance_sensors(1, 2, 3, 4);
  Value noop = early.compute_step(raw);
  EXPECT_EQ(noop.as_dict().keys(), (std::vector<std::string>{"action", "sensors_filtered", "zorvan_obs",
                                                             "teacher_reward", "teacher_success",
                                                             "teacher_terminated", "truncated"}));
  EXPECT_EQ(noop.at("sensors_filtered"), raw);
}

TEST_F(KnackcellTest, LoadedPolicyAnswersEveryStepWithAnActionInTheSpace) {
  auto cell = loaded_balance();
  ASSERT_TRUE(cell->get_policy());
  // Both x and theta move a little on each pass, so a cell that answered with an observation from
  // an earlier step would fail the policy_observation check.
  for (int i = 0; i < 20; ++i) {
    const float x = 0.01f * i, theta = -0.003f * i;
    Value r = cell->compute_step(balance_sensors(x, 0.5f, theta, -0.25f), 1.0, false, false,
                                 Value::dict({{"episode_id", "e1"}}));
    SCOPED_TRACE(zorvan_core::py_repr(r));
    ASSERT_EQ(r.as_dict().keys(),
              (std::vector<std::string>{"action", "top_selector_action", "sensors_filtered", "zorvan_obs",
                                        "teacher_reward", "teacher_success", "teacher_terminated", "truncated",
                                        "policy_observation"}));
    ASSERT_TRUE(r.at("action").is_int());
    EXPECT_TRUE(r.at("action").as_int() == 0 || r.at("action").as_int() == 1);
    // The expected numbers are the same floats widened to double. Computing 0.01 * i in double
    // instead would differ in the last digits and fail the exact comparison.
    EXPECT_EQ(r.at("policy_observation"),
              Value::list({double(x), 0.5, double(theta), -0.25}));
    EXPECT_EQ(r.at("teacher_reward"), Value(1.0));
  }
}

// A folder outside the temporary folder (under the test's working folder),
// where a user keeps checkpoints.
class WorkingFolder {
 public:
  WorkingFolder() {
    std::random_device rd;
    path_ = fs::current_path() / ("knackcell-local-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~WorkingFolder() {
    // The error_code overload does not throw for file system errors; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Local checkpoints are loaded where they are, the path kept as given;
// ZORVAN_CHECKPOINT_ROOT, when set, confines them; a path that is not
// there is a failed download. A failure leaves the old policy answering.
TEST_F(KnackcellTest, LocalModelUpdatesLoadWhereTheyAreUnlessARootConfinesThem) {
  WorkingFolder mine;
  auto agent = balance_agent();
  write_policy_checkpoint(agent, "balance", mine.path());
  const std::string outside = (mine.path() / "balance").string();
  {
    unsetenv("ZORVAN_CHECKPOINT_ROOT");
    Knackcell cell(context_of(agent, "balance"));
    cell.init();
    cell.update_model(outside);
    ASSERT_TRUE(cell.get_policy());
    EXPECT_EQ(cell.get_model_path(), outside);
    EXPECT_TRUE(cell.compute_step(balance_sensors(0, 0, 0, 0)).at("action").is_int());
    // A relative path is kept as given too.
    const fs::path cwd = fs::current_path();
    // The relative path is resolved against the process's working folder, so that folder is
    // switched for this one load and put back at once for the code after it.
    fs::current_path(mine.path());
    cell.update_model("balance");
    fs::current_path(cwd);
    EXPECT_EQ(cell.get_model_path(), std::string("balance"));
    setenv("ZORVAN_CHECKPOINT_ROOT", root.path().c_str(), 1);
  }

  zorvan_rl::PolicyPtr written;
  auto cell = loaded_balance(&written);
  // Comparing the policy pointer and the path with these after each failure shows that the old
  // policy object itself stayed in place.
  const auto before = cell->get_policy();
  const auto path_before = cell->get_model_path();
  // A loadable checkpoint beside the root. One case reaches it as root/../sibling/balance, which
  // begins with the root's own text yet resolves outside it, so comparing path prefixes as plain
  // text would let it through.
  TempDir sibling("outside-root");
  write_policy_checkpoint(agent, "balance", sibling.path());
  fs::create_directories(root.path() / "broken");
  {
    // This folder lies under the root and is found, so it fails at loading, whereas the missing
    // path already fails as a download. The two stages log different lines.
    std::ofstream(root.path() / "broken" / "checkpoint.json") << "{not json";
  }
  struct Case {
    std::string uri;
    std::string log_line;  // the error line's start and a part of its text
  };
  // Three outcomes are told apart by their wording: refused for lying outside the root, failed to
  // download, and failed to load.
  const std::vector<Case> cases = {
      {outside, "Refusing model_uri " + outside + ": it lies outside the checkpoint root"},
      {(root.path() / ".." / sibling.path().filename() / "balance").string(), "it lies outside the checkpoint root"},
      {(root.path() / "missing").string(),
       "error Failed to download checkpoint from " + (root.path() / "missing").string() +
           ": there is no file or folder at this path"},
      {"file:///etc/passwd", "error Failed to download checkpoint from file:///etc/passwd: "},
      {(root.path() / "broken").string(), "error Failed to load Ray Policy from " + (root.path() / "broken").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    LogCapture logs;
    try {
      cell->update_model(c.uri);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // The log and the exception text are searched together, so a row passes whichever of the two
      // carries the message.
      EXPECT_NE((logs.text() + e.what()).find(c.log_line), std::string::npos) << logs.text() << e.what();
    }
    EXPECT_EQ(cell->get_policy(), before);
    EXPECT_EQ(cell->get_model_path(), path_before);
    EXPECT_TRUE(cell->compute_step(balance_sensors(0, 0, 0, 0)).at("action").is_int());
  }
  // The two refusals and the broken local folder add nothing to this count, as no download folder
  // is made for them.
  size_t downloads = 0;
  for (const auto& e : fs::directory_iterator(root.path()))
    if (e.path().filename().string().rfind("plexora_checkpoint_", 0) == 0) ++downloads;
  // The missing path and the file: URL were downloads that failed: each
  // keeps the folder made for it.
  EXPECT_EQ(downloads, 2u);
}

// The URL forms a checkpoint can be served under: its folder (with or
// without a trailing "/"), or its checkpoint.json, each with a query that
// every request keeps. The file is named after the text after the last "/".
TEST_F(KnackcellTest, HttpCheckpointsAreDownloadedWhateverTheUrlForm) {
  TempDir served("served");
  auto agent = balance_agent();
  write_policy_checkpoint(agent, "balance", served.path());
  zorvan_test::FileServer server(served.path());
  struct Case {
    std::string path;  // on the server
    std::string file;  // the download's name
    std::vector<std::string> requests;
  };
  // The download's name includes the query: /balance?rev=2 gives balance?rev=2 and /balance/?rev=3
  // gives ?rev=3. When nothing follows the last slash, as in /balance/, the name is checkpoint. In
  // the requests the query moves behind the file name, so /balance?rev=2 asks for
  // /balance/checkpoint.json?rev=2 and /balance/weights.pt?rev=2.
  const std::vector<Case> cases = {
      {"/balance", "balance", {"/balance/checkpoint.json", "/balance/weights.pt"}},
      {"/balance?rev=2", "balance?rev=2", {"/balance/checkpoint.json?rev=2", "/balance/weights.pt?rev=2"}},
      {"/balance/", "checkpoint", {"/balance/checkpoint.json", "/balance/weights.pt"}},
      {"/balance/?rev=3", "?rev=3", {"/balance/checkpoint.json?rev=3", "/balance/weights.pt?rev=3"}},
      {"/balance/checkpoint.json", "checkpoint.json", {"/balance/checkpoint.json", "/balance/weights.pt"}},
      {"/balance/checkpoint.json?rev=4", "checkpoint.json?rev=4",
       {"/balance/checkpoint.json?rev=4", "/balance/weights.pt?rev=4"}},
  };
  Knackcell cell(context_of(agent, "balance"));
  cell.init();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The server's request list grows over all rows; this mark separates the current row's
    // requests from the earlier ones.
    const size_t seen = server.requests().size();
    const auto before = cell.get_policy();
    cell.update_model(server.url(c.path));
    // A new policy must be in place before the path is read, or the checks below would look at the
    // previous row's download.
    ASSERT_NE(cell.get_policy(), before);
    const fs::path loaded = *cell.get_model_path();
    EXPECT_EQ(loaded.filename().string(), c.file);
    // The layout is root, download folder, file, so two parent steps lead back to the root. The
    // root is canonicalized because a temporary folder may be reached through a symbolic link,
    // while the loaded path comes back resolved.
    EXPECT_EQ(loaded.parent_path().parent_path(), fs::weakly_canonical(root.path()));
    EXPECT_EQ(loaded.parent_path().filename().string().rfind("plexora_checkpoint_", 0), 0u);
    auto requests = server.requests();
    std::vector<std::string> made(requests.begin() + static_cast<std::ptrdiff_t>(seen), requests.end());
    // A folder named without "/" is tried as a file first.
    for (const auto& want : c.requests)
      EXPECT_NE(std::find(made.begin(), made.end(), want), made.end()) << want << " in " << ::testing::PrintToString(made);
    EXPECT_TRUE(cell.compute_step(balance_sensors(0, 0, 0, 0)).at("action").is_int());
  }
  // Of the downloaded folders the current and the previous one stay.
  size_t downloads = 0;
  for (const auto& e : fs::directory_iterator(root.path()))
    if (e.path().filename().string().rfind("plexora_checkpoint_", 0) == 0) ++downloads;
  // Six rows made a folder each, so four older ones have been removed by now.
  EXPECT_EQ(downloads, 2u);

  // A failed download: one error line, the old policy, and its folder stays.
  const auto before = cell.get_policy();
  {
    LogCapture logs;
    EXPECT_ANY_THROW(cell.update_model(server.url("/nothing-here")));
    EXPECT_EQ(cell.get_policy(), before);
    const std::string text = logs.text();
    EXPECT_NE(text.find("error Failed to download checkpoint from " + server.url("/nothing-here")), std::string::npos)
        << text;
    // Nothing arrived that could be loaded, so a load error next to the download error would point
    // a reader to the wrong stage.
    EXPECT_EQ(text.find("Failed to load Ray Policy"), std::string::npos);
  }
  // A downloaded checkpoint that does not load keeps its folder and files too.
  fs::copy(served.path() / "balance", served.path() / "garbage");
  // Only the weights are spoiled and checkpoint.json stays as copied, so both files download and
  // the failure comes at loading.
  std::ofstream(served.path() / "garbage" / "weights.pt", std::ios::trunc) << "no weights";
  {
    LogCapture logs;
    // The trailing slash makes the download's name checkpoint, which is the folder the weights
    // check below looks into.
    EXPECT_ANY_THROW(cell.update_model(server.url("/garbage/")));
    EXPECT_EQ(cell.get_policy(), before);
    EXPECT_NE(logs.text().find("error Failed to load Ray Policy from "), std::string::npos) << logs.text();
  }
  auto download_folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root.path()))
      if (e.path().filename().string().rfind("plexora_checkpoint_", 0) == 0) out.push_back(e.path());
    return out;
  };
  // Two loaded checkpoints, one failed download and one failed load: 2 + 1 + 1 = 4.
  EXPECT_EQ(download_folders().size(), 4u);
  // Finding the spoiled text in exactly one folder shows that the files of the failed load were
  // kept, not just an empty folder.
  size_t kept_weights = 0;
  for (const auto& folder : download_folders())
    kept_weights += zorvan_test::read_text(folder / "checkpoint" / "weights.pt") == "no weights";
  EXPECT_EQ(kept_weights, 1u);
  // Later updates prune only older loaded checkpoints, never a failed one.
  cell.update_model(server.url("/balance"));
  // This update adds a folder and removes an older loaded one, so the total is 4 again.
  EXPECT_EQ(download_folders().size(), 4u);
}

// Steering favours action 1 with 9.0, then 0 with 5.0, then 2 with 0.0. The teacher forbids 1, and
// the step's own mask forbids 0 at a wall, so there the least wanted action 2 is the only one
// left. Both masks have to be applied for the checks to hold.
TEST_F(KnackcellTest, MaskedWalkNeverChoosesAForbiddenAction) {
  auto agent = masked_agent();
  auto policy = write_policy_checkpoint(agent, "walk", root.path());
  // A policy that would rather stay (forbidden by the teacher) or go left.
  steer(policy, {5.0f, 9.0f, 0.0f});
  // The checkpoint was first written before the steering, so it is exported again; otherwise the
  // cell would load the unsteered weights.
  policy->export_checkpoint(root.path() / "walk", false);
  Knackcell cell(context_of(agent, "walk"));
  cell.init();
  cell.update_model((root.path() / "walk").string());
  masked::MaskedSim sim;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    const bool at_wall = i % 2 == 0;
    Value mask(NdArray::from_vector<float>({at_wall ? 0.0f : 1.0f, 1.0f, 1.0f}, {3}));
    Value r = cell.compute_step(sim.sensor_space()->sample(rng), 0.0, false, false,
                                Value::dict({{"action_mask", mask}}));
    ASSERT_TRUE(r.at("action").is_int()) << zorvan_core::py_repr(r);
    const int64_t a = r.at("action").as_int();
    EXPECT_NE(a, 1);
    if (at_wall) { EXPECT_EQ(a, 2); }
    // The returned mask allows what both the step and the teacher allow: {0, 1, 1} at a wall
    // becomes {0, 0, 1}, and {1, 1, 1} elsewhere becomes {1, 0, 1}.
    EXPECT_EQ(r.at("sensors_filtered").at("action_mask").as_array().to_doubles(),
              (std::vector<double>{at_wall ? 0.0 : 1.0, 0.0, 1.0}));
  }
}

// The steps of several cells answered together (one forward pass over
// their stacked observations, each row with its own mask) give what each
// cell's own step gives: the same action for the same observation and
// mask, and the same result map.
TEST_F(KnackcellTest, BatchedStepsGiveWhatEachCellsOwnStepGives) {
  auto agent = masked_agent();
  auto policy = write_policy_checkpoint(agent, "walk", root.path());
  {
    // Sharp choices: sampling gives the most likely allowed action.
    torch::NoGradGuard no_grad;
    // PyTorch rejects an in-place change to a trainable weight while gradients are being recorded,
    // which is why the guard is needed around this line.
    knackmills::testing::policy_head(policy)->weight.mul_(1000.0f);
  }
  const std::string path = (root.path() / "walk").string();
  policy->export_checkpoint(path, false);
  auto make = [&] {
    auto cell = std::make_unique<Knackcell>(context_of(agent, "walk"));
    cell->init();
    return cell;
  };
  constexpr size_t kCells = 5;
  // The cells in alone load the checkpoint one by one and step singly. Those in together share the
  // policy loaded by the first cell, so that one has to load before the others adopt from it.
  std::vector<std::unique_ptr<Knackcell>> alone, together;
  std::vector<zorvan_core::events::SkillComponent*> components;
  for (size_t i = 0; i < kCells; ++i) {
    alone.push_back(make());
    alone.back()->update_model(path);
    together.push_back(make());
    components.push_back(together.back().get());
  }
  together[0]->update_model(path);
  for (size_t i = 1; i < kCells; ++i) ASSERT_TRUE(together[i]->adopt_model_from(*together[0]));
  EXPECT_EQ(together[3]->get_policy(), together[0]->get_policy()) << "one policy serves every cell";
  EXPECT_EQ(together[3]->get_model_path(), together[0]->get_model_path());

  // Rows whose two best allowed choices are far apart, so that sampling
  // cannot tell the two paths apart by chance.
  auto probe = make();
  probe->update_model(path);
  // Steps the probe cell to get the filtered sensors with the combined mask, runs the policy on
  // them and measures the gap between the two highest scores. A separate cell is used so that the
  // compared cells see no extra steps.
  auto clear_choice = [&](const Value& sensors, const Value& info) {
    const Value filtered = probe->compute_step(sensors, 0.0, false, false, info).at("sensors_filtered");
    auto batch = policy->make_forward_batch({filtered});
    auto logits = policy->compute_actions_from_input_dict(batch, false).action_dist_inputs[0];
    auto top = std::get<0>(logits.topk(2));
    // For softmax sampling a gap of 30 means odds of about e^30, roughly 10^13 to 1, against
    // drawing the second choice.
    return (top[0] - top[1]).item<float>() > 30.0f;
  };
  masked::MaskedSim sim;
  std::mt19937_64 rng(11);
  const Value none;
  for (int round = 0; round < 30; ++round) {
    std::vector<Value> sensors(kCells), infos(kCells);
    for (size_t i = 0; i < kCells; ++i) {
      do {
        sensors[i] = sim.sensor_space()->sample(rng);
        // One entry is fixed at 1 and then shuffled into place, so the step's own mask is never
        // all zeros.
        std::vector<float> allowed{float(rng() % 2), float(rng() % 2), 1.0f};
        std::shuffle(allowed.begin(), allowed.end(), rng);
        infos[i] = Value::dict({{"action_mask", Value(NdArray::from_vector<float>(allowed, {3}))},
                                {"episode_id", "e" + std::to_string(i)}});
      } while (!clear_choice(sensors[i], infos[i]));
    }
    std::vector<zorvan_core::events::SkillComponent::StepInput> inputs;
    // The inputs hold pointers into sensors and infos, so both vectors are sized beforehand and
    // must not change until compute_steps has returned.
    for (size_t i = 0; i < kCells; ++i) inputs.push_back({&sensors[i], 0.5, false, false, &infos[i], &none});
    // Called on the first cell but answering for all of them: outcome i belongs to components[i]
    // and inputs[i].
    auto outcomes = together[0]->compute_steps(components, inputs);
    ASSERT_EQ(outcomes.size(), kCells);
    for (size_t i = 0; i < kCells; ++i) {
      // A cell in alone gets the same steps in the same order as its partner, so state kept from
      // one step to the next agrees as well.
      const Value expected = alone[i]->compute_step(sensors[i], 0.5, false, false, infos[i]);
      SCOPED_TRACE(zorvan_core::py_repr(expected));
      ASSERT_FALSE(outcomes[i].error);
      ASSERT_TRUE(expected.at("action").is_int());
      EXPECT_EQ(outcomes[i].result, expected);
    }
  }
}

TEST_F(KnackcellTest, SelectorAnswersWithTheChildsActionAndResetClearsItsChoice) {
  auto agent = selector_agent();
  write_policy_checkpoint(agent, "drift_left", root.path());
  write_policy_checkpoint(agent, "drift_right", root.path());
  auto selector_policy = write_policy_checkpoint(agent, "center", root.path());
  steer(selector_policy, {0.0f, 8.0f});  // prefers the second child
  selector_policy->export_checkpoint(root.path() / "center", false);
  KnackmillContext ctx = context_of(agent, "center");
  // Set on the parent so that the loop below can show that the children do not take it over.
  ctx.connection_urls = Value::dict({{"remote_teacher", "t-0"}});
  Knackcell cell(ctx);
  cell.init();
  ASSERT_EQ(cell.get_child_knackmills().size(), 2u);
  EXPECT_EQ(cell.get_child_knackmills()[1]->get_skill_name(), "drift_right");
  // A child's context keeps the defaults but for the fields it shares.
  ctx.scale_via_cluster = true;
  for (const auto& child : cell.get_child_knackmills()) {
    EXPECT_FALSE(child->get_context().connection_urls.truthy());
    EXPECT_FALSE(child->get_context().scale_via_cluster);
    EXPECT_FALSE(child->get_context().is_training);
  }
  cell.update_model((root.path() / "center").string());

  Value r = cell.compute_step(balance_sensors(0, 0, 0.01f, 0));
  ASSERT_FALSE(r.contains("error_message")) << zorvan_core::py_repr(r);
  // The 1 is the position of drift_right among the children, as checked above. The action entry is
  // that child's own choice of 0 or 1, not the selector's number.
  EXPECT_EQ(r.at("top_selector_action"), Value(1));
  EXPECT_TRUE(r.at("action").as_int() == 0 || r.at("action").as_int() == 1);
  // The last choice is remembered between steps; reset has to clear it so that it does not carry
  // over into the next episode.
  EXPECT_EQ(cell.previous_selector_action(), Value(1));
  cell.reset();
  EXPECT_TRUE(cell.previous_selector_action().is_null());
  EXPECT_FALSE(cell.is_done());
}

// A truthy "error" or "error_message" entry reports a perceptor failure;
// a falsy one is passed over.
TEST_F(KnackcellTest, TruthyErrorEntriesArePerceptorErrors) {
  auto cell = loaded_balance();
  struct Case {
    const char* name;
    Value error, error_message;
    Value expected;  // error_message of the result; null: a normal step
  };
  // When both entries are truthy, error_message is taken. The value is handed back with its own
  // type, so 0.75 and true stay a number and a boolean and do not become text.
  const std::vector<Case> cases = {
      {"text message", Value(""), Value("camera offline"), Value("camera offline")},
      {"text error", Value("lens cracked"), Value(), Value("lens cracked")},
      {"message wins", Value("e"), Value("m"), Value("m")},
      {"non-zero number", Value(0.75), Value(), Value(0.75)},
      {"true", Value(true), Value(), Value(true)},
      {"zero", Value(0), Value(), Value()},
      {"false", Value(false), Value(""), Value()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value sensors = balance_sensors(0, 0, 0, 0);
    sensors["error"] = c.error;
    if (!c.error_message.is_null()) sensors["error_message"] = c.error_message;
    if (!c.expected.is_null()) sensors["episode_id"] = "e7";
    LogCapture logs;
    Value r = cell->compute_step(sensors, 0.0, false, false, Value::dict({{"episode_id", "e8"}}));
    if (c.expected.is_null()) {
      EXPECT_FALSE(r.contains("error_message")) << zorvan_core::py_repr(r);
      continue;
    }
    EXPECT_EQ(r.at("error_message"), c.expected);
    EXPECT_EQ(r.at("episode_id"), Value("e7"));  // the sensors' id first
    // The balance readings sent along with the error are dropped, not filtered and returned.
    EXPECT_EQ(r.at("sensors_filtered"), Value::dict());
    EXPECT_NE(logs.text().find("error [compute_step] Perceptor error received for episode=e7: "), std::string::npos);
  }
}

TEST_F(KnackcellTest, ControllerSkillStepsWithoutAPolicyAndReportsTheSimulatorsEnd) {
  auto agent = knackmills::testing::programmed_selector_agent();
  Knackcell cell(context_of(agent, "recenter"));
  cell.init();
  ASSERT_TRUE(cell.get_controller());
  EXPECT_FALSE(cell.get_teacher());
  struct Case {
    bool terminated, truncated, expected;
  };
  // The truncated entry of the result is true when either simulator flag is set, so {terminated
  // true, truncated false} also gives true.
  for (const auto& c : std::vector<Case>{{false, false, false}, {true, false, true}, {false, true, true}}) {
    SCOPED_TRACE(std::to_string(c.terminated) + "/" + std::to_string(c.truncated));
    Value r = cell.compute_step(balance_sensors(0.3f, 0.0f, 0.0f, 0.0f), 0.0, c.terminated, c.truncated);
    EXPECT_EQ(r.as_dict().keys(),
              (std::vector<std::string>{"action", "top_selector_action", "sensors_filtered", "zorvan_obs",
                                        "teacher_reward", "teacher_success", "teacher_terminated", "truncated",
                                        "policy_observation"}));
    EXPECT_TRUE(r.at("action").is_int());
    EXPECT_EQ(r.at("truncated"), Value(c.expected));
    EXPECT_FALSE(r.at("sensors_filtered").contains("action_mask"));
  }
  // Holding the old controller keeps its memory in use, so the new one cannot get the same address
  // by chance and look unchanged.
  const auto before = cell.get_controller();
  cell.reset();
  EXPECT_NE(cell.get_controller(), before);  // a local controller is made anew
}

// The spaces may arrive one at a time. An action space alone builds nothing, and the simulator's
// sensor space that follows is what lets the skill's sensor space be made.
TEST_F(KnackcellTest, SettersRebuildOnlyWhenTheirInputsAllowIt) {
  auto bare = zorvan_core::Agent::load(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json");
  bare->init();
  Knackcell cell(context_of(bare, "balance"));
  cell.init();
  EXPECT_FALSE(cell.get_skill_sensor_space());
  cell.set_action_space(Value::dict({{"type", "Discrete"}, {"n", 3}}));
  EXPECT_FALSE(cell.get_skill_sensor_space());  // nothing to build from yet
  // The skill declares its own Discrete(2); the simulator's space does not
  // replace it.
  EXPECT_EQ(cell.current_action_space()->to_string(), "Discrete(2)");
  cell.set_sim_sensor_space(balance::BalanceSim::make_sensor_space()->to_value());
  ASSERT_TRUE(cell.get_skill_sensor_space());
  // The observation has one value for each of the four filter keys, and the mask one entry for
  // each action. Its length of 2 confirms that the skill's own Discrete(2) was used and not the 3
  // offered above.
  EXPECT_EQ(cell.get_skill_sensor_space()->to_string(),
            "Dict('observation': Box(-inf, inf, (4,), float32), 'action_mask': Box(0.0, 1.0, (2,), float32))");
  Value sensors = Value::list();
  for (const auto& s : bare->sensors()) sensors.as_list().push_back(s->to_json());
  // The sensors are written through to the shared agent: bare holds four of them afterwards,
  // rebuilt from their JSON form, and a null empties its list.
  cell.set_sensors(sensors);
  EXPECT_EQ(bare->sensors().size(), 4u);
  cell.set_sensors(Value());
  EXPECT_TRUE(bare->sensors().empty());

  // A bundle: present keys win, a present null clears, masks follow the
  // bundle's action space.
  auto bundle = std::make_shared<ObservationSchemaBundle>();
  bundle->action_space = zorvan_core::Discrete::make(2);
  bundle->filter_keys = std::vector<std::string>{"x", "theta"};
  bundle->sim_sensor_space = balance::BalanceSim::make_sensor_space();
  // The null above emptied the agent's sensors, so they are put back before the bundle is applied.
  cell.set_sensors(sensors);
  cell.set_observation_schema_bundle(bundle);
  EXPECT_EQ(cell.get_filter_keys(), (std::vector<std::string>{"x", "theta"}));
  EXPECT_EQ(cell.get_action_mask_space()->to_string(), "Box(0.0, 1.0, (2,), float32)");
  // Both lengths are 2 for different reasons: the bundle names two filter keys, and its action
  // space has two choices.
  EXPECT_EQ(cell.get_skill_sensor_space()->to_string(),
            "Dict('observation': Box(-inf, inf, (2,), float32), 'action_mask': Box(0.0, 1.0, (2,), float32))");
}

// An update is all or nothing: after the refusal the policy, the sensor space and the action space
// are what they were, so the cell never pairs a new policy with old spaces.
TEST_F(KnackcellTest, APolicyThatCannotReadTheNodesObservationsIsRefusedWhole) {
  auto cell = loaded_balance();
  const auto before = cell->get_policy();
  const auto space_before = cell->get_skill_sensor_space();
  // A masked-walk policy: two observations, three actions.
  auto walk_agent = masked_agent();
  write_policy_checkpoint(walk_agent, "walk", root.path());
  // This checkpoint is well formed and lies under the root, so the ValueError stands for the
  // mismatch of two inputs against four, not for a failed load.
  EXPECT_THROW(cell->update_model((root.path() / "walk").string()), zorvan_core::ValueError);
  EXPECT_EQ(cell->get_policy(), before);
  EXPECT_EQ(cell->get_skill_sensor_space(), space_before);
  EXPECT_EQ(cell->current_action_space()->to_string(), "Discrete(2)");
}

TEST(KnackcellCoercion, ActionsAreFittedToTheirSpaceAsTheyAre) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Box spaces clip, unlike the discrete ones: {3, -4} within -1 to 1 becomes {1, -1}. A flat list
  // is reshaped when its length fits, and three values for a box of two are an error.
  auto box2 = zorvan_core::Box::make(-1.0, 1.0, {2});
  auto box22 = zorvan_core::Box::make(-10.0, 10.0, {2, 2});
  auto int_box = zorvan_core::Box::make(0.0, 5.0, {1}, zorvan_core::DType::Int64);
  // Parts are fitted pair by pair: 0.2 is truncated to 0 for Discrete(3), and 0.9 becomes a float
  // array of one. Pairing ends at the shorter side, so the 7 in {1, 0.5, 7} is dropped.
  auto tuple = zorvan_core::TupleSpace::make({zorvan_core::Discrete::make(3), zorvan_core::Box::make(-1, 1, {1})});
  // Keys unknown to the space are dropped and keys missing from the action are not filled in, so
  // {b 1, c 2} gives {b 1}.
  auto dict = zorvan_core::DictSpace::make({{"a", zorvan_core::Discrete::make(2)}, {"b", zorvan_core::Discrete::make(4)}});
  // This space and the multi-binary one convert the element type but keep values, length and
  // nesting, so {5, -1} passes unchanged although the space allows 0 to 2. Rows of unequal length
  // cannot form an array and are laid out flat: {{1}, {2, 0}} gives {1, 2, 0}.
  auto md = zorvan_core::MultiDiscrete::make({3, 3});
  auto mb = zorvan_core::MultiBinary::make(3);
  using zorvan_core::DType;
  struct Case {
    const char* name;
    Value action;
    SpacePtr space;
    Value expected;
  };
  // Discrete spaces take the integer part and do not check the range: 3.9 gives 3, -0.5 gives 0,
  // and 7 stays 7 although Discrete(4) ends at 3. Several values are read as scores and give the
  // index of the highest, the first on a tie, so {0.1, 0.7, 0.7} gives 1. A single element is the
  // choice itself, so {2.0} gives 2 and not index 0.
  const std::vector<Case> cases = {
      {"fraction truncates", Value(3.9), zorvan_core::Discrete::make(4), Value(3)},
      {"negative fraction", Value(-0.5), zorvan_core::Discrete::make(4), Value(0)},
      {"beyond the choices, not clipped", Value(7), zorvan_core::Discrete::make(4), Value(7)},
      {"below start, not clipped", Value(-3), zorvan_core::Discrete::make(4, 1), Value(-3)},
      {"scores give argmax", Value::list({0.1, 0.7, 0.7}), zorvan_core::Discrete::make(3), Value(1)},
      {"empty list", Value::list(), zorvan_core::Discrete::make(3), Value(0)},
      {"one element", Value(NdArray::from_values<double>({2.0})), zorvan_core::Discrete::make(3), Value(2)},
      {"1x1 array", Value(NdArray::from_vector<int64_t>({5}, {1, 1})), zorvan_core::Discrete::make(4), Value(5)},
      {"box clips", Value::list({3, -4}), box2, Value(NdArray::from_values<float>({1.0f, -1.0f}))},
      {"box of one from a scalar", Value(0.5), zorvan_core::Box::make(-1, 1, {1}),
       Value(NdArray::from_vector<float>({0.5f}, {1}))},
      {"box reshaped", Value::list({1, 2, 3, 4}), box22, Value(NdArray::from_vector<float>({1, 2, 3, 4}, {2, 2}))},
      {"int box truncates", Value(2.7), int_box, Value(NdArray::from_vector<int64_t>({2}, {1}))},
      {"multi-discrete keeps its values", Value::list({5, -1}), md, Value(NdArray::from_vector<int64_t>({5, -1}, {2}))},
      {"multi-discrete of another length", Value::list({1, 2, 0}), md,
       Value(NdArray::from_vector<int64_t>({1, 2, 0}, {3}))},
      {"multi-binary keeps its values", Value::list({2.0, -1.0, 1.0}), mb,
       Value(NdArray::from_vector<int8_t>({2, -1, 1}, {3}))},
      {"multi-binary of floats", Value::list({1.0, 0.0, 1.0}), mb, Value(NdArray::from_vector<int8_t>({1, 0, 1}, {3}))},
      {"multi-binary of another length", Value::list({1, 0}), mb, Value(NdArray::from_vector<int8_t>({1, 0}, {2}))},
      {"multi-discrete nested keeps its rows", Value::list({Value::list({1}), Value::list({2})}), md,
       Value(NdArray::from_vector<int64_t>({1, 2}, {2, 1}))},
      {"multi-binary nested keeps its rows", Value::list({Value::list({1, 0}), Value::list({0, 1})}), mb,
       Value(NdArray::from_vector<int8_t>({1, 0, 0, 1}, {2, 2}))},
      {"multi-discrete ragged counts as flat", Value::list({Value::list({1}), Value::list({2, 0})}), md,
       Value(NdArray::from_vector<int64_t>({1, 2, 0}, {3}))},
      {"multi-discrete array keeps its shape", Value(NdArray::from_vector<int64_t>({1, 2}, {1, 2})), md,
       Value(NdArray::from_vector<int64_t>({1, 2}, {1, 2}))},
      {"tuple part by part", Value::list({0.2, 0.9}), tuple,
       Value::tuple({Value(0), Value(NdArray::from_vector<float>({0.9f}, {1}))})},
      {"tuple stops at the shorter", Value::list({1, 0.5, 7}), tuple,
       Value::tuple({Value(1), Value(NdArray::from_vector<float>({0.5f}, {1}))})},
      {"tuple not rebuildable stays", Value("x"), tuple, Value("x")},
      {"dict keeps space order", Value::dict({{"b", 1}, {"c", 2}}), dict, Value::dict({{"b", 1}})},
      {"null space", Value("anything"), nullptr, Value("anything")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Knackcell::_coerce_action_to_space(c.action, c.space), c.expected);
  }
  // NaN has no integer value, and converting it to an integer is undefined in C++, so it has to be
  // caught before the truncation in both integer-valued spaces.
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value(nan), zorvan_core::Discrete::make(3)), zorvan_core::ValueError);
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value(nan), int_box), zorvan_core::ValueError);
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value::list({1, 2, 3}), box2), zorvan_core::ValueError);
  // A child without an action hands null on: no number for a number space.
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value(), zorvan_core::Discrete::make(3)), zorvan_core::TypeError);
}

TEST(KnackcellPolicyInput, NestedSamplesKeepTheirNestingAndTheNoActionMaskItsOwn) {
  // A list of flat values is one array, a tuple never is.
  Value t = Knackcell::_tensorize_nested_sample(
      Value::dict({{"a", Value::list({1, 0})}, {"b", Value::tuple({1, 0})}}));
  EXPECT_EQ(t.at("a"), Value(NdArray::from_vector<int64_t>({1, 0}, {2})));
  ASSERT_TRUE(t.at("b").is_tuple());
  EXPECT_EQ(t.at("b").items().size(), 2u);
  // Zero dimensions mean that a tuple member becomes a scalar array, not an array of one element.
  EXPECT_EQ(t.at("b").items()[0].as_array().ndim(), 0);
  // One nested member is enough to keep the outer list a list, while the inner {0, 1} still turns
  // into an array by itself.
  Value nested = Knackcell::_tensorize_nested_sample(Value::list({1, Value::list({0, 1})}));
  ASSERT_TRUE(nested.is_list());
  EXPECT_EQ(nested.items()[1], Value(NdArray::from_vector<int64_t>({0, 1}, {2})));
  EXPECT_EQ(Knackcell::_tensorize_nested_sample(Value::list()).as_array().size(), 0);
  EXPECT_EQ(Knackcell::_tensorize_nested_sample(Value::dict()), Value::dict());
}

// Leaves are written depth first in the order the containers hold them, and map keys are not
// sorted. With a first, {1, 0} is followed by {1, 0, 1}; with b first the same parts give {1, 0,
// 1, 1, 0}. A caller's key order therefore decides which action a mask entry lands on.
TEST(KnackcellMasks, NestedMasksFlattenInTheirOwnOrder) {
  struct Case {
    const char* name;
    Value mask;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {"map then tuple", Value::dict({{"a", Value::list({1, 0})}, {"b", Value::tuple({1, Value::list({0, 1})})}}),
       {1, 0, 1, 0, 1}},
      {"swapped order", Value::dict({{"b", Value::tuple({1, Value::list({0, 1})})}, {"a", Value::list({1, 0})}}),
       {1, 0, 1, 1, 0}},
      {"array row-major", Value(NdArray::from_vector<int64_t>({1, 0, 0, 1}, {2, 2})), {1, 0, 0, 1}},
      {"ragged lists", Value::list({Value::list({1, 0}), Value::list({1})}), {1, 0, 1}},
      {"bool", Value(true), {1}},
      {"empty map", Value::dict(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NdArray flat = Knackcell::_flatten_action_mask(c.mask);
    EXPECT_EQ(flat.dtype(), zorvan_core::DType::Float32);
    EXPECT_EQ(flat.to_doubles(), c.expected);
  }
}

TEST(KnackcellWire, PolicyObservationIsAFlatFloat32List) {
  EXPECT_TRUE(_policy_observation_for_wire(Value()).is_null());
  // Values pass through float32, so 0.1 comes out as the double nearest to 0.1f, about
  // 0.100000001, and not as the double 0.1.
  EXPECT_EQ(_policy_observation_for_wire(Value(NdArray::from_vector<double>({0.1, 2}, {2}))),
            Value::list({double(0.1f), 2.0}));
  EXPECT_EQ(_policy_observation_for_wire(Value(3)), Value::list({3.0}));
  // A value that is not a map has no keys; its type name in angle brackets is returned in their
  // place and nothing is thrown.
  EXPECT_EQ(_safe_keys(Value(1)), Value::list({"<int>"}));
}

}  // namespace
}  // namespace zorvan_train::v2
