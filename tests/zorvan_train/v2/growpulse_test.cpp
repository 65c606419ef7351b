/*
 * Checks when growpulse asks for more replicas and what happens when it acts, locally or through
 * the Kubernetes stubs. Configurations come from JSON text, so reading the settings is covered
 * along the way. The decision table feeds statistics and replica counts to should_scale_up and
 * compares the reason word for word. The local tests then pass factories to scale_up_local and
 * compare names, counts and log text. No state is shared between tests.
 */
#include "zorvan_train/v2/growpulse.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::TrainerTargetV2Config;
using zorvan_core::Value;
using zorvan_test::LogCapture;

TrainerTargetV2Config config_of(const char* json) {
  return TrainerTargetV2Config::from_value(zorvan_core::json_loads(json));
}

// Reasons are compared whole, so number formatting is pinned too: the measured throughput has one
// decimal, as 12.34 gives 12.3, while the target prints as it was written, 10 or 10.0.
TEST(GrowpulseShouldScaleUp, ReasonsInTestOrder) {
  struct Case {
    const char* name;
    const char* config;
    const char* stats;
    // The count held against the limit is replicas when present and sim otherwise: {replicas 3,
    // sim 5} reaches a limit of 3, and {sim 2} stays below it.
    ReplicaCounts counts;
    // The earlier throughput. Without one, or when it is zero or negative, the gain test is
    // skipped, as a relative gain needs a positive base.
    std::optional<double> last;
    bool decision;
    const char* reason;
  };
  // The minimum gain is a fraction of the earlier throughput. Going from 5 to 6 is a gain of 0.2
  // and passes 0.1; from 5 to 4 gives -20.0%, and from 8.0 to 8.4 gives 5.0%, both refused.
  const char* on = R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 10,
                       "growpulse_max_replicas": 4, "growpulse_min_improvement_ratio": 0.1})";
  // The first row passes a bare number as throughput, which raises TypeError once growpulse is
  // enabled, so it also shows that the switch is tested before the statistics are read.
  const Case cases[] = {
      {"disabled wins over everything", R"({"enable_growpulse": false})", R"({"throughput": 5})", {}, 1.0, false,
       "growpulse disabled"},
      {"no throughput counts as zero", on, "{}", {{"replicas", 1}}, std::nullopt, true, "throughput 0.0 < target 10"},
      {"no rate counts as zero", on, R"({"throughput": {}})", {}, std::nullopt, true, "throughput 0.0 < target 10"},
      {"above a float target", R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 10.0})",
       R"({"throughput": {"steps_per_second": 12.34}})", {}, std::nullopt, false, "throughput 12.3 >= target 10.0"},
      {"equal to the target", on, R"({"throughput": {"steps_per_second": 10}})", {}, std::nullopt, false,
       "throughput 10.0 >= target 10"},
      {"replicas key counts before sim",
       R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 10, "growpulse_max_replicas": 3})",
       R"({"throughput": {"steps_per_second": 1}})", {{"replicas", 3}, {"sim", 5}}, std::nullopt, false,
       "at max replicas 3"},
      {"sim counts without replicas",
       R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 10, "growpulse_max_replicas": 3})",
       R"({"throughput": {"steps_per_second": 1}})", {{"sim", 2}}, std::nullopt, true, "throughput 1.0 < target 10"},
      {"small gain", R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 20,
                        "growpulse_min_improvement_ratio": 0.1})",
       R"({"throughput": {"steps_per_second": 8.4}})", {}, 8.0, false, "improvement 5.0% below min 0.1"},
      {"losing throughput", on, R"({"throughput": {"steps_per_second": 4}})", {}, 5.0, false,
       "improvement -20.0% below min 0.1"},
      {"earlier zero skips the gain test",
       R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 20})",
       R"({"throughput": {"steps_per_second": 8.4}})", {}, 0.0, true, "throughput 8.4 < target 20"},
      {"earlier negative skips the gain test", R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 20})",
       R"({"throughput": {"steps_per_second": 8.4}})", {}, -3.0, true, "throughput 8.4 < target 20"},
      {"enough gain", on, R"({"throughput": {"steps_per_second": 6}})", {}, 5.0, true, "throughput 6.0 < target 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [decision, reason] =
        should_scale_up(config_of(c.config), zorvan_core::json_loads(c.stats), c.counts, c.last);
    EXPECT_EQ(decision, c.decision);
    EXPECT_EQ(reason, c.reason);
  }
}

TEST(GrowpulseShouldScaleUp, MalformedStatisticsAndSettingsAreErrors) {
  // Growpulse has to be on here, because a disabled configuration gets its answer before a
  // malformed throughput is noticed.
  const auto cfg = config_of(R"({"enable_growpulse": true})");
  EXPECT_THROW(should_scale_up(cfg, zorvan_core::json_loads(R"({"throughput": 3})"), {}), zorvan_core::TypeError);
  EXPECT_THROW(should_scale_up(cfg, zorvan_core::json_loads(R"({"throughput": {"steps_per_second": "x"}})"), {}),
               zorvan_core::TypeError);
  EXPECT_THROW(config_of(R"({"growpulse_target_steps_per_second": "fast"})"), zorvan_core::Error);
  EXPECT_THROW(config_of(R"({"growpulse_max_replicas": 1.5})"), zorvan_core::Error);
}

TEST(GrowpulseSettings, RoundTripKeepsTheNumbersAsWritten) {
  const auto cfg = config_of(R"({"enable_growpulse": true, "growpulse_target_steps_per_second": 10,
                                 "growpulse_max_replicas": 2, "growpulse_min_improvement_ratio": 0.25})");
  EXPECT_TRUE(cfg.enable_growpulse);
  EXPECT_EQ(cfg.growpulse_max_replicas, 2);
  EXPECT_EQ(cfg.growpulse_target_steps_per_second, Value(10));
  EXPECT_EQ(TrainerTargetV2Config::from_value(cfg.to_value()), cfg);
  EXPECT_TRUE(cfg.extras.empty()) << "the growpulse keys are fields, not extras";
}

// Records the order in which factories run. They capture this, so the object must outlive them and
// stay at the same address.
struct Made {
  std::vector<std::string> calls;
  ComponentFactory named(std::string name) {
    return [this, name] {
      calls.push_back(name);
      return Component{name, std::any(42)};
    };
  }
};

// The sim and skill factories are required and perceptor is optional. With sim alone nothing is
// created at all, not even the sim that could have been, and the counts stay as they were.
TEST(GrowpulseScaleUpLocal, AddsOneReplicaSetOrSaysWhyNot) {
  struct Case {
    const char* name;
    std::vector<std::string> roles;
    ReplicaCounts counts;
    int64_t max_replicas;
    std::vector<std::string> added;
    // The new total is one more than replicas, or than sim where replicas is missing: {sim 2}
    // becomes replicas 3 and sim 3. A role without a count starts from zero, so skill becomes 1.
    ReplicaCounts expected;
    const char* log_line;
  };
  const Case cases[] = {
      {"sim and skill", {"sim", "skill"}, {{"replicas", 1}, {"sim", 1}, {"skill", 1}}, 4, {"sim-1", "skill-1"},
       {{"replicas", 2}, {"sim", 2}, {"skill", 2}}, "info Growpulse (local): added 1 replica set — sim-1, skill-1\n"},
      {"with a perceptor", {"sim", "skill", "perceptor"}, {{"replicas", 1}, {"sim", 1}, {"skill", 1}}, 4,
       {"sim-1", "skill-1", "perceptor-1"}, {{"replicas", 2}, {"sim", 2}, {"skill", 2}, {"perceptor", 1}},
       "added 1 replica set — sim-1, skill-1, perceptor-1\n"},
      {"sim without replicas", {"sim", "skill"}, {{"sim", 2}}, 4, {"sim-1", "skill-1"},
       {{"replicas", 3}, {"sim", 3}, {"skill", 1}}, "added 1 replica set"},
      {"only a sim factory", {"sim"}, {{"replicas", 1}}, 4, {}, {{"replicas", 1}},
       "warning Growpulse (local): missing factories for ['skill'] — cannot add replica set"},
      {"no factories", {}, {}, 4, {}, {}, "missing factories for ['sim', 'skill']"},
      {"full", {"sim", "skill"}, {{"replicas", 4}}, 4, {}, {{"replicas", 4}},
       "info Growpulse (local): already at max replicas (4), skipping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrainerTargetV2Config cfg;
    cfg.growpulse_max_replicas = c.max_replicas;
    Made made;
    ComponentFactories factories;
    // The -1 comes from this line and not from the counts, so the row that starts with two sims
    // still yields sim-1.
    for (const auto& role : c.roles) factories[role] = made.named(role + "-1");
    const ReplicaCounts before = c.counts;
    LogCapture logs;
    const auto [added, counts] = scale_up_local(cfg, {}, c.counts, Value::dict(), factories);
    std::vector<std::string> names;
    for (const auto& [name, handle] : added) names.push_back(name);
    EXPECT_EQ(names, c.added);
    EXPECT_EQ(made.calls, c.added) << "factories run once each, sim first";
    EXPECT_EQ(counts, c.expected);
    EXPECT_EQ(c.counts, before);
    EXPECT_NE(logs.text().find(c.log_line), std::string::npos) << logs.text();
  }
}

TEST(GrowpulseScaleUpLocal, FailingFactoryReachesTheCaller) {
  // The second lambda names its return type because a body that only throws would deduce void.
  // With sim made first, the failure comes after a component already exists.
  ComponentFactories factories{{"sim", [] { return Component{"s", {}}; }},
                               {"skill", []() -> Component { throw std::runtime_error("no node"); }}};
  EXPECT_THROW(scale_up_local(TrainerTargetV2Config{}, {}, {{"replicas", 1}}, Value::dict(), factories),
               std::runtime_error);
}

TEST(GrowpulseKubernetes, StubsLogAndAnswerFixedResults) {
  const TrainerTargetV2Config cfg;
  {
    LogCapture logs;
    // The last argument is a probe whose outcome decides the answer: a normal return gives ids,
    // NotImplementedError a warning and no ids, and a runtime_error an error line with its text
    // and no ids.
    const auto ids = scale_up_kubernetes("job-7", cfg, {}, Value::dict(), [] {});
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (ResourceIds{{"sim", {}}, {"skill", {}}, {"perceptor", {}}}));
    EXPECT_NE(logs.text().find("would request resources from controller for job job-7 (stub)"), std::string::npos);
  }
  {
    // Without a probe the stub builds the system's own ControllerService.
    LogCapture logs;
    EXPECT_TRUE(scale_up_kubernetes("job-7", cfg, {}, Value::dict()));
    EXPECT_NE(logs.text().find("would request resources from controller for job job-7 (stub)"), std::string::npos);
  }
  {
    LogCapture logs;
    EXPECT_FALSE(scale_up_kubernetes("job-7", cfg, {}, Value::dict(),
                                     [] { throw zorvan_core::NotImplementedError("no client"); }));
    EXPECT_NE(logs.text().find("warning Growpulse (K8s): ControllerService not available"), std::string::npos);
  }
  {
    LogCapture logs;
    EXPECT_FALSE(scale_up_kubernetes("job-7", cfg, {}, Value::dict(), [] { throw std::runtime_error("refused"); }));
    EXPECT_NE(logs.text().find("error Growpulse (K8s): request failed: refused"), std::string::npos);
  }
  {
    LogCapture logs;
    // Empty resources count as linked without a log line; one sim id is enough to get the stub's
    // line.
    EXPECT_TRUE(link_kubernetes_resources({}, cfg));
    EXPECT_EQ(logs.text(), "");
    EXPECT_TRUE(link_kubernetes_resources({{"sim", {"a"}}}, cfg));
    EXPECT_NE(logs.text().find("would link resources"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorvan_train::v2
