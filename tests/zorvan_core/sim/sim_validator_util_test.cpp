/*
 * Checks that the simulator validator passes sound simulators and turns each kind of fault into a
 * readable issue. A registered test simulator reads its fault from env_init, a client is made for
 * it in process, and _validate_by_client drives that client and returns a verdict with a list of
 * issues. The last test sends the log to a string stream to see how print_issues words such a
 * list.
 */
#include "zorvan_core/sim/sim_validator_util.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <sstream>

#include "zorvan_core/logging.h"

namespace zorvan_core::sim {
namespace {

// A simulator with one fault per mode.
class FaultySim final : public Simulator {
 public:
  explicit FaultySim(std::string mode) : mode_(std::move(mode)) {}
  // Readings must be one float within -1 to 1 under the key "x". So 0.0 fits, while the 5.0 from a
  // faulty reset and the 2.0 from a final step do not.
  SpacePtr sensor_space() const override { return DictSpace::make({{"x", Box::make(-1, 1, {1})}}); }
  SpacePtr action_space() const override { return Discrete::make(2); }
  Value spec() const override { return Value::dict({{"id", "test-faulty"}}); }
  ResetResult reset(const ResetOptions&) override {
    if (mode_ == "reset-outside") return {reading(5.0f), Value(Dict())};
    return {reading(0.0f), Value(Dict())};
  }
  StepResult step(const Value&) override {
    if (mode_ == "step-throws") throw ValueError("the physics exploded");
    if (mode_ == "wrong-keys") return {Value::dict({{"y", 1}}), 1.0, false, false, Value(Dict())};
    // The reading is valid and the episode goes on, which leaves the reward as the only fault in
    // this step.
    if (mode_ == "nan-reward") return {reading(0.0f), std::nan(""), false, false, Value(Dict())};
    // Out of bounds at the last step is how an episode may end: no issue.
    return {reading(2.0f), 1.0, true, false, Value(Dict())};
  }

 private:
  // The shape {1} has to match the Box above, or every mode would fail on shape instead of on its
  // own fault.
  static Value reading(float x) { return Value::dict({{"x", Value(NdArray::from_vector<float>({x}, {1}))}}); }
  std::string mode_;
};
const SimulatorRegistrar kFaulty("test-faulty", [](const Value& env_init) {
  return std::make_unique<FaultySim>(env_init.get("mode", "").as_string());
});

TEST(SimValidator, TheExampleSimulatorsAreSound) {
  for (const char* name : {"balance", "masked", "multiagent"}) {
    auto client = make("r", "s", "c", std::string("inproc://") + name, Value(), "inproc");
    auto [valid, issues] = _validate_by_client(*client);
    // The message is built only on failure, and the empty check keeps issues[0] from reading past
    // an empty list.
    EXPECT_TRUE(valid) << name << ": " << (issues.empty() ? "" : issues[0]);
  }
}

TEST(SimValidator, FaultsBecomeNamedIssues) {
  struct Case {
    const char* mode;
    const char* needle;
  };
  // Each row pairs a mode with text that one issue must contain. The step-throws row shows that
  // the client's full error, address and operation included, ends up inside the issue.
  for (const Case& c : {Case{"", ""}, Case{"reset-outside", "reset: sensors do not fit the sensor space"},
                        Case{"step-throws", "step 1: Simulator at inproc://test-faulty: Step failed: the physics exploded"},
                        Case{"wrong-keys", "step 1: sensors do not fit"},
                        Case{"nan-reward", "reward is not a finite number"}}) {
    SCOPED_TRACE(c.mode);
    auto client = make("r", "s", "c", "inproc://test-faulty", Value::dict({{"mode", c.mode}}), "inproc");
    auto [valid, issues] = _validate_by_client(*client);
    // An empty needle marks the row that expects no issue at all.
    if (*c.needle == '\0') {
      EXPECT_TRUE(valid) << (issues.empty() ? "" : issues[0]);
      continue;
    }
    ASSERT_FALSE(valid);
    bool found = false;
    // The needle may be in any issue, since one fault can lead to several and their order is not
    // under test.
    for (const auto& i : issues) found = found || i.find(c.needle) != std::string::npos;
    EXPECT_TRUE(found) << issues[0];
  }
}

TEST(SimValidator, PrintIssuesLogsEveryIssue) {
  std::ostringstream out;
  set_log_sink(std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  print_issues({"first problem", "second problem"});
  // The sink holds a reference to the local stream, so it must be taken out of the logger before
  // out goes away.
  set_log_sink(nullptr);
  const std::string text = out.str();
  EXPECT_NE(text.find("Simulator structure issues (2):"), std::string::npos) << text;
  EXPECT_NE(text.find("  - first problem"), std::string::npos);
  EXPECT_NE(text.find("  - second problem"), std::string::npos);
}

}  // namespace
}  // namespace zorvan_core::sim
