#include "zorvan_train/v2/nodes/skill.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <chrono>

#include "support/http_servers.h"
#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::v2::nodes::skill {
namespace {

using zorvan_core::Value;

Value json(const char* text) { return zorvan_core::json_loads(text); }

// Loads an agent from the source tree's examples, independent of the working directory, and
// initialises it before handing it out. Each call loads anew, so a test may change its agent
// freely.
AgentPtr example(const char* relative) {
  auto agent = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) / "examples" / relative);
  agent->init();
  return agent;
}

// Keeps the order of the section, so the comparisons below pin order as well as content.
std::vector<std::string> names(const Value& section) {
  std::vector<std::string> out;
  for (const auto& e : section.items()) out.push_back(e.at("name").as_string());
  return out;
}

TEST(SkillNodeSettings, BooleansTopicsAndAgentText) {
  // "YES " shows that case and surrounding blanks do not matter. The accepted words are a fixed
  // set: "on" and "enabled" count as false, as does the empty text.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, bool>>{
           {"YES ", true}, {"1", true}, {"y", true}, {"True", true}, {"on", false}, {"", false}, {"enabled", false}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(_to_bool(text), expected);
  }
  // A topic of blanks counts as not set. The perceptor variable is cleared too, so that the
  // built-in default is what answers.
  setenv("ZORVAN_SKILL_INPUT_TOPIC", "   ", 1);
  unsetenv("ZORVAN_PERCEPTOR_OUTPUT_TOPIC");
  EXPECT_EQ(_resolve_input_topic(), "zorvan.perceptor.output");
  setenv("ZORVAN_SKILL_INPUT_TOPIC", " in.topic ", 1);
  EXPECT_EQ(_resolve_input_topic(), "in.topic");
  unsetenv("ZORVAN_SKILL_INPUT_TOPIC");

  // An absent or empty argument falls back to this variable, so a value left in the environment
  // would hide the "is required" error.
  unsetenv("AGENT_JSON");
  struct Case {
    std::optional<std::string> text;
    const char* error;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "AGENT_JSON is required"},
                                         {"   ", "AGENT_JSON is required"},
                                         {"[1, 2]", "AGENT_JSON must be a JSON object"}}) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    try {
      _load_agent(c.text);
      // Reached only if nothing was thrown; without it a call that wrongly succeeds would pass
      // unnoticed.
      ADD_FAILURE();
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  auto agent = example("selector/selector_agent.json");
  setenv("AGENT_JSON", agent->to_json_text().c_str(), 1);
  // The empty argument makes the loader take the agent from the environment. Comparing skill names
  // checks that the JSON text survives the round trip.
  EXPECT_EQ(_load_agent(std::string())->get_all_skills_names(), agent->get_all_skills_names());
  unsetenv("AGENT_JSON");

  // Order of precedence: a non-empty argument wins, then the variable, and with neither the first
  // skill of the first group in the training order.
  setenv("SKILL_TO_TRAIN", "drift_right", 1);
  EXPECT_EQ(_resolve_skill_to_train(agent, std::string()), "drift_right");
  EXPECT_EQ(_resolve_skill_to_train(agent, std::string("center")), "center");
  unsetenv("SKILL_TO_TRAIN");
  EXPECT_EQ(_resolve_skill_to_train(agent, std::nullopt), agent->get_training_order().front().front());
}

// The selector "center" chooses between drift_left and drift_right. Cutting at it keeps both
// children, while cutting at a child keeps that skill alone and leaves selectors and groups empty.
TEST(SkillNodeCut, KeepsSuccessorsAndGroupsAndRewritesSelectorChildren) {
  auto agent = example("selector/selector_agent.json");
  auto cut = cut_agent_by_skill(agent, "center");
  Value data = cut->to_json();
  EXPECT_EQ(names(data.at("skills")), (std::vector<std::string>{"drift_left", "drift_right"}));
  EXPECT_EQ(names(data.at("skill_selectors")), (std::vector<std::string>{"center"}));

  auto leaf = cut_agent_by_skill(agent, "drift_left");
  Value leaf_data = leaf->to_json();
  EXPECT_EQ(names(leaf_data.at("skills")), (std::vector<std::string>{"drift_left"}));
  EXPECT_TRUE(leaf_data.at("skill_selectors").items().empty());
  EXPECT_TRUE(leaf_data.at("skill_groups").items().empty());
  // A top skill outside the cut is dropped with the rest, and one inside kept.
  agent->set_top_skill("center");
  EXPECT_EQ(cut_agent_by_skill(agent, "drift_left")->get_top_skill()->get_name(), "drift_left");
  // The cut to drift_left just before has not changed the source agent, so "center" is still found
  // here with its top skill in place.
  EXPECT_EQ(cut_agent_by_skill(agent, "center")->get_top_skill()->get_name(), "center");
  try {
    cut_agent_by_skill(agent, "nope");
    ADD_FAILURE();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "Skill 'nope' not found in agent");
  }
}

TEST(SkillNodeEndpoints, FlattenDedupeAndAssignByName) {
  // Strings are collected depth first in map order, through lists and nested maps; a value such as
  // 5 yields nothing.
  EXPECT_EQ(_flatten_endpoints(json(R"({"a": "x", "b": ["y", "z"], "c": {"d": "w"}})")),
            (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_TRUE(_flatten_endpoints(Value(5)).empty());
  EXPECT_EQ(_dedupe_preserve_order({"a", "b", "a", "c", "b"}), (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    const char* name;
    std::vector<std::string> required;
    Value by_name;
    std::vector<std::string> pool;
    Value expected;  // null: error
    const char* error;
  };
  // Named assignments are placed first, then the remaining skills take unused pool entries in
  // order. In "explicit first" t2 holds "b", so t1 gets "a" and follows t2 in the result. A named
  // endpoint need not be in the pool, but two skills may not share one.
  const std::vector<Case> cases = {
      {"pool in order", {"t1", "t2"}, Value(), {"a", "b"}, json(R"({"t1": "a", "t2": "b"})"), ""},
      {"explicit first", {"t1", "t2"}, json(R"({"t2": "b"})"), {"a", "b"}, json(R"({"t2": "b", "t1": "a"})"), ""},
      {"explicit outside pool", {"t1"}, json(R"({"t1": "q"})"), {"a"}, json(R"({"t1": "q"})"), ""},
      {"same endpoint twice", {"t1", "t2"}, json(R"({"t1": "a", "t2": "a"})"), {}, Value(),
       "scale_via_cluster=True requires distinct remote_teacher resources per remote skill"},
      {"too few", {"t1", "t2", "t3"}, Value(), {"a", "b"}, Value(),
       "scale_via_cluster=True requires one remote_teacher endpoint per remote skill: needed=3 assigned=2"},
      {"list is no map", {"t1"}, json(R"(["a"])"), {"a"}, Value(),
       "remote_teacher_by_name must be an object when provided"},
      {"empty list counts as none", {"t1"}, json("[]"), {"a"}, json(R"({"t1": "a"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null `expected` marks an error case, whose message must match in full.
    if (c.expected.is_null()) {
      try {
        _assign_by_name(c.required, c.by_name, c.pool, "remote_teacher");
        ADD_FAILURE();
      } catch (const zorvan_core::ValueError& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      Value got = _assign_by_name(c.required, c.by_name, c.pool, "remote_teacher");
      EXPECT_EQ(got, c.expected);
      // Checks the key order on its own, in addition to the equality of the maps.
      EXPECT_EQ(got.as_dict().keys(), c.expected.as_dict().keys());
    }
  }
}

TEST(SkillNodeEndpoints, RemoteSkillsGetOneDistinctEndpointEach) {
  auto agent = example("selector/selector_agent.json");
  for (const auto& n : {"drift_left", "drift_right"}) agent->get_node_by_name(n)->set_remote(true);
  // "t-a" is given twice, in the list and alone. Counted once, it leaves two distinct endpoints
  // for the two remote skills.
  Value urls = json(R"({"remote_teachers": ["t-a", "t-b"], "remote_teacher": "t-a", "sim": "s"})");
  Value out = _assign_cluster_skill_endpoints(agent, urls, true);
  EXPECT_EQ(out.at("remote_teacher_by_name"), json(R"({"drift_left": "t-a", "drift_right": "t-b"})"));
  EXPECT_EQ(out.at("remote_teacher"), Value("t-a"));
  EXPECT_EQ(out.at("sim"), Value("s"));
  EXPECT_EQ(urls.get("remote_teacher_by_name"), Value());  // the argument is untouched

  EXPECT_EQ(_assign_cluster_skill_endpoints(agent, urls, false), urls);
  try {
    // The hint key is there but its text is empty, so it adds no endpoint and the call fails with
    // assigned=0. Without any hint key the URLs come back unchanged.
    _assign_cluster_skill_endpoints(agent, json(R"({"remote_teacher": ""})"), true);
    ADD_FAILURE();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "scale_via_cluster=True requires one remote_teacher endpoint per remote skill: needed=2 assigned=0");
  }
  // Without hint keys nothing is assigned.
  EXPECT_EQ(_assign_cluster_skill_endpoints(agent, json(R"({"sim": "s"})"), true), json(R"({"sim": "s"})"));

  unsetenv("ENVIRONMENT_NAME");
  // With scaling off no environment name is needed and the result is an empty map; with it on, an
  // empty name counts as a missing one.
  EXPECT_EQ(_resolve_connection_urls(false, std::nullopt, std::nullopt), Value::dict());
  try {
    _resolve_connection_urls(true, std::string(), std::nullopt);
    ADD_FAILURE();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "scale_via_cluster=True requires ENVIRONMENT_NAME");
  }
}

// A named training environment that has published nothing yet: the node
// gets its conventional service names on the first poll and assigns the
// skill one, instead of waiting out the time-out and giving up.
TEST(SkillNodeEndpoints, ANamedEnvironmentAnswersWithItsServiceNamesAtOnce) {
  zorvan_test::KubeApiServer api({.tls = false, .token = "tok"});
  // The object has metadata and a spec but no status, so the names expected below can only be
  // derived from "env1" and "ns".
  api.put_object("/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env1",
                 json(R"({"metadata": {"name": "env1", "namespace": "ns"}, "spec": {"groups": 1}})"));
  zorvan_test::TempDir dir("skill-derived");
  const auto kubeconfig = api.write_kubeconfig(dir.path() / "config", "tok", "ns");
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  // Kubernetes sets this variable inside a cluster; clearing it keeps the lookup on the kubeconfig
  // written above.
  unsetenv("KUBERNETES_SERVICE_HOST");
  const auto start = std::chrono::steady_clock::now();
  Value urls = _resolve_connection_urls(true, std::string("env1"), std::string("ns"), 60.0);
  // Half of the 60 second time-out passed in, so a call that waits it out fails here, while a slow
  // machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(api.requests().size(), 1u);  // one poll
  EXPECT_EQ(urls.at("remote_teacher"), Value("env1-skill.ns.svc.cluster.local"));
  EXPECT_EQ(urls.at("sim"), Value("env1-simulator.ns.svc.cluster.local"));

  auto agent = example("balance/balance_agent.json");
  agent->get_node_by_name("balance")->set_remote(true);
  Value assigned = _assign_cluster_skill_endpoints(agent, urls, true);
  // A single "remote_teacher" text is enough as the pool when only one skill is remote.
  EXPECT_EQ(assigned.at("remote_teacher_by_name"), Value::dict({{"balance", "env1-skill.ns.svc.cluster.local"}}));
  unsetenv("KUBECONFIG");
}

}  // namespace
}  // namespace zorvan_train::v2::nodes::skill
