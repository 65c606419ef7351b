// Remote teachers, controllers and perceptors behave like the local
// implementations they stand for, over gRPC and in-process.
#include <gtest/gtest.h>

#include <map>

#include "support/raise_kind.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/network/remote_clients.h"
#include "zorvan_core/network/remote_service.h"
#include "zorvan_core/sim/server.h"

namespace zorvan_core::network {
namespace {

// A teacher with state, so that calls must reach one instance in order.
class CountingTeacher final : public SkillTeacher {
 public:
  explicit CountingTeacher(const Value& env_init) : bonus_(env_init.get("bonus", 0.0).as_double()) {}
  void reset() override { steps_ = 0; }
  Value transform_sensors(const Value& sensors, const Value&) override {
    Dict d = sensors.as_dict();
    d.set("steps", ++steps_);
    return Value(std::move(d));
  }
  std::vector<std::string> filtered_sensor_space() override { return {"x", "steps"}; }
  Value compute_action_mask(const Value&, const Value&) override {
    return Value(NdArray::from_vector<float>({1.0f, 0.0f}));
  }
  double compute_reward(const Value& obs, const Value&, double sim_reward) override {
    return sim_reward + bonus_ + static_cast<double>(obs.at("steps").as_int());
  }
  std::pair<double, Dict> compute_individual_rewards(const Value&, const Value&, double r) override {
    return {r, Dict{{"a", 1.0}, {"b", 2.0}}};
  }
  bool compute_success_criteria(const Value& obs, const Value&) override { return obs.at("steps").as_int() >= 3; }
  bool compute_termination(const Value&, const Value& action) override {
    if (action.is_string()) throw ValueError("actions are numbers");
    return false;
  }

 private:
  double bonus_;
  int64_t steps_ = 0;
};
ZORVAN_REGISTER_TEACHER("remotetest.CountingTeacher", CountingTeacher);

class PushController final : public SkillController {
 public:
  Value compute_action(const Value& obs, const Value&) override {
    return Value(obs.at("theta").as_array().get(0) > 0 ? 1 : 0);
  }
};
ZORVAN_REGISTER_CONTROLLER("remotetest.PushController", PushController);

class SpeedPerceptor final : public Perceptor {
 public:
  Value perceive(const Value& sim_sensors) override {
    return Value::dict({{"speed", std::abs(sim_sensors.at("v").as_double())}});
  }
  SpacePtr sensor_space(const SpacePtr&) override { return DictSpace::make({{"speed", Box::make(0, 10, {})}}); }
};
ZORVAN_REGISTER_PERCEPTOR("remotetest.SpeedPerceptor", SpeedPerceptor);

// A teacher whose reward raises the error kind that env_init names.
class RaisingTeacher final : public SkillTeacher {
 public:
  explicit RaisingTeacher(const Value& env_init) : kind_(env_init.get("raise", "Error").as_string()) {}
  double compute_reward(const Value&, const Value&, double) override {
    zorvan_test::raise_kind(kind_, "the reward broke", "Reward");
  }

 private:
  std::string kind_;
};
ZORVAN_REGISTER_TEACHER("remotetest.RaisingTeacher", RaisingTeacher);

class RemoteServices : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : make_remote_services()) server_.add_service(std::move(s));
    address_ = server_.start();
  }
  RemoteClientOptions options(const std::string& reference, std::string protocol = "grpc") const {
    RemoteClientOptions o;
    o.run_id = "run";
    o.sim_id = "skill";
    o.env_id = "v2-skill";
    o.address = address_;
    o.remote_url = reference;
    o.protocol = std::move(protocol);
    o.env_init = Value::dict({{"bonus", 0.5}});
    return o;
  }

  sim::GrpcServer server_{"127.0.0.1:0"};
  std::string address_;
};

TEST_F(RemoteServices, TeacherAnswersLikeTheLocalOneOverBothProtocols) {
  for (const char* protocol : {"grpc", "inproc"}) {
    SCOPED_TRACE(protocol);
    auto teacher = make_remote_teacher(options("remotetest.CountingTeacher", protocol));
    teacher->init();
    teacher->reset();
    const Value sensors = Value::dict({{"x", Value(NdArray::from_vector<float>({0.25f}))}});
    Value obs;
    for (int i = 0; i < 3; ++i) obs = teacher->transform_sensors(sensors, Value(1));
    EXPECT_EQ(obs.at("steps").as_int(), 3);  // one instance, calls in order
    EXPECT_EQ(obs.at("x").as_array().dtype(), DType::Float32);
    EXPECT_EQ(teacher->compute_reward(obs, Value(1), 1.0), 4.5);
    EXPECT_TRUE(teacher->compute_success_criteria(obs, Value(1)));
    EXPECT_EQ(teacher->filtered_sensor_space(), (std::vector<std::string>{"x", "steps"}));
    EXPECT_EQ(teacher->compute_action_mask(obs, Value()).as_array(), NdArray::from_vector<float>({1.0f, 0.0f}));
    auto [total, each] = teacher->compute_individual_rewards(obs, Value(0), 2.0);
    EXPECT_EQ(total, 2.0);
    EXPECT_EQ(each.at("b").as_double(), 2.0);
    try {
      teacher->compute_termination(obs, Value("left"));
      FAIL() << "the implementation's error was lost";
    } catch (const ValueError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("Remote teacher 'remotetest.CountingTeacher' at ", 0), 0u) << what;
      EXPECT_NE(what.find("ComputeTermination failed: "), std::string::npos) << what;
      EXPECT_NE(what.find("actions are numbers"), std::string::npos) << what;
    }
  }
}

// An implementation's error reaches the caller as the same kind, with the
// same text, whichever protocol carries it.
TEST_F(RemoteServices, ErrorsKeepTheirKindOverEveryProtocol) {
  struct Case {
    const char* raised;
    const char* arrives_as;
  } cases[] = {{"Error", "Error"},
               {"TypeError", "TypeError"},
               {"ValueError", "ValueError"},
               {"KeyError", "KeyError"},
               {"IndexError", "IndexError"},
               {"NotImplementedError", "NotImplementedError"},
               {"NotInitialized", "NotInitialized"},
               {"TimeoutError", "TimeoutError"},
               {"IOError", "IOError"},
               {"ValidationError", "ValueError"},
               {"runtime_error", "Error"}};
  for (const auto& c : cases) {
    std::map<std::string, std::pair<std::string, std::string>> by_protocol;
    for (const char* protocol : {"inproc", "grpc"}) {
      SCOPED_TRACE(std::string(c.raised) + " over " + protocol);
      RemoteClientOptions o = options("remotetest.RaisingTeacher", protocol);
      o.env_init = Value::dict({{"raise", c.raised}});
      auto teacher = make_remote_teacher(o);
      teacher->init();
      std::pair<std::string, std::string> got{"none", ""};
      try {
        teacher->compute_reward(Value::dict(), Value(0), 0.0);
      } catch (const std::exception& e) {
        got = {short_type_name(typeid(e)), e.what()};
      }
      EXPECT_EQ(got.first, c.arrives_as) << got.second;
      const auto op = got.second.find("ComputeReward failed: ");
      ASSERT_NE(op, std::string::npos) << got.second;
      EXPECT_NE(got.second.find("the reward broke", op), std::string::npos) << got.second;
      by_protocol[protocol] = {got.first, got.second.substr(op)};
    }
    EXPECT_EQ(by_protocol["inproc"], by_protocol["grpc"]) << c.raised;
  }
}

TEST_F(RemoteServices, ControllerAndPerceptor) {
  auto controller = make_remote_controller(options("remotetest.PushController"));
  controller->init();
  EXPECT_EQ(controller->compute_action(Value::dict({{"theta", Value(NdArray::from_vector<float>({0.1f}))}}), Value()),
            Value(1));
  auto perceptor = make_remote_perceptor(options("remotetest.SpeedPerceptor"));
  perceptor->init();
  EXPECT_EQ(perceptor->perceive(Value::dict({{"v", -2.5}})), Value::dict({{"speed", 2.5}}));
  EXPECT_EQ(perceptor->sensor_space(nullptr)->to_string(), DictSpace::make({{"speed", Box::make(0, 10, {})}})->to_string());
}

TEST_F(RemoteServices, BadUseIsNamed) {
  auto uninitialised = make_remote_teacher(options("remotetest.CountingTeacher"));
  EXPECT_THROW(uninitialised->reset(), NotInitialized);

  struct Case {
    const char* name;
    RemoteClientOptions o;
  };
  RemoteClientOptions unknown = options("remotetest.NoSuchTeacher");
  RemoteClientOptions wrong_kind = options("remotetest.PushController");
  RemoteClientOptions old_version = options("remotetest.CountingTeacher");
  old_version.version = "0.0.1";
  for (const Case& c : {Case{"unknown reference", unknown}, Case{"a controller is no teacher", wrong_kind},
                        Case{"another version", old_version}}) {
    SCOPED_TRACE(c.name);
    auto t = make_remote_teacher(c.o);
    try {
      t->init();
      FAIL() << "created";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("Create failed: "), std::string::npos) << e.what();
    }
  }

  RemoteClientOptions gone = options("remotetest.CountingTeacher");
  gone.address = "127.0.0.1:1";
  gone.deadline_s = 2.0;
  EXPECT_THROW(make_remote_teacher(gone)->init(), IOError);
  RemoteClientOptions no_protocol = options("remotetest.CountingTeacher", "udp");
  EXPECT_THROW(make_remote_teacher(no_protocol), ValueError);
}

TEST_F(RemoteServices, NetworkMgrMakesClientsForConfiguredEndpoints) {
  NetworkMgrConfig c;
  c.addresses = {"inproc://balance"};
  c.remote_endpoints = {{"remotetest.CountingTeacher", address_}, {"remotetest.PushController", "inproc"}};
  NetworkMgr mgr(c);
  auto [id, teacher] = mgr.call_remote_skill_mgr("create_with_client", "remotetest.CountingTeacher", "latest");
  EXPECT_EQ(id, "teacher-1");
  EXPECT_EQ(teacher->transform_sensors(Value::dict({}), Value()).at("steps").as_int(), 1);
  auto [cid, controller] = mgr.call_remote_controller_mgr("create_with_client", "remotetest.PushController");
  EXPECT_EQ(cid, "controller-2");
  EXPECT_NE(controller, nullptr);
  try {
    mgr.call_remote_perceptor_mgr("create_with_client", "remotetest.SpeedPerceptor");
    FAIL() << "made a perceptor without an endpoint";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("no endpoint for the remote implementation 'remotetest.SpeedPerceptor'"),
              std::string::npos);
  }
  EXPECT_THROW(mgr.call_remote_skill_mgr("create", "remotetest.CountingTeacher"), ValueError);
}

}  // namespace
}  // namespace zorvan_core::network
