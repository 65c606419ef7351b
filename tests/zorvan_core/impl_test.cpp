// The implementation registry: references select compiled classes, never
// anything else, and report precisely what they could not find.
#include "zorvan_core/impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_helpers.h"

using namespace zorvan_core;

namespace {

// Remembers its env_init and counts the episodes it was reset for.
class EchoTeacher : public SkillTeacher {
 public:
  explicit EchoTeacher(const Value& env_init) : env_init_(env_init) {}
  void reset() override { ++resets; }
  double compute_reward(const Value& /*obs*/, const Value&, double sim_reward) override {
    return sim_reward + env_init_.get("bonus", Value(0.0)).as_double();
  }
  int resets = 0;

 private:
  Value env_init_;
};

class FixedController : public SkillController {
 public:
  Value compute_action(const Value&, const Value&) override { return Value(1); }
};

class PlainPerceptor : public Perceptor {
 public:
  Value perceive(const Value& sim_sensors) override { return Value::dict({{"seen", sim_sensors.size()}}); }
  SpacePtr sensor_space(const SpacePtr&) override { return DictSpace::make({{"seen", Discrete::make(10)}}); }
};

class PlainCoach : public SkillCoach {};

ZORVAN_REGISTER_TEACHER("impltest.EchoTeacher", EchoTeacher);
ZORVAN_REGISTER_CONTROLLER("impltest.FixedController", FixedController);
ZORVAN_REGISTER_PERCEPTOR("impltest.sub.PlainPerceptor", PlainPerceptor);
ZORVAN_REGISTER_COACH("impltest.PlainCoach", PlainCoach);

using zorvan_test::error_of;

}  // namespace

TEST(ImplRegistry, CreatesRegisteredClassesWithTheirEnvInit) {
  auto teacher = make_teacher("impltest.EchoTeacher", Value::dict({{"bonus", 0.5}}));
  ASSERT_TRUE(teacher);
  EXPECT_EQ(teacher->reference(), "impltest.EchoTeacher");
  EXPECT_EQ(teacher->get_name(), "impltest.EchoTeacher");
  EXPECT_EQ(teacher->compute_reward(Value(), Value(), 1.0), 1.5);
  // Each creation is a fresh instance: processors never share teacher state.
  auto other = make_teacher("impltest.EchoTeacher");
  teacher->reset();
  EXPECT_EQ(std::dynamic_pointer_cast<EchoTeacher>(other)->resets, 0);
  EXPECT_EQ(other->compute_reward(Value(), Value(), 1.0), 1.0);  // null env_init counts as {}

  // The defaults pass everything through.
  const Value obs = Value::dict({{"x", 1}});
  EXPECT_EQ(other->transform_sensors(obs, Value()), obs);
  EXPECT_EQ(other->transform_action(obs, Value(3)), Value(3));
  EXPECT_TRUE(other->compute_action_mask(obs, Value()).is_null());
  EXPECT_TRUE(other->filtered_sensor_space().empty());
  EXPECT_FALSE(other->compute_success_criteria(obs, Value()));
  EXPECT_FALSE(other->compute_termination(obs, Value()));
  auto [total, each] = other->compute_individual_rewards(obs, Value(), 2.0);
  EXPECT_EQ(total, 2.0);
  EXPECT_TRUE(each.empty());

  EXPECT_EQ(make_controller("impltest.FixedController")->compute_action(obs, Value()), Value(1));
  auto perceptor = make_perceptor("impltest.sub.PlainPerceptor");
  EXPECT_EQ(perceptor->perceive(Value::list({1, 2}))["seen"], Value(2));
  auto coach = make_coach("impltest.PlainCoach");
  EXPECT_EQ(coach->transform_action(Value(), Value::dict({{"a", 1}})), Value::dict({{"a", 1}}));
  EXPECT_EQ(coach->compute_reward(Value(), Value(), Value()), 0.0);
}

TEST(ImplRegistry, UnknownReferencesNameWhatIsMissing) {
  struct Case {
    const char* reference;
    const char* message;
  };
  const Case cases[] = {
      {"Teacher", "Empty module name"},
      {"nowhere.Teacher", "No module named 'nowhere'"},
      {"impltest.Missing", "module 'impltest' has no attribute 'Missing'"},
      {"impltest.sub.Other", "module 'impltest.sub' has no attribute 'Other' (it has: PlainPerceptor)"},
      {"../../etc/passwd", "No module named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    const std::string text = error_of([&] { make_teacher(c.reference); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  EXPECT_THROW(make_teacher("impltest.Missing"), KeyError);
  EXPECT_THROW(make_teacher("Teacher"), ValueError);
  // The right reference with the wrong role.
  const std::string text = error_of([] { make_teacher("impltest.FixedController"); });
  EXPECT_NE(text.find("'impltest.FixedController' is a controller, not a teacher"), std::string::npos) << text;
  EXPECT_THROW(make_controller("impltest.EchoTeacher"), TypeError);
}

TEST(ImplRegistry, RegistrationChecksTheReference) {
  auto& registry = ImplRegistry::instance();
  auto factory = [](const Value&) -> std::shared_ptr<Implementation> { return std::make_shared<PlainCoach>(); };
  EXPECT_THROW(registry.add(ImplKind::Coach, "NoModule", factory), ValueError);
  EXPECT_THROW(registry.add(ImplKind::Coach, "a..b", factory), ValueError);
  EXPECT_THROW(registry.add(ImplKind::Coach, "a.b c", factory), ValueError);
  EXPECT_THROW(registry.add(ImplKind::Coach, "impltest.EchoTeacher", factory), ValueError);  // taken
  registry.add(ImplKind::Coach, "impltest.Temporary", factory);
  EXPECT_EQ(registry.kind_of("impltest.Temporary"), ImplKind::Coach);
  auto coaches = registry.references(ImplKind::Coach);
  EXPECT_NE(std::find(coaches.begin(), coaches.end(), "impltest.Temporary"), coaches.end());
  EXPECT_TRUE(registry.remove("impltest.Temporary"));
  EXPECT_FALSE(registry.contains("impltest.Temporary"));
  EXPECT_FALSE(registry.remove("impltest.Temporary"));
}

TEST(ImplRegistry, ServesManyThreadsAtOnce) {
  std::atomic<int> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (make_teacher("impltest.EchoTeacher")) ++made;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.load(), 1600);
}
