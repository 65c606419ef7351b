#include "zorvan_train/v2/knackcell.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <cstdlib>
#include <limits>
#include <thread>

#include "support/http_servers.h"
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

TEST_F(KnackcellTest, DiscoveryCarriesTheSchemaOnceAndNoSchemaGivesNoOps) {
  auto agent = balance_agent();
  Knackcell cell(context_of(agent, "balance"));
  cell.init();
  EXPECT_EQ(cell.get_filter_keys(), (std::vector<std::string>{"x", "x_dot", "theta", "theta_dot"}));

  Value first = cell.compute_step(balance_sensors(0.1f, 0.0f, 0.02f, 0.0f));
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
  cell.rearm_discovery();
  EXPECT_TRUE(cell.compute_step(balance_sensors(0, 0, 0, 0)).contains("observation_space_discovery"));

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
    EXPECT_EQ(r.at("policy_observation"),
              Value::list({double(x), 0.5, double(theta), -0.25}));
    EXPECT_EQ(r.at("teacher_reward"), Value(1.0));
  }
}

TEST_F(KnackcellTest, ModelUpdatesOutsideTheRootOrFailingLeaveTheOldPolicyAnswering) {
  zorvan_rl::PolicyPtr written;
  auto cell = loaded_balance(&written);
  const auto before = cell->get_policy();
  const auto path_before = cell->get_model_path();

  TempDir elsewhere("outside-root");
  auto other_agent = balance_agent();
  write_policy_checkpoint(other_agent, "balance", elsewhere.path());
  fs::create_directories(root.path() / "broken");
  {
    std::ofstream(root.path() / "broken" / "checkpoint.json") << "{not json";
  }
  struct Case {
    std::string uri;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {(elsewhere.path() / "balance").string(), "outside the checkpoint root"},
      {(root.path() / ".." / fs::path(elsewhere.path()).filename() / "balance").string(), "outside the checkpoint root"},
      {"file:///etc/passwd", "only local checkpoint folders"},
      {(root.path() / "missing").string(), "does not exist"},
      {(root.path() / "broken").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    try {
      cell->update_model(c.uri);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(cell->get_policy(), before);
    EXPECT_EQ(cell->get_model_path(), path_before);
    EXPECT_TRUE(cell->compute_step(balance_sensors(0, 0, 0, 0)).at("action").is_int());
  }
}

TEST_F(KnackcellTest, HttpCheckpointsAreDownloadedIntoTheRootAndOldDownloadsPruned) {
  TempDir served("served");
  auto agent = balance_agent();
  write_policy_checkpoint(agent, "balance", served.path());
  zorvan_test::FileServer server(served.path());

  Knackcell cell(context_of(agent, "balance"));
  cell.init();
  std::vector<fs::path> folders;
  for (int i = 0; i < 4; ++i) {
    cell.update_model(server.url("/balance"));
    ASSERT_TRUE(cell.get_model_path());
    const fs::path loaded = *cell.get_model_path();
    EXPECT_EQ(loaded.filename(), "balance");
    EXPECT_EQ(loaded.parent_path().parent_path(), fs::weakly_canonical(root.path()));
    EXPECT_EQ(loaded.parent_path().filename().string().rfind("plexora_checkpoint_", 0), 0u);
    folders.push_back(loaded.parent_path());
  }
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_FALSE(fs::exists(folders[1]));
  EXPECT_TRUE(fs::exists(folders[2]));
  EXPECT_TRUE(fs::exists(folders[3]));

  // A failed download leaves the policy and nothing behind.
  const auto before = cell.get_policy();
  EXPECT_ANY_THROW(cell.update_model(server.url("/nothing-here")));
  EXPECT_EQ(cell.get_policy(), before);
  size_t downloads = 0;
  for (const auto& e : fs::directory_iterator(root.path()))
    if (e.path().filename().string().rfind("plexora_checkpoint_", 0) == 0) ++downloads;
  EXPECT_EQ(downloads, 2u);
}

TEST_F(KnackcellTest, MaskedWalkNeverChoosesAForbiddenAction) {
  auto agent = masked_agent();
  auto policy = write_policy_checkpoint(agent, "walk", root.path());
  // A policy that would rather stay (forbidden by the teacher) or go left.
  steer(policy, {5.0f, 9.0f, 0.0f});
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
    EXPECT_EQ(r.at("sensors_filtered").at("action_mask").as_array().to_doubles(),
              (std::vector<double>{at_wall ? 0.0 : 1.0, 0.0, 1.0}));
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
  ctx.connection_urls = Value::dict({{"remote_teacher", "t-0"}});
  Knackcell cell(ctx);
  cell.init();
  ASSERT_EQ(cell.get_child_knackmills().size(), 2u);
  EXPECT_EQ(cell.get_child_knackmills()[1]->get_skill_name(), "drift_right");
  EXPECT_EQ(cell.get_child_knackmills()[0]->get_context().connection_urls, ctx.connection_urls);
  cell.update_model((root.path() / "center").string());

  Value r = cell.compute_step(balance_sensors(0, 0, 0.01f, 0));
  ASSERT_FALSE(r.contains("error_message")) << zorvan_core::py_repr(r);
  EXPECT_EQ(r.at("top_selector_action"), Value(1));
  EXPECT_TRUE(r.at("action").as_int() == 0 || r.at("action").as_int() == 1);
  EXPECT_EQ(cell.previous_selector_action(), Value(1));
  cell.reset();
  EXPECT_TRUE(cell.previous_selector_action().is_null());
  EXPECT_FALSE(cell.is_done());
}

TEST_F(KnackcellTest, PerceptorErrorsAreTextAndASensorNamedErrorIsAReading) {
  auto cell = loaded_balance();
  Value failed = cell->compute_step(Value::dict({{"error", ""}, {"error_message", "camera offline"},
                                                 {"episode_id", "e7"}}));
  EXPECT_EQ(failed.at("error_message"), Value("camera offline"));
  EXPECT_EQ(failed.at("episode_id"), Value("e7"));
  EXPECT_EQ(failed.at("sensors_filtered"), Value::dict());

  Value sensors = balance_sensors(0, 0, 0, 0);
  sensors["error"] = Value(0.75);  // a reading of a sensor called "error"
  Value ok = cell->compute_step(sensors);
  EXPECT_FALSE(ok.contains("error_message")) << zorvan_core::py_repr(ok);
  EXPECT_TRUE(ok.at("action").is_int());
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
  const auto before = cell.get_controller();
  cell.reset();
  EXPECT_NE(cell.get_controller(), before);  // a local controller is made anew
}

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
  EXPECT_EQ(cell.get_skill_sensor_space()->to_string(),
            "Dict('observation': Box(-inf, inf, (4,), float32), 'action_mask': Box(0.0, 1.0, (2,), float32))");
  Value sensors = Value::list();
  for (const auto& s : bare->sensors()) sensors.as_list().push_back(s->to_json());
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
  cell.set_sensors(sensors);
  cell.set_observation_schema_bundle(bundle);
  EXPECT_EQ(cell.get_filter_keys(), (std::vector<std::string>{"x", "theta"}));
  EXPECT_EQ(cell.get_action_mask_space()->to_string(), "Box(0.0, 1.0, (2,), float32)");
  EXPECT_EQ(cell.get_skill_sensor_space()->to_string(),
            "Dict('observation': Box(-inf, inf, (2,), float32), 'action_mask': Box(0.0, 1.0, (2,), float32))");
}

TEST_F(KnackcellTest, APolicyThatCannotReadTheNodesObservationsIsRefusedWhole) {
  auto cell = loaded_balance();
  const auto before = cell->get_policy();
  const auto space_before = cell->get_skill_sensor_space();
  // A masked-walk policy: two observations, three actions.
  auto walk_agent = masked_agent();
  write_policy_checkpoint(walk_agent, "walk", root.path());
  EXPECT_THROW(cell->update_model((root.path() / "walk").string()), zorvan_core::ValueError);
  EXPECT_EQ(cell->get_policy(), before);
  EXPECT_EQ(cell->get_skill_sensor_space(), space_before);
  EXPECT_EQ(cell->current_action_space()->to_string(), "Discrete(2)");
}

TEST(KnackcellCoercion, ActionsAreFittedAndClippedToTheirSpace) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto box2 = zorvan_core::Box::make(-1.0, 1.0, {2});
  auto int_box = zorvan_core::Box::make(0.0, 5.0, {1}, zorvan_core::DType::Int64);
  auto tuple = zorvan_core::TupleSpace::make({zorvan_core::Discrete::make(3), zorvan_core::Box::make(-1, 1, {1})});
  auto dict = zorvan_core::DictSpace::make({{"a", zorvan_core::Discrete::make(2)}, {"b", zorvan_core::Discrete::make(4)}});
  struct Case {
    const char* name;
    Value action;
    SpacePtr space;
    Value expected;
  };
  const std::vector<Case> cases = {
      {"fraction truncates", Value(3.9), zorvan_core::Discrete::make(4), Value(3)},
      {"negative fraction", Value(-0.5), zorvan_core::Discrete::make(4), Value(0)},
      {"too large clips", Value(7), zorvan_core::Discrete::make(4), Value(3)},
      {"too small clips", Value(-3), zorvan_core::Discrete::make(4, 1), Value(1)},
      {"scores give argmax", Value::list({0.1, 0.7, 0.7}), zorvan_core::Discrete::make(3), Value(1)},
      {"empty list", Value::list(), zorvan_core::Discrete::make(3), Value(0)},
      {"one element", Value(NdArray::from_values<double>({2.0})), zorvan_core::Discrete::make(3), Value(2)},
      {"huge clips", Value(1e300), zorvan_core::Discrete::make(3), Value(2)},
      {"box clips", Value::list({3, -4}), box2, Value(NdArray::from_values<float>({1.0f, -1.0f}))},
      {"int box truncates after clip", Value(2.7), int_box, Value(NdArray::from_vector<int64_t>({2}, {1}))},
      {"int box clips huge", Value(1e300), int_box, Value(NdArray::from_vector<int64_t>({5}, {1}))},
      {"tuple part by part", Value::list({0.2, 0.9}), tuple,
       Value::tuple({Value(0), Value(NdArray::from_vector<float>({0.9f}, {1}))})},
      {"dict keeps space order", Value::dict({{"b", 1}, {"c", 2}}), dict, Value::dict({{"b", 1}})},
      {"null space", Value("anything"), nullptr, Value("anything")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Knackcell::_coerce_action_to_space(c.action, c.space), c.expected);
  }
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value(nan), zorvan_core::Discrete::make(3)), zorvan_core::ValueError);
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value(nan), int_box), zorvan_core::ValueError);
  EXPECT_THROW(Knackcell::_coerce_action_to_space(Value::list({1, 2, 3}), box2), zorvan_core::ValueError);
}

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
  EXPECT_EQ(_policy_observation_for_wire(Value(NdArray::from_vector<double>({0.1, 2}, {2}))),
            Value::list({double(0.1f), 2.0}));
  EXPECT_EQ(_policy_observation_for_wire(Value(3)), Value::list({3.0}));
  EXPECT_EQ(_safe_keys(Value(1)), Value::list({"<int>"}));
}

}  // namespace
}  // namespace zorvan_train::v2
