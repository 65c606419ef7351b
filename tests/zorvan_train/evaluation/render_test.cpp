// Text renders travel through the simulator protocol (inproc and gRPC) to
// the recording, which draws them as frames.
#include <gtest/gtest.h>

#include <opencv2/videoio.hpp>

#include "support/test_support.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/sim/sim_servers.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/evaluation/evaluate.h"

namespace {

using zorvan_core::Value;
namespace sim = zorvan_core::sim;

// Three steps, each rendered as two lines of text in render mode "ansi".
class TextSim : public sim::Simulator {
 public:
  // A non-dict init leaves the render mode the base class started with, while a dict without
  // "render_mode" sets it to the empty string, so get_render_text() gives nothing in both tests'
  // setups unless "ansi" is asked for.
  explicit TextSim(const Value& env_init) {
    if (env_init.is_dict()) set_render_mode(env_init.get("render_mode", Value("")).as_string());
  }
  zorvan_core::SpacePtr sensor_space() const override { return zorvan_core::Box::make(0.0, 10.0, {1}); }
  zorvan_core::SpacePtr action_space() const override { return zorvan_core::Discrete::make(2); }
  Value spec() const override { return Value::dict({{"id", "texty"}}); }
  sim::ResetResult reset(const sim::ResetOptions&) override {
    steps_ = 0;
    return {observation(), Value::dict()};
  }
  sim::StepResult step(const Value&) override {
    ++steps_;
    // The third step ends the episode by termination and not by truncation: steps_ goes 1, 2, 3,
    // and 3 >= 3 is the first true result. The recording's frame count rests on this.
    return {observation(), 1.0, steps_ >= 3, false, Value::dict()};
  }
  std::optional<std::string> get_render_text() override {
    if (render_mode_ != "ansi") return std::nullopt;
    return "step " + std::to_string(steps_) + "\nsecond line";
  }

 private:
  Value observation() const {
    // The single float is the step count, 0 after a reset and 3 at the end, which stays inside the
    // 0 to 10 box given as the sensor space.
    return Value(zorvan_core::NdArray::from_vector(std::vector<float>{static_cast<float>(steps_)}, {1}));
  }
  int steps_ = 0;
};

// Four steps; images (2 x 3 RGB) in render mode "rgb_array" up to step 2,
// nothing after it.
class FlickerSim : public TextSim {
 public:
  using TextSim::TextSim;
  Value spec() const override { return Value::dict({{"id", "flicker"}}); }
  // Two counters are at work here: this class's own steps_ and the private one in TextSim that
  // observation() reads. Both must go back to 0, so the base reset has to be called as well.
  sim::ResetResult reset(const sim::ResetOptions& options) override {
    steps_ = 0;
    return TextSim::reset(options);
  }
  sim::StepResult step(const Value& action) override {
    auto result = TextSim::step(action);
    // The base would end the episode at its step 3. Overwriting the flag moves the end to step 4,
    // which leaves two steps, 3 and 4, after the last image.
    result.terminated = ++steps_ >= 4;
    return result;
  }
  std::optional<zorvan_core::NdArray> get_render() override {
    // The count is already raised when a step's render is fetched, so steps 1 and 2 give an image
    // and steps 3 and 4 give nothing.
    if (render_mode_ != "rgb_array" || steps_ > 2) return std::nullopt;
    return zorvan_core::NdArray(zorvan_core::DType::UInt8, {2, 3, 3});
  }
  std::optional<std::string> get_render_text() override { return std::nullopt; }

 private:
  // Separate from the member of the same name in TextSim, which is private there and can't be read
  // from here.
  int steps_ = 0;
};

// Gives action 0 whatever it is shown, a valid choice in the two-way discrete action space, so the
// episodes need no trained policy.
class Hold : public zorvan_core::SkillController {
 public:
  Value compute_action(const Value&, const Value&) override { return Value(0); }
};

ZORVAN_REGISTER_CONTROLLER("rendertest.Hold", Hold);
// The comma expression runs both registrations while this constant is initialised and then yields
// true. The tests assert on it before they use the "texty" and "flicker" names.
const bool kRegistered =
    (sim::register_simulator("texty", [](const Value& env_init) { return std::make_unique<TextSim>(env_init); }),
     sim::register_simulator("flicker", [](const Value& env_init) { return std::make_unique<FlickerSim>(env_init); }),
     true);

class TextRenderTest : public ::testing::TestWithParam<std::string> {};

TEST_P(TextRenderTest, TextRendersBecomeOneFramePerStep) {
  ASSERT_TRUE(kRegistered);
  const std::string protocol = GetParam();
  // In process the simulator is found by its registered name; otherwise the same simulator is
  // reached through the address of a hosted server.
  const std::string address = protocol == "inproc" ? "inproc://texty" : sim::testing::hosted_address("texty");
  // The render mode travels in the env init, which is what the TextSim constructor receives, so
  // text rendering is switched on before the first step.
  const auto config = zorvan_core::TrainerConfig::from_value(Value::dict(
      {{"target", Value::dict({{"protocol", protocol}, {"address", address}})},
       {"env", Value::dict({{"init", Value::dict({{"render_mode", "ansi"}})}})}}));
  auto handle = zorvan_train::actor::NetworkMgrActor::create_actor(config);
  const auto agent = zorvan_core::Agent::from_json(zorvan_core::json_loads(R"({
      "id": "texty", "sensors": [{"name": "level", "lambda_str": "lambda sensors: sensors[0]"}],
      "skills": [{"name": "hold", "controller": "rendertest.Hold"}]})"));
  agent->init();
  const auto frames = zorvan_train::evaluation::record(agent, handle, zorvan_core::RecordConfig{}, std::nullopt,
                                                       &config.target);
  ASSERT_TRUE(frames.has_value());
  // TextSim terminates on its third step, so three frames also show that the state after the reset
  // adds no frame of its own.
  ASSERT_EQ(frames->size(), 3u);
  for (const auto& value : *frames) {
    ASSERT_TRUE(value.is_array());
    const auto& frame = value.as_array();
    ASSERT_EQ(frame.shape(), (zorvan_core::Shape{480, 640, 3}));
    // Summing all the channel values tells a drawn frame from a black one: an all-black frame adds
    // up to exactly 0.
    double lit = 0;
    for (int64_t i = 0; i < frame.size(); ++i) lit += frame.get(i);
    EXPECT_GT(lit, 0.0) << "the text is drawn";
  }
  zorvan_test::TempDir dir("render");
  const auto path = dir.path() / "text.avi";
  zorvan_train::evaluation::write_video_file(path, *frames);
  cv::VideoCapture video(path.string());
  int read = 0;
  for (cv::Mat frame; video.read(frame);) ++read;
  EXPECT_EQ(read, 3);
  // The get() waits until the simulators are stopped; only then is the manager killed by its fixed
  // name, so it does not outlive this test case.
  handle.call(&zorvan_core::network::NetworkMgr::stop_all).get();
  zorvan_cluster::ActorSystem::instance().kill(zorvan_train::actor::NetworkMgrActor::kActorName);
}

// A simulator made without a render mode is asked for images by the
// recording itself (after training as in `zorvan record`); a later render
// that is no image is kept as it came and the recording goes on to the end.
TEST(RecordingRenders, SetsUpImagesAndKeepsALaterRenderThatIsNoImage) {
  ASSERT_TRUE(kRegistered);
  // No env init is given here, so nothing but the recording can bring the simulator into
  // "rgb_array" mode.
  const auto config = zorvan_core::TrainerConfig::from_value(
      Value::dict({{"target", Value::dict({{"protocol", "inproc"}, {"address", "inproc://flicker"}})}}));
  auto handle = zorvan_train::actor::NetworkMgrActor::create_actor(config);
  const auto agent = zorvan_core::Agent::from_json(zorvan_core::json_loads(R"({
      "id": "flicker", "sensors": [{"name": "level", "lambda_str": "lambda sensors: sensors[0]"}],
      "skills": [{"name": "hold", "controller": "rendertest.Hold"}]})"));
  agent->init();
  const auto frames = zorvan_train::evaluation::record(agent, handle, zorvan_core::RecordConfig{}, std::nullopt,
                                                       &config.target);
  ASSERT_TRUE(frames.has_value()) << "the first render is an image";
  ASSERT_EQ(frames->size(), 4u) << "one frame per step, to the end of the episode";
  EXPECT_TRUE(frames->at(0).is_array());
  EXPECT_TRUE(frames->at(1).is_array());
  // Steps 3 and 4 rendered nothing, and their places are held by nulls, so that index i still
  // belongs to step i + 1.
  EXPECT_TRUE(frames->at(2).is_null());
  EXPECT_TRUE(frames->at(3).is_null());
  zorvan_test::TempDir dir("render");
  // Writing is stricter than recording: a list with null entries among its images is refused with
  // a ValueError.
  EXPECT_THROW(zorvan_train::evaluation::write_video_file(dir.path() / "flicker.avi", *frames),
               zorvan_core::ValueError);
  handle.call(&zorvan_core::network::NetworkMgr::stop_all).get();
  zorvan_cluster::ActorSystem::instance().kill(zorvan_train::actor::NetworkMgrActor::kActorName);
}

// The protocol name doubles as the test name's suffix, so a failure shows which transport it came
// from.
INSTANTIATE_TEST_SUITE_P(Protocols, TextRenderTest, ::testing::Values("inproc", "grpc"),
                         [](const auto& info) { return info.param; });

}  // namespace
