/*
 * Plays a skill in simulators, episode by episode, and turns the results into statistics, video
 * frames and files. Both episode loops take the same path: lease a simulator, put its spaces on
 * the agent and the skill, build a processor from the context, reset, then alternate between
 * asking the processor for an action and stepping the simulator with it. The benchmark loop keeps
 * typed records, which are dumped as JSON values and pooled per state key for the aggregate, while
 * the recording loop keeps rendered frames. Post-processing runs recording first and benchmarking
 * second, each under its own error handler.
 */
#include "zorvan_train/evaluation/evaluate.h"

#include <algorithm>
#include <cmath>
#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <typeinfo>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/skill.h"
#include "zorvan_core/spaces.h"
#include "zorvan_train/knackmills/knackmills.h"

namespace zorvan_train::evaluation {

using zorvan_core::AgentPtr;
using zorvan_core::Dict;
using zorvan_core::KnackmillContext;
using zorvan_core::List;
using zorvan_core::NdArray;
using zorvan_core::SkillPtr;
using zorvan_core::SpacePtr;
using zorvan_core::Value;
using zorvan_core::network::NetworkMgr;
using zorvan_core::network::SimStatus;
using Handle = actor::NetworkMgrActor::Handle;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.evaluation.evaluate">(); }

// Decides which record type an episode collects, and with it which fields a step carries. The
// casts also match classes derived from the two coordinated kinds.
bool is_coordinated(const zorvan_core::Skill& skill) {
  return dynamic_cast<const zorvan_core::SkillCoordinatedSet*>(&skill) ||
         dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(&skill);
}

const Handle& handle_of(const KnackmillContext& context, const char* what) {
  const Handle* handle = context.network_mgr_as<Handle>();
  // An absent handle and an invalid one are refused alike, here, before an episode tries to obtain
  // a simulator through it.
  if (!handle || !handle->valid())
    throw zorvan_core::ValueError(std::string(what) + " needs the network manager (NetworkMgrActor) in its context");
  return *handle;
}

// A simulator taken from the network manager for one episode. The client is
// closed and the simulator handed back when the episode ends, whatever ends
// it, so benchmarks and recordings never pile up simulators.
class SimLease {
 public:
  SimLease(const Handle& handle, const std::string& protocol, const Value& env_init) : handle_(handle) {
    // Blocks until the manager answers. If the call itself throws, no id or client has been stored
    // and the destructor does not run, so nothing is handed back.
    auto taken = handle_.call(&NetworkMgr::create_with_client, protocol, env_init).get();
    sim_id_ = std::move(taken.sim_id);
    client_ = std::move(taken.client);
    if (!client_) {
      // A constructor that throws never gets its destructor run, so the simulator already taken
      // has to be handed back by hand before the throw.
      release();
      throw zorvan_core::ValueError("the network manager returned no simulator client");
    }
  }
  ~SimLease() { release(); }
  // A copy would close the same client and hand back the same simulator a second time. Declaring
  // the copy operations also suppresses the implicit moves, so a lease stays in the scope that
  // made it.
  SimLease(const SimLease&) = delete;
  SimLease& operator=(const SimLease&) = delete;

  zorvan_core::sim::SimClient& client() { return *client_; }

 private:
  // Runs from the destructor, possibly while another exception is unwinding, so failures are
  // logged instead of thrown. Closing and handing back have separate try blocks: a client that
  // fails to close must not keep the simulator from going back to the manager.
  void release() noexcept {
    try {
      if (client_) client_->close();
    } catch (const std::exception& e) {
      logger()->debug("Closing the simulator client of {} failed: {}", sim_id_, e.what());
    }
    try {
      // Waiting for the reply makes a failure surface inside this try block, and means the manager
      // has dealt with this simulator before the next episode asks for one.
      handle_.call(&NetworkMgr::sim_set_status, sim_id_, SimStatus::SIM_CLIENT_DISCONNECTED).get();
    } catch (const std::exception& e) {
      logger()->debug("Handing back simulator {} failed: {}", sim_id_, e.what());
    }
    client_.reset();
  }

  // Held by value, so the release at the end of the episode does not depend on the lifetime of the
  // handle passed in.
  Handle handle_;
  std::string sim_id_;
  std::shared_ptr<zorvan_core::sim::SimClient> client_;
};

// Looks up a key the step record cannot do without. The result refers into the dictionary, so the
// dictionary must outlive its use.
const Value& required(const Value& teacher_dict, const char* key) {
  const Value* found = teacher_dict.find(key);
  if (!found) throw zorvan_core::KeyError(std::string("teacher dictionary has no '") + key + "'");
  return *found;
}

// Translates the processor's dictionary into the field names of the step records, for example
// "terminated" into "teacher_terminal" and "reward" into "teacher_reward". Five keys are mandatory
// and raise KeyError when absent; the other two are read with get and are not insisted on here.
Dict step_fields(const Value& teacher_dict, bool coordinated) {
  if (!teacher_dict.is_dict())
    throw zorvan_core::TypeError("the processor returned a " + std::string(teacher_dict.kind_name()) +
                                 " where the teacher dictionary belongs");
  const Value& action = required(teacher_dict, "action");
  const Value& state = required(teacher_dict, "state");
  const Value& reward = required(teacher_dict, "reward");
  const Value& success = required(teacher_dict, "success");
  const Value& terminated = required(teacher_dict, "terminated");
  Dict fields{{"state", state}, {"action", action}};
  // Only records of a skill acting alone are given this field.
  if (!coordinated) fields.set("top_selector_action", teacher_dict.get("top_selector_action"));
  fields.set("teacher_reward", reward);
  fields.set("coordinated_reward", teacher_dict.get("coordinated_reward"));
  fields.set("teacher_success", success);
  fields.set("teacher_terminal", terminated);
  return fields;
}

void append_step(Dataset& dataset, const Value& teacher_dict) {
  std::visit(
      [&](auto& steps) {
        using Record = typename std::decay_t<decltype(steps)>::value_type;
        // The flag comes from the element type of the vector being filled, not from the skill, so
        // the fields built always belong to the record type that parses them.
        const bool coordinated = std::is_same_v<Record, config::CoordinatedTeacherStepData>;
        steps.push_back(Record::from_value(Value(step_fields(teacher_dict, coordinated))));
      },
      dataset);
}

// --- statistics over one state key -------------------------------------------

// Appends the numbers of `value`, recording its shape: a number is a scalar,
// an array its elements, a list or tuple its items (which must agree in shape).
void collect_numbers(const Value& value, std::vector<int64_t>& shape, std::vector<double>& out) {
  if (value.is_number() || value.is_bool()) {
    out.push_back(value.as_double());
    return;
  }
  if (value.is_array()) {
    const NdArray& a = value.as_array();
    // The array's dimensions are appended as they are, so a 2 x 3 array compares equal in shape to
    // a list of two lists of three numbers.
    shape.insert(shape.end(), a.shape().begin(), a.shape().end());
    const auto values = a.to_doubles();
    out.insert(out.end(), values.begin(), values.end());
    return;
  }
  if (value.is_sequence()) {
    const auto& items = value.items();
    shape.push_back(static_cast<int64_t>(items.size()));
    // The first item's shape is the reference for the rest. For [[1, 2], [3, 4]] both items report
    // {2}, the result is shape {2, 2} and the numbers 1, 2, 3, 4; for [[1, 2], [3]] the second
    // item reports {1} and the call throws. An empty sequence gives shape {0} and no numbers.
    std::vector<int64_t> first_shape;
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<int64_t> item_shape;
      collect_numbers(items[i], item_shape, out);
      if (i == 0) first_shape = item_shape;
      else if (item_shape != first_shape)
        throw zorvan_core::ValueError("setting an array element with a sequence: the values have an inhomogeneous shape");
    }
    shape.insert(shape.end(), first_shape.begin(), first_shape.end());
    return;
  }
  throw zorvan_core::TypeError("cannot compute statistics of a value of type " + std::string(value.kind_name()));
}

// Every number of a state key's values together (equal-length lists
// flattened into one set).
std::vector<double> numbers_of(const List& values) {
  std::vector<double> numbers;
  // Optional because a plain number has an empty shape: an empty vector could not tell "nothing
  // seen yet" from "the first value was a scalar". With the values 1 and [2], the shapes {} and
  // {1} differ and the key is refused.
  std::optional<std::vector<int64_t>> common_shape;
  for (const Value& v : values) {
    std::vector<int64_t> shape;
    collect_numbers(v, shape, numbers);
    if (!common_shape) common_shape = shape;
    else if (shape != *common_shape)
      throw zorvan_core::ValueError("setting an array element with a sequence: the values have an inhomogeneous shape");
  }
  return numbers;
}

// Checked ahead of sorting and of the minimum and maximum, because NaN compares false with
// everything and would make their results depend on the order of the input.
bool any_nan(const std::vector<double>& numbers) {
  return std::any_of(numbers.begin(), numbers.end(), [](double x) { return std::isnan(x); });
}

// NumPy's reductions: the mean, median and standard deviation of nothing
// are NaN; minimum and maximum of nothing have no identity.
double mean_of(const std::vector<double>& numbers) {
  if (numbers.empty() || any_nan(numbers)) return std::nan("");
  double sum = 0.0;
  for (double x : numbers) sum += x;
  return sum / static_cast<double>(numbers.size());
}

// Takes its own copy because sorting reorders the numbers, and the caller goes on using the same
// vector for the other statistics.
double median_of(std::vector<double> numbers) {
  if (numbers.empty() || any_nan(numbers)) return std::nan("");
  std::sort(numbers.begin(), numbers.end());
  const size_t mid = numbers.size() / 2;
  // With an odd count the middle element is the median. With an even count the two around the
  // middle are averaged: 3, 1, 2, 10 sorts to 1, 2, 3, 10, mid is 2, and the result is (2 + 3) / 2
  // = 2.5.
  return numbers.size() % 2 ? numbers[mid] : (numbers[mid - 1] + numbers[mid]) / 2.0;
}

double std_dev_of(const std::vector<double>& numbers) {
  const double mean = mean_of(numbers);
  // A NaN mean covers both empty input and input holding NaN, so the division by the count below
  // never sees zero.
  if (std::isnan(mean)) return mean;
  double sq = 0.0;
  for (double x : numbers) sq += (x - mean) * (x - mean);
  // Divides by the count, not the count less one: for 2 and 4 the mean is 3, the squares add up to
  // 2, and the result is sqrt(2 / 2) = 1.
  return std::sqrt(sq / static_cast<double>(numbers.size()));
}

double extreme_of(const std::vector<double>& numbers, bool maximum) {
  // Must come first: on an empty range the standard algorithms below return the end iterator,
  // which may not be dereferenced.
  if (numbers.empty()) throw zorvan_core::ValueError("zero-size array to reduction operation " +
                                                     std::string(maximum ? "maximum" : "minimum") +
                                                     " which has no identity");
  if (any_nan(numbers)) return std::nan("");
  return maximum ? *std::max_element(numbers.begin(), numbers.end())
                 : *std::min_element(numbers.begin(), numbers.end());
}

}  // namespace

Value _aggregate(const Dict& collected) {
  Dict means, medians, std_dev, max, min;
  for (const auto& [key, values] : collected) {
    // Each statistic is stored as soon as it is computed: a failing one
    // keeps those before it.
    try {
      // Shape and type errors are raised here, before anything is stored, so such a key is missing
      // from all five maps.
      const std::vector<double> numbers = numbers_of(values.as_list());
      means.set(key, mean_of(numbers));
      medians.set(key, median_of(numbers));
      std_dev.set(key, std_dev_of(numbers));
      // With an empty set of numbers this is the call that throws. The key then has NaN under
      // mean, medians and std_dev and appears in neither min nor max.
      min.set(key, extreme_of(numbers, false));
      max.set(key, extreme_of(numbers, true));
    } catch (const std::exception& e) {
      logger()->info("unable to compute mean of {} -- exception {}", key, e.what());
    }
  }
  return Value(Dict{{"mean", Value(std::move(means))},
                    {"medians", Value(std::move(medians))},
                    {"std_dev", Value(std::move(std_dev))},
                    {"max", Value(std::move(max))},
                    {"min", Value(std::move(min))}});
}

namespace {

// An interrupt (Ctrl-C) ends an episode between two steps: calls to a
// remote simulator are cancelled by it, but one in this process answers on.
void stop_if_interrupted() {
  if (zorvan_core::sim::calls_interrupted()) throw EpisodeInterrupted{};
}


// --- frames --------------------------------------------------------------------

int cv_depth(zorvan_core::DType dtype) {
  switch (dtype) {
    case zorvan_core::DType::UInt8: return CV_8U;
    case zorvan_core::DType::Float32: return CV_32F;
    // Frames pass through OpenCV in just these two element types, which from_mat can also turn
    // back into arrays.
    default:
      throw zorvan_core::ValueError("a frame must hold uint8 or float32 values, got " +
                                    std::string(zorvan_core::dtype_name(dtype)));
  }
}

cv::Mat as_mat(const NdArray& frame) {
  if (frame.ndim() != 3)
    throw zorvan_core::ValueError("Frame shape is not valid, expected 3 dimensions, got " +
                                  std::to_string(frame.ndim()));
  const int channels = static_cast<int>(frame.shape()[2]);
  // Wraps the frame's memory without copying: a 480 x 640 x 3 uint8 frame becomes 480 rows and 640
  // columns of CV_8UC3. The matrix must not outlive the frame, and since the const is cast away,
  // users may read through it but must not write.
  return cv::Mat(static_cast<int>(frame.shape()[0]), static_cast<int>(frame.shape()[1]),
                 CV_MAKETYPE(cv_depth(frame.dtype()), channels), const_cast<void*>(frame.raw()));
}

NdArray from_mat(const cv::Mat& mat) {
  // A matrix may have gaps between its rows, but the array is built from a single run of bytes.
  // Cloning packs the rows together when needed.
  const cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
  const zorvan_core::DType dtype =
      dense.depth() == CV_8U ? zorvan_core::DType::UInt8 : zorvan_core::DType::Float32;
  // The length is pixels times bytes per pixel: for 480 x 640 with three 8-bit channels, 307200 *
  // 3 = 921600 bytes.
  return NdArray::from_bytes(dtype, {dense.rows, dense.cols, dense.channels()}, dense.data,
                             dense.total() * dense.elemSize());
}

std::optional<zorvan_core::Scenario> no_scenario() { return std::nullopt; }

// The simulator's spaces become the agent's, and the skill's action space
// the simulator's (a selector's: one choice per child). Returns the
// simulator's action space.
SpacePtr adopt_sim_spaces(zorvan_core::Agent& agent, zorvan_core::Skill& skill, zorvan_core::sim::SimClient& client) {
  // Both spaces are fetched and converted before either is assigned, so a failure here leaves the
  // agent and the skill as they were.
  const SpacePtr sensor_space = zorvan_core::convert_to_zorvan_space(client.sensor_space_info());
  const SpacePtr action_space = zorvan_core::convert_to_zorvan_space(client.action_space_info());
  agent.set_sim_sensor_space(sensor_space);
  agent.set_action_space(action_space);
  // A selector picks among its children instead of acting on the simulator itself, so one with
  // three children gets Discrete over 3.
  if (auto* selector = dynamic_cast<zorvan_core::SkillSelector*>(&skill)) {
    skill.set_action_space(zorvan_core::Discrete::make(static_cast<int64_t>(selector->get_children().size())));
  } else {
    skill.set_action_space(action_space);
  }
  // The episode loops coerce actions with this space. The skill's own would be wrong for that with
  // a selector, where it only numbers the children.
  return action_space;
}

}  // namespace

size_t dataset_size(const Dataset& dataset) {
  return std::visit([](const auto& steps) { return steps.size(); }, dataset);
}

// The record is written out as JSON text and parsed again, so the value holds only what JSON can
// express and fits straight into the benchmark file.
Value dump_step(const config::TeacherStepData& record) { return zorvan_core::json_loads(record.to_json()); }
Value dump_step(const config::CoordinatedTeacherStepData& record) { return zorvan_core::json_loads(record.to_json()); }

Dataset inference_episode_benchmark(const KnackmillContext& skill_context,
                                    const zorvan_core::BenchmarkConfig& benchmark_config,
                                    const std::optional<zorvan_core::Scenario>& scenario,
                                    const zorvan_core::TrainerTargetConfig* target_config, Dict* env_init) {
  Dict local_init;
  // Refers to the caller's dictionary when there is one, so the amounts added below are visible to
  // the caller afterwards.
  Dict& init = env_init ? *env_init : local_init;
  const SkillPtr& skill = skill_context.skill;
  const AgentPtr& agent = skill_context.agent;
  if (!skill || !agent) throw zorvan_core::ValueError("inference_episode_benchmark needs an agent and a skill");
  const bool coordinated = is_coordinated(*skill);

  if (auto* population = dynamic_cast<const zorvan_core::SkillCoordinatedPopulation*>(skill.get())) {
    for (const auto& entry : population->get_skills()) init.set(entry.get_name(), Value(entry.get_amount()));
  }
  if (!target_config) throw zorvan_core::ValueError("inference_episode_benchmark needs target_config");
  const Handle& handle = handle_of(skill_context, "inference_episode_benchmark");

  // The amounts must be in place by now, since the simulator is created from them. Declared before
  // the processor, the lease is also destroyed after it, so the simulator stays available for the
  // processor's whole life.
  SimLease sim(handle, target_config->protocol, Value(init));
  if (scenario) sim.client().set_scenario(scenario->to_json());
  // Done before the processor is made, so that it is built from an agent and a skill that already
  // carry this simulator's spaces.
  const SpacePtr action_space = adopt_sim_spaces(*agent, *skill, sim.client());

  auto processor = knackmills::make_knackmill(skill_context);
  Value obs = sim.client().reset().sensors;

  Dataset dataset;
  // A default-constructed dataset holds the first alternative, the plain records. Coordinated
  // skills need the switch before the first append, because append_step picks the record type from
  // the alternative in place.
  if (coordinated) dataset = std::vector<config::CoordinatedTeacherStepData>{};
  const int64_t max_steps = benchmark_config.num_steps_per_episode;
  bool is_done = false;
  Value prev_action;
  int64_t frame_count = 0;
  // The step limit is tested before each step, so a limit of zero or less gives an empty dataset.
  // The observation returned by the last simulator step is not recorded.
  while (!is_done && frame_count < max_steps) {
    stop_if_interrupted();
    knackmills::ExecuteArgs args;
    args.explore = false;
    // Null on the first step; later the coerced action the simulator was actually given.
    args.previous_action = prev_action;
    args.return_as_teacher_dict = true;
    const Value teacher_state = processor->_execute(obs, args);
    // Stored before the simulator moves on, so a record pairs the observation with the decision
    // made from it. It keeps the action as the processor returned it, while the simulator gets the
    // coerced form.
    append_step(dataset, teacher_state);
    ++frame_count;
    Value action = action_space->coerce_sample(teacher_state.at("action"));
    auto step = sim.client().step(action);
    obs = std::move(step.sensors);
    is_done = step.terminated;
    prev_action = std::move(action);
  }
  return dataset;
}

Value benchmark(const AgentPtr& agent, const Handle& network_mgr, const zorvan_core::BenchmarkConfig& benchmark_config,
                const zorvan_core::TrainerTargetConfig* target_config) {
  if (!agent) throw zorvan_core::ValueError("benchmark needs an agent");
  const SkillPtr top_skill = agent->get_top_skill();
  const std::string name = top_skill->get_name();

  // Copies: fixing the ranges for repeatable runs must not change the
  // skill's own curriculum.
  std::vector<std::optional<zorvan_core::Scenario>> scenarios;
  for (zorvan_core::Scenario s : top_skill->get_scenarios()) {
    s.convert_to_constant();
    scenarios.emplace_back(std::move(s));
  }
  // A skill without scenarios still gets one round of episodes. It appears as "scenario-0" with an
  // empty string as its scenario data.
  if (scenarios.empty()) scenarios.push_back(no_scenario());

  Dict scenario_map;
  for (size_t index = 0; index < scenarios.size(); ++index) {
    const auto& scenario = scenarios[index];
    Dict entry{{"scenario_data", scenario ? scenario->to_json() : Value("")}};
    // Lives for one scenario: values from all its episodes are pooled, and scenarios never mix.
    // Two episodes of three steps with a scalar state key give that key six numbers.
    Dict collected;
    for (int64_t episode_idx = 0; episode_idx < benchmark_config.num_episodes_per_scenario; ++episode_idx) {
      KnackmillContext context;
      context.agent = agent;
      context.skill = top_skill;
      context.network_mgr = network_mgr;
      const Dataset steps = inference_episode_benchmark(context, benchmark_config, scenario, target_config);
      List step_list;
      std::visit(
          [&](const auto& records) {
            for (const auto& record : records) {
              step_list.push_back(dump_step(record));
              const Value state = record.to_value().get("state");
              // States that are not maps have no keys to group by. Their steps stay in the episode
              // list but add nothing to the aggregate.
              if (!state.is_dict()) continue;
              for (const auto& [key, value] : state.as_dict()) {
                Value& slot = collected[key];
                // The lookup creates a null entry for a key seen for the first time, which has to
                // become a list before values can be appended.
                if (slot.is_null()) slot = Value(List{});
                slot.as_list().push_back(value);
              }
            }
          },
          steps);
      entry.set("episode-" + std::to_string(episode_idx), Value(std::move(step_list)));
    }
    entry.set("aggregate", _aggregate(collected));
    scenario_map.set("scenario-" + std::to_string(index), Value(std::move(entry)));
  }
  return Value(Dict{{name, Value(std::move(scenario_map))}});
}

NdArray create_frame_from_obs(const NdArray& obs) {
  cv::Mat bgr;
  try {
    // OpenCV writes into a new matrix. Its own errors, such as an unsupported channel count, are
    // turned into ValueError, while the ValueErrors of as_mat pass through with their own text.
    cv::cvtColor(as_mat(obs), bgr, cv::COLOR_RGB2BGR);
  } catch (const cv::Exception& e) {
    throw zorvan_core::ValueError(std::string("cannot convert the render to a frame: ") + e.what());
  }
  return from_mat(bgr);
}

Value create_frame_from_obs(const Value& obs) {
  if (obs.is_string()) return Value(create_frame_from_obs(obs.as_string()));
  if (obs.is_array()) return Value(create_frame_from_obs(obs.as_array()));
  // The recording relies on this: it tests whether the result is an array to find out if the
  // simulator produced an image.
  return obs;
}

NdArray create_frame_from_obs(const std::string& text) {
  cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
  size_t start = 0;
  // Ends only once no line feed is left, so the last line is drawn as well. For "a\nb", "a" is
  // drawn at y = 50, start becomes 2, no further line feed is found, and "b" is drawn at y = 70
  // before the break. From the 23rd line on, the baseline (490 and up) lies below the 480 rows.
  for (int i = 0;; ++i) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    cv::putText(frame, line, cv::Point(10, 50 + 20 * i), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(255, 255, 255), 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return from_mat(frame);
}

std::optional<std::vector<Value>> inference_episode_record(const KnackmillContext& skill_context,
                                                             const std::optional<zorvan_core::RecordConfig>& record_config,
                                                             const std::optional<zorvan_core::Scenario>& scenario,
                                                             const zorvan_core::TrainerTargetConfig* target_config) {
  const zorvan_core::RecordConfig settings = record_config.value_or(zorvan_core::RecordConfig{});
  if (!target_config) throw zorvan_core::ValueError("inference_episode_record needs target_config");
  const Handle& handle = handle_of(skill_context, "inference_episode_record");

  if (!skill_context.agent || !skill_context.skill)
    throw zorvan_core::ValueError("inference_episode_record needs an agent and a skill");
  SimLease sim(handle, target_config->protocol, Value());
  if (scenario) sim.client().set_scenario(scenario->to_json());
  // As the benchmark does, so an agent that has not trained in this process
  // can be recorded too.
  const SpacePtr action_space = adopt_sim_spaces(*skill_context.agent, *skill_context.skill, sim.client());
  auto processor = knackmills::make_knackmill(skill_context);
  // The reset comes before the rendering check, so the first render taken shows the episode's
  // starting state.
  Value obs = sim.client().reset().sensors;

  try {
    // A simulator made without a render mode renders nothing: ask it for
    // images, as every recording does.
    if (sim.client().render().is_null()) sim.client().set_render_mode("rgb_array");
  } catch (const std::exception&) {
    stop_if_interrupted();  // the call failed because it was cancelled
    logger()->error(
        "The simulator does not support rendering, ensure the `get_render` method is implemented and returns either "
        "a numpy array or a string.");
    throw zorvan_core::IOError("The simulator does not support rendering");
  }
  // A probe only: it is checked and its size logged, but it is not added to the frames. The first
  // stored frame is the render after the first step.
  const Value first = create_frame_from_obs(sim.client().render());
  if (!first.is_array()) {
    logger()->error("Frame is not a numpy array, got {}", first.kind_name());
    return std::nullopt;
  }
  const NdArray& frame = first.as_array();
  if (frame.ndim() != 3) {
    const std::string text = "Frame shape is not valid, expected 3 dimensions, got " + std::to_string(frame.ndim());
    logger()->error(text);
    throw zorvan_core::ValueError(text);
  }
  logger()->info("- Frame Height: {}", frame.shape()[0]);
  logger()->info("- Frame Width: {}", frame.shape()[1]);

  std::vector<Value> frames;
  bool is_done = false;
  while (!is_done && static_cast<int64_t>(frames.size()) < settings.max_frames) {
    stop_if_interrupted();
    knackmills::ExecuteArgs args;
    args.explore = true;
    // Without the teacher-dictionary flag, the processor's result is used directly as the action,
    // where the benchmark has to take it out of a dictionary.
    const Value action = action_space->coerce_sample(processor->_execute(obs, args));
    auto step = sim.client().step(action);
    obs = std::move(step.sensors);
    is_done = step.terminated;
    // Rendered after the step, so when the episode terminates the last frame shows its final
    // state.
    frames.push_back(create_frame_from_obs(sim.client().render()));
  }
  return frames;
}

std::optional<std::vector<Value>> record(const AgentPtr& agent, const Handle& network_mgr,
                                         const std::optional<zorvan_core::RecordConfig>& record_config,
                                         const std::optional<zorvan_core::Scenario>& scenario,
                                         const zorvan_core::TrainerTargetConfig* target_config) {
  if (!agent) throw zorvan_core::ValueError("record needs an agent");
  KnackmillContext context;
  context.agent = agent;
  context.skill = agent->get_top_skill();
  context.network_mgr = network_mgr;
  return inference_episode_record(context, record_config, scenario, target_config);
}

std::filesystem::path output_file_path(const std::filesystem::path& output_dir, const std::string& file_name,
                                       const std::string& setting) {
  // Builds the error without throwing it, so each check below reads as a throw and all of them
  // name the setting and the value.
  const auto refuse = [&](const std::string& why) {
    return zorvan_core::ValueError(setting + " must name a file inside the output directory, got '" + file_name +
                                   "' (" + why + ")");
  };
  if (file_name.empty()) throw refuse("empty");
  // Joined as text, a leading separator stays under the directory: judge
  // the name as the relative path it becomes there.
  const size_t start = file_name.find_first_not_of('/');
  const std::filesystem::path name(start == std::string::npos ? std::string() : file_name.substr(start));
  // Resolves "." and ".." by text alone, without touching the disk. "a/../run.avi" becomes
  // "run.avi" and is accepted, while "videos/../../run.avi" becomes "../run.avi", whose first
  // component gives it away.
  const std::filesystem::path normal = name.lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") throw refuse("it leaves the output directory");
  if (!name.has_filename() || normal.filename() == "." || normal.filename() == ".." || normal == ".")
    throw refuse("a folder, not a file");
  // Joined as text, as written: "videos/run.avi" is run.avi in videos/.
  return std::filesystem::path(output_dir.string() + "/" + file_name);
}

void write_video_file(const std::filesystem::path& path, const std::vector<Value>& frames) {
  if (frames.empty()) throw zorvan_core::IndexError("the recording holds no frames");
  // The explicit reference return type matters: with a deduced one, every frame would be copied.
  const auto image = [](const Value& frame) -> const NdArray& {
    if (!frame.is_array())
      throw zorvan_core::ValueError(std::string("a recorded frame is no image, got ") + std::string(frame.kind_name()));
    return frame.as_array();
  };
  const NdArray& first = image(frames.front());
  if (first.ndim() < 2) throw zorvan_core::IndexError("a frame needs rows and columns");
  // OpenCV sizes are width first while frame shapes are rows first, so a 480 x 640 frame gives
  // Size(640, 480).
  const cv::Size size(static_cast<int>(first.shape()[1]), static_cast<int>(first.shape()[0]));
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 24.0, size);
  // The writer reports a failed open through its state and not by throwing, so it has to be asked.
  if (!writer.isOpened()) throw zorvan_core::IOError("cannot open the video file " + path.string());
  for (const Value& frame : frames) {
    cv::Mat mat = as_mat(image(frame));
    // Float frames are rounded and clamped without scaling: 127.6 becomes 128 and 300 becomes 255.
    // The change of type gives the matrix a buffer of its own, so the recorded frame it wrapped is
    // not altered.
    if (mat.depth() != CV_8U) mat.convertTo(mat, CV_8U);
    writer.write(mat);
  }
  writer.release();
}

void write_benchmark_file(const std::filesystem::path& path, const Value& benchmark_json) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::out | std::ios::trunc);
  if (!f) throw zorvan_core::IOError("cannot open " + path.string() + " for writing");
  f << zorvan_core::json_dumps(benchmark_json);
  // Closing flushes what is still buffered, so a write that fails only at that point, for example
  // on a full disk, is caught by the check after it.
  f.close();
  if (!f) throw zorvan_core::IOError("writing " + path.string() + " failed");
}

namespace {

void print_cause(const std::exception& error, size_t depth) {
  int status = 0;
  // The demangled name is allocated with malloc and must be released with free. When demangling
  // fails, the raw type name is printed instead.
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::cerr << std::string(2 * depth, ' ') << (status == 0 && name ? name : typeid(error).name()) << ": "
            << error.what() << "\n";
  std::free(name);
  // Rethrowing is how the nested error is reached: its handler recurses one level deeper, so the
  // outer error is indented by two spaces and its cause by four. The chain ends at an error with
  // nothing nested, or at a cause that is not a std::exception.
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    print_cause(inner, depth + 1);
  } catch (...) {
  }
}

}  // namespace

void print_trace(const std::exception& error) {
  std::cerr << "Traceback (the error, then what caused it):\n";
  print_cause(error, 1);
}

void postprocess(const AgentPtr& agent, const std::optional<Handle>& network_mgr,
                 const zorvan_core::PostProcessingConfig& postprocess_config,
                 const zorvan_core::TrainerTargetConfig& target_config, const std::filesystem::path& output_dir) {
  logger()->info("Postprocessing the agent...");
  // An empty directory setting means the current directory.
  const std::filesystem::path dir = output_dir.empty() ? std::filesystem::path(".") : output_dir;
  if (!std::filesystem::exists(dir)) std::filesystem::create_directories(dir);

  if (postprocess_config.record) {
    try {
      // Thrown inside the try block so that a missing manager is logged like any other recording
      // failure and benchmarking still gets its turn.
      if (!network_mgr) throw zorvan_core::ValueError("recording needs a network manager");
      const auto frames = record(agent, *network_mgr, postprocess_config.record, std::nullopt, &target_config);
      // Without a file name the episode is still played, but its frames are dropped.
      if (const auto& file_name = postprocess_config.record->avi_file_name) {
        const auto path = output_file_path(dir, *file_name, "post_processing.record.avi_file_name");
        logger()->info("Writing video file to {}", path.string());
        // No frames at all, because the first render was not an image, is reported just like an
        // empty recording.
        if (!frames) throw zorvan_core::IndexError("the recording holds no frames");
        write_video_file(path, *frames);
      }
    } catch (const std::exception& e) {
      stop_if_interrupted();  // an error the interrupt caused is no failure of the recording
      logger()->error("Error during recording");
      logger()->error("{}", e.what());
      print_trace(e);
    }
  }

  if (postprocess_config.benchmark) {
    try {
      if (!network_mgr) throw zorvan_core::ValueError("benchmarking needs a network manager");
      const Value benchmark_json = benchmark(agent, *network_mgr, *postprocess_config.benchmark, &target_config);
      const auto path =
          output_file_path(dir, postprocess_config.benchmark->file_name, "post_processing.benchmark.file_name");
      logger()->info("Writing benchmark.json to {}", path.string());
      write_benchmark_file(path, benchmark_json);
    } catch (const std::exception& e) {
      // Throwing from inside a handler leaves the function, since the try block it belongs to no
      // longer applies. An interrupt therefore skips the error log and the closing message.
      stop_if_interrupted();
      logger()->error("Error during benchmarking");
      logger()->error("{}", e.what());
      print_trace(e);
    }
  }
  logger()->info("Postprocessing done");
}

}  // namespace zorvan_train::evaluation
