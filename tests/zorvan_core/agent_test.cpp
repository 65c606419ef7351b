// The agent model: its JSON form, the graph and training order, skill groups,
// curriculum state, sensors and copies for environment runners.
#include "zorvan_core/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/test_support.h"
#include "support/test_helpers.h"
#include "zorvan_core/json.h"
#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/pyfmt.h"

using namespace zorvan_core;

namespace {

// Every node kind, in canonical key order: learned skills, a controller, a
// learned selector over two skills, a skill group, a coordinated set and a
// population. Implementations are the examples' registered classes.
const char* kComposite = R"({
  "id": "composite",
  "description": "every node kind",
  "top_skill": "center",
  "sensors": [
    {"name": "x", "description": "cart position", "lambda_str": "lambda sensors: sensors['x']"},
    {"name": "theta", "lambda_str": "lambda s: s['theta']",
     "normalizer": {"type": "range", "low": -0.21, "high": 0.21}}
  ],
  "perceptors": [{"name": "lean", "impl": "remote_only.LeanPerceptor", "remote": true}],
  "skills": [
    {"name": "balance", "teacher": "cartpole.BalanceTeacher",
     "scenarios": [{"name": "short", "max_steps": 100}, {"name": "long", "max_steps": 500, "flow_ids": ["main"]}],
     "skill_config": {"learning": {"train_batch_size": 2000}, "model": {"fc_layers": [64, 64]}}},
    {"name": "drift_left", "teacher": "pilot.DriftLeftTeacher",
     "action_space": {"type": "Discrete", "n": 2, "start": 0}},
    {"name": "drift_right", "teacher": "pilot.DriftRightTeacher", "checkpoint_uri": "/data/ckpt/drift_right"},
    {"name": "recenter", "controller": "pilot.RecenterController", "description": "linear feedback"},
    {"name": "left", "teacher": "relay.CartTeacher"},
    {"name": "right", "teacher": "relay.CartTeacher", "remote": true, "coordinated_goal": true},
    {"name": "cart", "teacher": "relay.CartTeacher", "env_init": {"success_steps": 200}}
  ],
  "skill_selectors": [
    {"name": "center", "teacher": "pilot.CenterTeacher",
     "config": {"config": {"children": ["drift_left", "drift_right"]}},
     "skill_config": {"learning": {"gamma": 0.95}}}
  ],
  "skills_coordinated": [
    {"name": "pair", "type": "set", "coach": "relay.CartsCoach", "skills": ["left", "right"]},
    {"name": "swarm", "type": "population", "coach": "relay.CartsCoach",
     "populations": [{"name": "cart", "skill": "cart", "amount": 2}]}
  ],
  "skill_groups": [[{"name": "balance"}, {"name": "recenter"}]],
  "dependencies": ["lean-perceptor==1.0"]
})";

// Parses the text afresh on each call, so a test can alter its own Value without affecting
// another.
Value composite() { return json_loads(kComposite); }

// Comparing the dumped text rather than the values makes key order count as well as content.
std::string dump(const Value& v) { return json_dumps(v); }

using zorvan_test::error_of;

std::vector<std::string> names(const std::vector<SkillPtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->get_name());
  return out;
}

using Batches = std::vector<std::vector<std::string>>;

}  // namespace

TEST(AgentJson, EveryNodeKindRoundTripsUnchanged) {
  const Value input = composite();
  AgentPtr agent = Agent::from_json(input);
  // Holds because kComposite already has its keys in the order to_json() writes and leaves out
  // settings that equal their defaults.
  EXPECT_EQ(dump(agent->to_json()), dump(input));
  EXPECT_EQ(dump(Agent::from_json(agent->to_json())->to_json()), dump(input));
  EXPECT_EQ(dump(agent->clone()->to_json()), dump(input));

  // What the form describes.
  SkillPtr center = agent->get_node_by_name("center");
  auto selector = std::dynamic_pointer_cast<SkillSelector>(center);
  ASSERT_TRUE(selector);
  EXPECT_EQ(selector->get_children(), (std::vector<std::string>{"drift_left", "drift_right"}));
  // The selector states no action space; it gets one choice per child, here two.
  EXPECT_EQ(selector->get_action_space()->to_string(), "Discrete(2)");
  EXPECT_EQ(center->skill_config().learning.gamma, 0.95);
  EXPECT_EQ(agent->get_node_by_name("recenter")->type_name(), "SkillController");
  EXPECT_TRUE(agent->get_node_by_name("recenter")->is_controller());
  EXPECT_EQ(agent->get_node_by_name("balance")->type_name(), "Skill");
  EXPECT_EQ(agent->get_node_by_name("balance")->get_checkpoint_uri(), DEFAULT_CHECKPOINT_URI);
  EXPECT_EQ(agent->get_node_by_name("drift_right")->get_checkpoint_uri(), "/data/ckpt/drift_right");
  EXPECT_TRUE(agent->get_node_by_name("right")->has_coordinated_goal());

  auto pair = std::dynamic_pointer_cast<SkillCoordinatedSet>(agent->get_node_by_name("pair"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(names(pair->get_skills()), (std::vector<std::string>{"left", "right"}));
  // Compares pointers: the set refers to the agent's own node for "left", not to a second node of
  // that name.
  EXPECT_EQ(pair->get_skills()[0], agent->get_node_by_name("left"));
  auto swarm = std::dynamic_pointer_cast<SkillCoordinatedPopulation>(agent->get_node_by_name("swarm"));
  ASSERT_TRUE(swarm);
  // One population entry with amount 2 yields two numbered names, while get_skills() still holds a
  // single entry that points at the one "cart" node.
  EXPECT_EQ(swarm->get_skill_names(), (std::vector<std::string>{"cart-1", "cart-2"}));
  EXPECT_EQ(swarm->get_skills()[0].get_skill(), agent->get_node_by_name("cart"));
  EXPECT_EQ(swarm->get_skills()[0].get_amount(), 2);

  ASSERT_EQ(agent->skill_groups().size(), 1u);
  EXPECT_EQ(agent->skill_groups()[0].get_first_skill()->get_name(), "balance");
  EXPECT_EQ(agent->skill_groups()[0].get_second_skill()->get_name(), "recenter");
  EXPECT_TRUE(agent->find_sensor("theta")->should_normalize());
  EXPECT_TRUE(agent->has_remote_parts());
  // Takes the part before the dot from each remote implementation: "relay" from the skill "right"
  // and "remote_only" from the perceptor "lean". The result does not follow the order in the JSON,
  // where the perceptor comes first.
  EXPECT_EQ(agent->get_remote_loaded_modules(), (std::vector<std::string>{"relay", "remote_only"}));
}

TEST(AgentJson, ABadAgentFileNamesTheBadKey) {
  // One way to spoil a valid agent, with the dotted path and the piece of message the error must
  // contain. List positions in a path count from zero.
  struct Case {
    const char* what;
    std::function<void(Value&)> mutate;
    const char* location;
    const char* message;
  };
  // Returns a reference into the Value, so the cases edit it in place. Index 0 is "balance", 1
  // "drift_left", 2 "drift_right" and 3 "recenter"; reordering the skills in kComposite would
  // break the paths expected below.
  auto skill = [](Value& v, size_t i) -> Value& { return v["skills"].as_list()[i]; };
  const Case cases[] = {
      {"misspelt key", [&](Value& v) { skill(v, 0).as_dict().set("teachr", Value("x.Y")); }, "skills.0.teachr",
       "Extra inputs are not permitted"},
      {"no implementation", [&](Value& v) { skill(v, 1).as_dict().erase("teacher"); }, "skills.1.teacher",
       "Field required"},
      {"teacher and controller", [&](Value& v) { skill(v, 3).as_dict().set("teacher", Value("a.B")); },
       "skills.3.controller", "not both"},
      {"unknown top-level key", [](Value& v) { v.as_dict().set("skils", Value(List{})); }, "skils",
       "Extra inputs are not permitted"},
      {"bad mapping", [](Value& v) { v["sensors"].as_list()[0]["lambda_str"] = Value("sensors[0]"); },
       "sensors.0.lambda_str", "Expected a lambda expression"},
      {"bad normalizer", [](Value& v) { v["sensors"].as_list()[1]["normalizer"]["type"] = Value("zscore"); },
       "sensors.1.normalizer.type", "'range' or 'running'"},
      {"misspelt learning setting",
       [&](Value& v) { skill(v, 0)["skill_config"]["learning"].as_dict().set("gama", Value(0.9)); },
       "skills.0.skill_config.learning.gama", "Extra inputs are not permitted"},
      {"bad space", [&](Value& v) { skill(v, 1)["action_space"]["type"] = Value("Discreet"); },
       "skills.1.action_space", "Discreet"},
      {"bad scenario range", [&](Value& v) { skill(v, 0)["scenarios"].as_list()[0]["max_steps"] = Value::dict({{"uniform", 3}}); },
       "skills.0.scenarios.0.max_steps", "uniform"},
      {"unknown child", [](Value& v) { v["skill_selectors"].as_list()[0]["config"]["config"]["children"].as_list()[1] = Value("nope"); },
       "skill_selectors.0.config.config.children.1", "unknown skill 'nope'"},
      {"duplicate name", [&](Value& v) { skill(v, 2)["name"] = Value("balance"); }, "skills.2.name",
       "already used by skills.0"},
      {"name that is a path", [&](Value& v) { skill(v, 2)["name"] = Value("../../etc"); }, "skills.2.name",
       "may hold only letters"},
      {"name that climbs", [&](Value& v) { skill(v, 2)["name"] = Value(".."); }, "skills.2.name",
       "not a usable skill name"},
      {"unknown member", [](Value& v) { v["skills_coordinated"].as_list()[0]["skills"].as_list()[1] = Value("ghost"); },
       "skills_coordinated.0.skills.1", "unknown skill 'ghost'"},
      {"bad coordinated type", [](Value& v) { v["skills_coordinated"].as_list()[1]["type"] = Value("crowd"); },
       "skills_coordinated.1.type", "'set' or 'population'"},
      {"negative replicas", [](Value& v) { v["skills_coordinated"].as_list()[1]["populations"].as_list()[0]["amount"] = Value(-1); },
       "skills_coordinated.1.populations.0.amount", "Input should be"},
      {"group of three", [](Value& v) { v["skill_groups"].as_list()[0].as_list().push_back(Value::dict({{"name", "cart"}})); },
       "skill_groups.0", "exactly two members"},
      {"unknown group member", [](Value& v) { v["skill_groups"].as_list()[0].as_list()[1]["name"] = Value("who"); },
       "skill_groups.0.1.name", "unknown skill 'who'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an intact agent, so the error found can come only from its own change.
    Value v = composite();
    c.mutate(v);
    try {
      Agent::from_json(v);
      // Records a failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ValidationError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("for Agent"), std::string::npos) << text;
      // The added newline ties the match to the end of the path. Without it, "skill_groups.0"
      // would also be found inside "skill_groups.0.1.name", and an error reported too deep would
      // pass.
      EXPECT_NE(text.find(std::string(c.location) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
  }
  // Several problems are reported together.
  Value v = composite();
  // One problem sits inside a skill and the other at the top level, so a count of 2 shows that
  // checking goes on after the first.
  v["skills"].as_list()[0].as_dict().set("teachr", Value("x.Y"));
  v.as_dict().set("colour", Value("red"));
  EXPECT_NE(error_of([&] { Agent::from_json(v); }).find("2 validation errors for Agent"), std::string::npos);
  // Text that is no JSON at all.
  EXPECT_THROW(Agent::from_json_text("{\"id\": "), ValueError);
}

TEST(AgentJson, SelectorsThatReferToEachOtherAreRefused) {
  // s1 names s2 before s2 is defined. That forward reference is not the error; the error is that
  // s2 leads back to s1, and the message spells out the path from the first selector to its
  // return.
  Value v = json_loads(R"({"id": "loop", "skills": [{"name": "a", "teacher": "t.A"}],
    "skill_selectors": [
      {"name": "s1", "teacher": "t.S", "config": {"config": {"children": ["a", "s2"]}}},
      {"name": "s2", "teacher": "t.S", "config": {"config": {"children": ["s1"]}}}]})");
  const std::string text = error_of([&] { Agent::from_json(v); });
  EXPECT_NE(text.find("cycle: s1 -> s2 -> s1"), std::string::npos) << text;
}

TEST(AgentJson, ExampleAgentsRoundTripAndInitialise) {
  const auto root = std::filesystem::path(zorvan_test::source_dir()) / "examples";
  int seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // The suffix "_agent.json" has 11 characters. The length test must come first, because size()
    // is unsigned: for a shorter name, size() - 11 would wrap to a huge position and substr would
    // throw.
    if (name.size() < 11 || name.substr(name.size() - 11) != "_agent.json") continue;
    SCOPED_TRACE(entry.path().string());
    ++seen;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    AgentPtr agent = Agent::load(entry.path());
    // The file's text is parsed and dumped again before the comparison, so its spacing and line
    // breaks do not matter, but its key order and values do.
    EXPECT_EQ(dump(agent->to_json()), dump(json_loads(text.str())));
    EXPECT_NO_THROW(agent->init());
    EXPECT_TRUE(agent->is_initialized());
    // Only agents made of controllers alone have nothing to train.
    bool learns = false;
    // A single node that is not a controller is enough to set the flag, and the training order
    // must then be non-empty.
    for (const auto& node : agent->get_all_skills()) learns |= !node->is_controller();
    EXPECT_EQ(agent->get_training_order().empty(), !learns);
  }
  // Guards against a loop that passes because it found nothing, for instance after the examples
  // were moved or renamed.
  EXPECT_GE(seen, 6);
  EXPECT_THROW(Agent::load(root / "no_such_agent.json"), IOError);
}

TEST(Agent, LooksUpNodesAndNamesUnknownOnes) {
  AgentPtr agent = Agent::from_json(composite());
  EXPECT_EQ(agent->get_node_by_name("balance")->get_impl_cls(), "cartpole.BalanceTeacher");
  // The two lookups differ on an unknown name: find_node() returns null, while get_node_by_name()
  // throws and names both the skill and the agent.
  EXPECT_EQ(agent->find_node("nope"), nullptr);
  try {
    agent->get_node_by_name("nope");
    FAIL() << "found";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("Skill 'nope' not found in agent 'composite'"), std::string::npos);
  }
  // The order is plain skills, then selectors, then coordinated nodes, each in the order of the
  // JSON. The graph lists its nodes in the same order, and the fallback top skill depends on it.
  EXPECT_EQ(agent->get_all_skills_names(),
            (std::vector<std::string>{"balance", "drift_left", "drift_right", "recenter", "left", "right", "cart",
                                      "center", "pair", "swarm"}));
  EXPECT_EQ(names(agent->skill_selectors()), std::vector<std::string>{"center"});
  EXPECT_EQ(names(agent->skills_coordinated()), (std::vector<std::string>{"pair", "swarm"}));
}

// The order is a list of batches. A node appears in a batch once what it waits for is in earlier
// ones, so names within one batch do not depend on each other.
TEST(Agent, TrainingOrderPutsWhatASkillNeedsFirst) {
  AgentPtr agent = Agent::from_json(composite());
  // Controllers and members of coordinated nodes are not trained on their
  // own; the selector waits for its children.
  EXPECT_EQ(agent->get_training_order(),
            (Batches{{"balance", "drift_left", "drift_right", "pair", "swarm"}, {"center"}}));

  // A warm-up needs the older siblings trained; a group's second skill needs the first.
  Value v = composite();
  // Index 2 is "drift_right". Its older sibling is "drift_left", the child listed before it in the
  // selector "center".
  v["skills"].as_list()[2].as_dict().set("warmup", Value(true));
  // Replaces the group of kComposite. Together with the warm-up this makes a chain: "drift_left"
  // waits for "balance", "drift_right" for "drift_left", and "center" for both its children, which
  // gives four batches instead of two.
  v["skill_groups"] = json_loads(R"([[{"name": "balance"}, {"name": "drift_left"}]])");
  EXPECT_EQ(Agent::from_json(v)->get_training_order(),
            (Batches{{"balance", "pair", "swarm"}, {"drift_left"}, {"drift_right"}, {"center"}}));

  // A skill group whose second skill the first depends on cannot be ordered.
  v = composite();
  // The selector "center" waits for its child "drift_left", and the group makes "drift_left" wait
  // for "center".
  v["skill_groups"] = json_loads(R"([[{"name": "center"}, {"name": "drift_left"}]])");
  // Loading accepts this agent. The deadlock shows only when the training order is worked out,
  // which init() also trips over.
  AgentPtr looped = Agent::from_json(v);
  const std::string text = error_of([&] { looped->get_training_order(); });
  EXPECT_NE(text.find("wait on each other: drift_left, center"), std::string::npos) << text;
  EXPECT_THROW(looped->init(), ValueError);

  // An agent with no nodes has an empty order and is not an error, unlike get_top_skill(), which
  // throws on such an agent.
  EXPECT_EQ(Agent().get_training_order(), Batches{});
}

TEST(Agent, TopSkillGraphAndSiblings) {
  AgentPtr agent = Agent::from_json(composite());
  EXPECT_EQ(agent->get_top_skill()->get_name(), "center");
  // Clears the explicit choice made by "top_skill" in the JSON, so the fallback rule applies.
  // "center", "pair" and "swarm" all have no parent, and "swarm" comes last.
  agent->set_top_skill(std::nullopt);
  // The last node that is nobody's child or member.
  EXPECT_EQ(agent->get_top_skill()->get_name(), "swarm");
  EXPECT_THROW(agent->set_top_skill("ghost"), KeyError);
  // A top skill the agent does not hold is a typo, refused with its name.
  Value typo = composite();
  typo["top_skill"] = Value("gone");
  const std::string text = error_of([&] { Agent::from_json(typo); });
  EXPECT_NE(text.find("top_skill"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown skill 'gone'"), std::string::npos) << text;
  EXPECT_THROW(Agent().get_top_skill(), ValueError);

  // The graph does not exist until build_graph() has run; loading from JSON does not build it.
  EXPECT_THROW(agent->graph(), NotInitialized);
  agent->build_graph();
  EXPECT_EQ(agent->graph().nodes(), agent->get_all_skills_names());
  // Edges run from a selector to its children and from a coordinated node to its members. A
  // population has one edge per skill, not per replica, so "swarm" has the single successor "cart"
  // despite its amount of 2.
  EXPECT_EQ(agent->graph().successors("center"), (std::vector<std::string>{"drift_left", "drift_right"}));
  EXPECT_EQ(agent->graph().successors("swarm"), std::vector<std::string>{"cart"});
  EXPECT_EQ(agent->graph().predecessors("left"), std::vector<std::string>{"pair"});
  EXPECT_TRUE(agent->graph().successors("balance").empty());
  EXPECT_THROW(agent->graph().successors("ghost"), KeyError);

  // A reference to the agent's own node, so the set_warmup() call below is seen through it.
  const Skill& right = *agent->get_node_by_name("drift_right");
  EXPECT_EQ(names(agent->get_older_sibling_skills(right)), std::vector<std::string>{"drift_left"});
  EXPECT_TRUE(agent->get_older_sibling_skills(*agent->get_node_by_name("drift_left")).empty());
  // Having an older sibling is not enough: the node must also ask for a warm-up. The checks below
  // cover the reverse, a warm-up asked for by a node with no older sibling.
  EXPECT_FALSE(agent->skill_needs_warmup(right));
  agent->get_node_by_name("drift_right")->set_warmup(true);
  EXPECT_TRUE(agent->skill_needs_warmup(right));
  agent->get_node_by_name("drift_left")->set_warmup(true);
  EXPECT_FALSE(agent->skill_needs_warmup(*agent->get_node_by_name("drift_left")));  // no older sibling
}

TEST(Agent, InitChecksLocalImplementationsOnly) {
  AgentPtr agent = Agent::from_json(composite());
  EXPECT_NO_THROW(agent->init());  // the remote perceptor and skill need no local class

  Value v = composite();
  // Loading does not look classes up, so from_json() accepts a module nobody registered. init() is
  // what reports it, with the skill's name, and the agent then stays uninitialised.
  v["skills"].as_list()[0]["teacher"] = Value("nowhere.Teacher");
  AgentPtr missing = Agent::from_json(v);
  const std::string text = error_of([&] { missing->init(); });
  EXPECT_NE(text.find("Skill 'balance': No module named 'nowhere'"), std::string::npos) << text;
  EXPECT_FALSE(missing->is_initialized());

  v = composite();
  v["skills"].as_list()[3]["controller"] = Value("cartpole.BalanceTeacher");  // a teacher, not a controller
  EXPECT_THROW(Agent::from_json(v)->init(), TypeError);
}

TEST(Agent, CloneIsADeepCopy) {
  AgentPtr agent = Agent::from_json(composite());
  // Set before cloning so that both agents start with the same space. The Discrete(3) given to the
  // copy below must then leave the original's Dict in place.
  agent->set_sim_sensor_space(space_from_value(json_loads(R"({"type": "Dict", "spaces": {
      "x": {"type": "Box", "low": -4.8, "high": 4.8, "shape": [1]}}})")));
  AgentPtr copy = agent->clone();

  SkillPtr balance = copy->get_node_by_name("balance");
  // Fatal on purpose: if both agents shared the node, every change below would also hit the
  // original and the later checks would say little.
  ASSERT_NE(balance, agent->get_node_by_name("balance"));
  balance->move_to_next_scenario();
  balance->set_checkpoint_uri("/elsewhere");
  balance->set_sim_sensor_space(Discrete::make(3));
  // normalizer() gives access to the stored object, so this assignment replaces it inside the
  // copy. The original must keep its range normalizer.
  copy->find_sensor("theta")->normalizer() = Normalizer::running();
  copy->find_sensor("theta")->normalize_sample(Value(0.3));

  SkillPtr original = agent->get_node_by_name("balance");
  EXPECT_EQ(original->get_scenarios_current_idx(), 0);
  EXPECT_EQ(original->get_checkpoint_uri(), DEFAULT_CHECKPOINT_URI);
  EXPECT_EQ(original->get_sim_sensor_space()->type_name(), "Dict");
  EXPECT_EQ(agent->find_sensor("theta")->normalizer()->kind(), Normalizer::Kind::Range);
  // One sample has been counted on top of a starting count of 0.0001. The sample given to the copy
  // is therefore recorded there, and just once.
  EXPECT_DOUBLE_EQ(copy->find_sensor("theta")->normalizer()->obs_rms()->count, 1.0001);

  // Links inside the copy point at the copy's own nodes.
  auto pair = std::dynamic_pointer_cast<SkillCoordinatedSet>(copy->get_node_by_name("pair"));
  EXPECT_EQ(pair->get_skills()[1], copy->get_node_by_name("right"));
  auto swarm = std::dynamic_pointer_cast<SkillCoordinatedPopulation>(copy->get_node_by_name("swarm"));
  EXPECT_EQ(swarm->get_skills()[0].get_skill(), copy->get_node_by_name("cart"));
  EXPECT_EQ(copy->skill_groups()[0].get_first_skill(), balance);
}

TEST(Agent, SimulatorSpacesReachEveryNode) {
  AgentPtr agent = Agent::from_json(composite());
  const SpacePtr cart = space_from_value(json_loads(R"({"type": "Dict", "spaces": {
      "x": {"type": "Box", "low": -4.8, "high": 4.8, "shape": [1]}}})"));
  // Entries named after a node go to that node. "left" and "right" have their own, "cart" is
  // served by its replica name "cart-1", and nodes without an entry, such as "balance" and "pair",
  // get the whole space.
  const SpacePtr wide = DictSpace::make({{"left", cart}, {"right", cart}, {"cart-1", cart}, {"x", Box::make(0, 1, {1})}});
  agent->set_sim_sensor_space(wide);
  EXPECT_EQ(agent->get_sim_sensor_space(), wide);
  EXPECT_EQ(agent->get_node_by_name("balance")->get_sim_sensor_space(), wide);
  EXPECT_EQ(agent->get_node_by_name("left")->get_sim_sensor_space(), cart);  // its own entry
  EXPECT_EQ(agent->get_node_by_name("cart")->get_sim_sensor_space(), cart);  // its first replica's entry
  EXPECT_EQ(agent->get_node_by_name("pair")->get_sim_sensor_space(), wide);

  // The space is given as a plain description and turned into a Discrete. It reaches nodes with no
  // space of their own: "balance" and the controller "recenter" take it, while "drift_left" keeps
  // the one from its JSON.
  agent->set_action_space(Value::dict({{"type", "Discrete"}, {"n", 5}}));
  EXPECT_EQ(agent->get_node_by_name("balance")->get_action_space()->to_string(), "Discrete(5)");
  EXPECT_EQ(agent->get_node_by_name("drift_left")->get_action_space()->to_string(), "Discrete(2)");  // custom
  EXPECT_EQ(agent->get_node_by_name("center")->get_action_space()->to_string(), "Discrete(2)");  // its children
  EXPECT_EQ(agent->get_node_by_name("recenter")->get_action_space()->to_string(), "Discrete(5)");

  // The custom sensor space wins over what the simulator reports.
  SkillPtr own = agent->get_node_by_name("drift_left");
  own->set_custom_sensor_space(Discrete::make(7));
  // Setting the simulator's space afterwards is allowed, but the getter goes on returning the
  // custom one, whichever was set last.
  own->set_sim_sensor_space(Discrete::make(9));
  EXPECT_EQ(own->get_sim_sensor_space()->to_string(), "Discrete(7)");
}

// "balance" has two scenarios, so the index goes from 0 to 1 on the first move. The second move
// finds no scenario left and marks the curriculum as done instead of going past the end.
TEST(Skill, CurriculumAdvancesToMastery) {
  AgentPtr agent = Agent::from_json(composite());
  SkillPtr balance = agent->get_node_by_name("balance");
  EXPECT_EQ(balance->get_scenarios_current_idx(), 0);
  EXPECT_EQ(balance->get_current_scenario()->get_name(), "short");
  // Gives the counter something to lose: moving on must reset it to zero, so that successes in one
  // scenario do not count towards the next.
  balance->add_success();
  balance->move_to_next_scenario();
  EXPECT_EQ(balance->success_count(), 0);
  EXPECT_EQ(balance->get_scenarios_current_idx(), 1);
  EXPECT_EQ(balance->get_current_scenario()->get_flow_ids(), std::vector<std::string>{"main"});
  EXPECT_FALSE(balance->is_done_training());
  balance->move_to_next_scenario();
  EXPECT_TRUE(balance->is_done_training());
  EXPECT_EQ(balance->get_scenarios_current_idx(), 1);  // stays on the last one
  // Two separate flags: is_done_training() turned true by running out of scenarios, while
  // done_training() stays false until set_done_training() is called.
  EXPECT_FALSE(balance->done_training());
  balance->set_done_training(true);

  // Another copy takes the state over (the trainer reading back what an
  // environment's copy learnt).
  AgentPtr other = Agent::from_json(composite());
  SkillPtr fresh = other->get_node_by_name("balance");
  // Carries over the position in the curriculum and both flags, even though the two nodes belong
  // to different agents.
  fresh->update(*balance);
  EXPECT_TRUE(fresh->is_done_training());
  EXPECT_TRUE(fresh->done_training());
  EXPECT_EQ(fresh->get_scenarios_current_idx(), 1);
  // State is taken only from a matching skill; "cart" is refused as a source for "balance".
  EXPECT_THROW(fresh->update(*other->get_node_by_name("cart")), ValueError);

  // Without scenarios the task itself is the one thing to master.
  SkillPtr cart = agent->get_node_by_name("cart");
  EXPECT_EQ(cart->get_scenarios_current_idx(), std::nullopt);
  EXPECT_EQ(cart->get_current_scenario(), std::nullopt);
  // With no list to step through, a single move completes the training, and there is no current
  // scenario before it.
  cart->move_to_next_scenario();
  EXPECT_TRUE(cart->is_done_training());
}

TEST(Skill, ImplementationsComeFromTheRegistry) {
  AgentPtr agent = Agent::from_json(composite());
  auto teacher = agent->get_node_by_name("cart")->make_teacher();
  ASSERT_TRUE(teacher);
  EXPECT_EQ(teacher->reference(), "relay.CartTeacher");
  // The cast shows that the instance is a real controller object and not just some registered
  // class.
  EXPECT_TRUE(std::dynamic_pointer_cast<SkillController>(agent->get_node_by_name("recenter")->get_impl_cls_instance()));
  EXPECT_TRUE(agent->get_node_by_name("pair")->make_coach());
  // Asking a node for a kind of implementation it does not have is a TypeError, not a null result:
  // "recenter" has a controller and no teacher, and "pair" has a coach and no controller.
  EXPECT_THROW(agent->get_node_by_name("recenter")->make_teacher(), TypeError);
  EXPECT_THROW(agent->get_node_by_name("pair")->make_controller(), TypeError);
}

TEST(Agent, BuildsFromPartsLikeTheShortForm) {
  // No id is given, so the JSON form below must hold a null "id", and an agent with a null id must
  // load again.
  auto agent = std::make_shared<Agent>(std::nullopt);
  // The same helper covers list positions and dictionary keys: index 2 of [10, 20, 30] gives 30,
  // and key "v" gives 1.5.
  agent->add_sensors({Sensor::reading_index("a", "", Value(2)), Sensor::reading_index("b", "speed", Value("v"))});
  EXPECT_EQ(agent->find_sensor("a")->compute(Value::list({10, 20, 30})), Value(30));
  EXPECT_EQ(agent->find_sensor("b")->compute(Value::dict({{"v", 1.5}})), Value(1.5));
  // The index is written out as lambda text, which is what lets a sensor built in code survive the
  // trip through JSON.
  EXPECT_EQ(agent->find_sensor("b")->lambda_str(), "lambda sensors: sensors['v']");
  // An index must be a whole number or a string; 1.5 is neither.
  EXPECT_THROW(Sensor::reading_index("c", "", Value(1.5)), TypeError);
  // The name "a" is already taken by the first sensor added above.
  EXPECT_THROW(agent->add_sensors({std::make_shared<Sensor>("a")}), ValueError);

  agent->add_skill(std::make_shared<Skill>("walk", "corridor.WalkTeacher"));
  agent->add_skill(Skill::make_controller("stop", "pilot.CatchController"));
  EXPECT_THROW(agent->add_skill(std::make_shared<Skill>("walk", "x.Y")), ValueError);
  // A selector's children must be in the agent before the selector is added, so skills have to be
  // added first.
  EXPECT_THROW(agent->add_skill(std::make_shared<SkillSelector>("s", "x.Y", std::vector<std::string>{"ghost"})),
               ValueError);
  agent->add_skill(std::make_shared<SkillSelector>("s", "pilot.CenterTeacher", std::vector<std::string>{"walk", "stop"}));
  agent->add_skill_group("walk", "stop");
  // The two members must differ, since the second waits for the first and a skill cannot wait for
  // itself.
  EXPECT_THROW(agent->add_skill_group("walk", "walk"), ValueError);
  EXPECT_EQ(agent->to_json()["id"], Value());
  AgentPtr back = Agent::from_json(agent->to_json());
  EXPECT_EQ(dump(back->to_json()), dump(agent->to_json()));
  // Initialising the reloaded agent shows that the implementation names came through JSON intact
  // and are still found.
  EXPECT_NO_THROW(back->init());
}

TEST(Sensor, ComputesNormalisesAndKnowsItsSpace) {
  const SpacePtr sim = space_from_value(json_loads(R"({"type": "Dict", "spaces": {
      "x": {"type": "Box", "low": -4.8, "high": 4.8, "shape": [1]},
      "pos": {"type": "Box", "low": [0, -1], "high": [10, 1], "shape": [2]}}})"));
  // With no mapping, a sensor reads the simulator sensor of its own name. A missing one is
  // reported with both names, which here are the same.
  Sensor by_name("x");
  EXPECT_EQ(by_name.raw_space(sim), space_as<DictSpace>(sim)->at("x"));
  const std::string missing = error_of([&] { by_name.compute(Value::dict({{"y", 1}})); });
  EXPECT_NE(missing.find("Sensor 'x' reads the simulator sensor 'x'"), std::string::npos) << missing;

  Sensor element("p0", "", "lambda s: s['pos'][0]");
  EXPECT_EQ(element.compute(Value::dict({{"pos", NdArray::from_values<double>({3.0, 0.5})}})), Value(3.0));
  EXPECT_EQ(element.raw_space(sim)->to_string(), "Box(-inf, inf, (), float32)");  // inferred from a sample
  Sensor direct("pos", "", "lambda s: s['pos']");
  EXPECT_EQ(direct.raw_space(sim), space_as<DictSpace>(sim)->at("pos"));
  const SpacePtr flat = Box::make(NdArray::from_values<double>({0, -1}), NdArray::from_values<double>({10, 1}));
  // Indexing a flat Box directly keeps the bounds of that element: position 1 has low -1 and high
  // 1. The element read through a dictionary above loses its bounds.
  EXPECT_EQ(Sensor("p1", "", "lambda s: s[1]").raw_space(flat)->to_string(), Box::make(-1.0, 1.0, {})->to_string());
  EXPECT_THROW(Sensor("k", "", "lambda s: s['nope']").raw_space(sim), ValueError);
  // Arithmetic on the sensor leaves no entry to look up, so the test pins down just the shape,
  // which stays that of "pos".
  Sensor computed("norm", "", "lambda s: s['pos'] * 2");
  EXPECT_EQ(space_as<Box>(computed.raw_space(sim))->shape(), (Shape{2}));
  // An empty list has no element 0. The error is prefixed with the sensor's name and its lambda,
  // so the failing mapping can be found among many.
  const std::string failing = error_of([&] { element.compute(Value::dict({{"pos", Value::list({})}})); });
  EXPECT_NE(failing.find("Sensor 'p0' (lambda s: s['pos'][0]): "), std::string::npos) << failing;

  Sensor ranged("theta", "", "lambda s: s['x'][0]");
  // The range -2 to 2 is mapped onto -1 to 1, so 1.0 becomes 1.0 / 2 = 0.5. For 9.0 the same sum
  // gives 4.5, which is cut to 1.0.
  ranged.set_normalizer(Normalizer::range(Value(-2.0), Value(2.0)));
  EXPECT_EQ(ranged.normalize_sample(Value(1.0)), Value(0.5));
  EXPECT_EQ(ranged.normalize_sample(Value(9.0)), Value(1.0));  // clipped
  EXPECT_EQ(ranged.space(sim)->to_string(), Box::make(-1.0, 1.0, {})->to_string());

  Sensor running("v", "", "lambda s: s['pos']");
  running.set_normalizer(Normalizer::running(1e-8, 5.0));
  // The first element alternates between 3 and 1, a hundred times each, for a mean of 2 and a
  // variance of 1. The second is constantly 7, so its variance shrinks towards zero, the case
  // where a plain division would break down.
  for (int i = 0; i < 200; ++i) running.normalize_sample(Value(NdArray::from_values<double>({i % 2 ? 1.0 : 3.0, 7.0})));
  const RunningMeanStd& rms = *running.normalizer()->obs_rms();
  EXPECT_NEAR(rms.mean.as_array().get(0), 2.0, 1e-3);
  EXPECT_NEAR(rms.var.as_array().get(0), 1.0, 1e-2);
  // Expected values are (3 - 2) / 1 = 1 and 7 - 7 = 0. The call also feeds this sample into the
  // statistics, which is one reason for the wider tolerance on the first element.
  Value y = running.normalize_sample(Value(NdArray::from_values<double>({3.0, 7.0})));
  EXPECT_NEAR(y.as_array().get(0), 1.0, 2e-2);
  EXPECT_NEAR(y.as_array().get(1), 0.0, 1e-3);
  EXPECT_EQ(y.as_array().dtype(), DType::Float32);
  // The statistics travel with the JSON form.
  SensorPtr back = Sensor::from_json(running.to_json());
  EXPECT_EQ(*back, running);
  EXPECT_EQ(*SensorSchema::from_json(ranged.to_json()), ranged);
  // "back" carries a lambda and "plain" has none, which is what separates mapped sensors from
  // unmapped ones.
  EXPECT_EQ(get_mapped_sensors({back, std::make_shared<Sensor>("plain")}).size(), 1u);
  EXPECT_EQ(get_unmapped_sensors({back, std::make_shared<Sensor>("plain")})[0]->name(), "plain");
}

TEST(Scenario, FlatFormAndConstantSettings) {
  Scenario s = Scenario::from_json(json_loads(R"({"name": "easy", "length": 4,
      "start": {"uniform": [-0.5, 0.1]}, "flow_ids": ["reach"]})"));
  EXPECT_EQ(s.get_name(), "easy");
  EXPECT_EQ(s.get_flow_ids(), std::vector<std::string>{"reach"});
  // Just "length" and "start" count as fields; the name and the flow ids are kept apart from them,
  // although the JSON form puts all four side by side.
  EXPECT_EQ(s.fields().size(), 2u);
  EXPECT_EQ(dump(s.to_json()), R"({"name": "easy", "length": 4, "start": {"uniform": [-0.5, 0.1]}, "flow_ids": ["reach"]})");
  // Replaces the uniform range by its midpoint: (-0.5 + 0.1) / 2 = -0.2.
  s.convert_to_constant();
  EXPECT_EQ(s.fields().at("start"), Value(-0.2));
  // Because the JSON form is flat, a field called "name" would collide with the scenario's own
  // name.
  EXPECT_THROW(Scenario("x", Dict{{"name", Value(1)}}), ValueError);
  // A bare string is not accepted as a list of one.
  EXPECT_THROW(Scenario::from_json(json_loads(R"({"flow_ids": "reach"})")), ValidationError);
}

// Bytes that are no UTF-8 are refused wherever they sit in the agent, with
// the place named, whether the agent comes as text, as a file or as a value.
TEST(Agent, TextThatIsNotUtf8IsRefusedWithItsPlace) {
  // The bytes fail in different ways: \xe9 opens a sequence that never continues, \xff cannot
  // occur in UTF-8, and \xc3 is followed by "(" instead of a continuation byte. A spoilt key
  // cannot itself be quoted in the path, so its place reads "(a key)".
  struct Case {
    const char* what;
    std::function<void(Value&)> spoil;
    const char* place;
  } cases[] = {
      {"a description", [](Value& a) { a["description"] = Value(std::string("caf\xe9")); }, "at description"},
      {"a sensor name", [](Value& a) { a["sensors"].items()[0]["name"] = Value(std::string("\xff")); },
       "at sensors.0.name"},
      {"a key", [](Value& a) { a["skills"].items()[0].as_dict().set(std::string("\xc3("), Value(1)); },
       "at skills.0.(a key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value agent = composite();
    c.spoil(agent);
    try {
      Agent::from_json(agent);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("not valid UTF-8: the text ") + c.place), std::string::npos)
          << e.what();
    }
  }
  // The same through a file: the error names the file.
  const std::string path = ::testing::TempDir() + "/agent-latin1.json";
  {
    std::ofstream out(path, std::ios::binary);
    // Escapes are not processed in a raw string, so the literal is split to put the single byte
    // \xe9 into the file.
    out << R"({"id": "x", "description": "caf)" << '\xe9' << R"(", "skills": []})";
  }
  try {
    Agent::load(path);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("not valid UTF-8"), std::string::npos) << e.what();
  }
  // Reached even when a check above fails, since the EXPECT macros and ADD_FAILURE do not leave
  // the test.
  std::remove(path.c_str());
  // Text in other scripts is UTF-8 like any other.
  Value fine = composite();
  fine["description"] = Value("Gleichgewicht \u00fcben, \u5e73\u8861");
  EXPECT_NO_THROW(Agent::from_json(fine));
}

TEST(SkillConfig, WritesOnlyWhatDiffersAndChecksValues) {
  // A null "gamma" counts as not given: it keeps the default, raises no error and is missing from
  // the compact form below. Sections are written in a fixed order, so "resources" comes out before
  // "learning" although the input has them the other way round.
  SkillConfig c = SkillConfig::from_value(json_loads(R"({"learning": {"train_batch_size": 500, "gamma": null},
      "resources": {"workers": 2}})"));
  EXPECT_EQ(c.resources.workers, 2);
  EXPECT_EQ(c.learning.train_batch_size, 500);
  EXPECT_EQ(c.model.fc_layers, (std::vector<int64_t>{256, 256}));
  EXPECT_EQ(dump(c.to_compact_value()), R"({"resources": {"workers": 2}, "learning": {"train_batch_size": 500}})");
  EXPECT_EQ(dump(SkillConfig{}.to_compact_value()), "{}");
  // Four faults across three sections, reported in one go: a gamma above 1, an unknown clipping
  // mode, a maximum timeout below the timeout itself, and a layer of width 0. The timeout fault
  // involves two keys and is reported at the maximum.
  const std::string text = error_of([] {
    SkillConfig::from_value(json_loads(R"({"learning": {"gamma": 1.5, "grad_clip_by": "max"},
        "resources": {"sample_timeout_s": 10, "sample_timeout_s_max": 5}, "model": {"fc_layers": [64, 0]}})"));
  });
  EXPECT_NE(text.find("4 validation errors"), std::string::npos) << text;
  EXPECT_NE(text.find("learning.gamma"), std::string::npos) << text;
  EXPECT_NE(text.find("learning.grad_clip_by"), std::string::npos) << text;
  EXPECT_NE(text.find("resources.sample_timeout_s_max"), std::string::npos) << text;
  EXPECT_NE(text.find("model.fc_layers.1"), std::string::npos) << text;
}

// Counts past their upper bound are refused with the key and the bound, so
// a typo cannot start millions of runner threads or a run of years.
TEST(SkillConfig, CountsPastTheirBoundAreRefused) {
  // A config with one count too large and the key the error must name. 10000001 is just one past
  // the accepted 10000000. 4611686018427387904 is 2 to the power 62, which still fits a signed
  // 64-bit integer, so the bound refuses it and not the parser.
  struct Case {
    const char* config;
    const char* named;
  } cases[] = {
      {R"({"resources": {"workers": 10000000}})", "resources.workers"},
      {R"({"resources": {"envs_per_worker": 1025}})", "resources.envs_per_worker"},
      {R"({"resources": {"learner_workers": 4611686018427387904}})", "resources.learner_workers"},
      {R"({"learning": {"training_cycles": 10000001}})", "learning.training_cycles"},
      {R"({"model": {"fc_layers": [64, 1000000000]}})", "model.fc_layers.1"},
  };
  for (const auto& c : cases) {
    const std::string text = error_of([&] { SkillConfig::from_value(json_loads(c.config)); });
    EXPECT_NE(text.find(c.named), std::string::npos) << text;
    EXPECT_NE(text.find("Input should be less than or equal to"), std::string::npos) << text;
  }
  // Values exactly on the bound are accepted, so the limits are inclusive.
  const SkillConfig edge = SkillConfig::from_value(json_loads(
      R"({"resources": {"workers": 1024}, "learning": {"training_cycles": 10000000}, "model": {"fc_layers": [16384]}})"));
  EXPECT_EQ(edge.resources.workers, 1024);
}

TEST(KnackmillContext, CarriesAnyNetworkManagerHandle) {
  KnackmillContext ctx;
  EXPECT_FALSE(ctx.has_network_mgr());
  // Asking an empty context for a handle gives null instead of throwing.
  EXPECT_EQ(ctx.network_mgr_as<int>(), nullptr);
  ctx.network_mgr = std::string("handle");
  ASSERT_NE(ctx.network_mgr_as<std::string>(), nullptr);
  EXPECT_EQ(*ctx.network_mgr_as<std::string>(), "handle");
  // The handle is returned only under the type it was stored as. Any other type gives null, so
  // callers must check the pointer before using it.
  EXPECT_EQ(ctx.network_mgr_as<int>(), nullptr);
  // A copied context still gives access to the handle under its stored type.
  KnackmillContext copy = ctx;
  EXPECT_EQ(*copy.network_mgr_as<std::string>(), "handle");
}
