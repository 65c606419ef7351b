/*
 * Runs the training of one skill from the check of its checkpoint folder to the final save. train
 * gets the algorithm from init and repeats train_step, which retries the engine, widens time-outs
 * and reports health. After a trained cycle the skill state is taken back from the runners and
 * save_progress may write a checkpoint. Once the loop ends, summary and teardown telemetry go out
 * and the run is saved if may_export agrees; unsaved_cycles_ and saving_progress_ carry the facts
 * for that decision. Free functions handle checkpoint folders, simulator spaces and the merging of
 * sensor statistics.
 */
#include "zorvan_train/trainer/drillroot.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <boost/math/distributions/students_t.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <numeric>
#include <random>
#include <thread>
#include <typeinfo>

#include "zorvan_cluster/object_ref.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/historian.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_train/config/cyclesignal.h"
#include "zorvan_train/env/env.h"
#include "zorvan_train/trainer/cyclehooks.h"
#include "zorvan_train/trainer/zorvanstride.h"

namespace zorvan_train::trainer {

namespace fs = std::filesystem;
namespace zr = zorvan_rl;
using zorvan_core::List;
using zorvan_core::SensorPtr;
using zorvan_core::SkillPtr;
using zorvan_core::Value;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.trainer.drillroot">(); }

// Error texts that mean the runners did not deliver samples in time.
constexpr const char* kSampleTimeoutMarkers[] = {zr::NO_SAMPLES_ERROR, "No state found in"};

// Time-outs are recognised by message text alone, and a marker anywhere in the text is enough.
// train_step widens the time-out only for errors that match here.
bool mentions_sample_timeout(const std::string& text) {
  for (const char* marker : kSampleTimeoutMarkers)
    if (text.find(marker) != std::string::npos) return true;
  return false;
}

// A simulator call that failed because the simulator or its session went
// away (the client names the simulator first); a simulator that restarted
// no longer knows the old session.
bool is_simulator_failure(const std::exception& e) {
  // A search held to position 0 is a prefix test. Only failures that pass it and the type check
  // below can be followed by a pause; other errors are retried at once.
  if (std::string_view(e.what()).rfind("Simulator at ", 0) != 0) return false;
  return dynamic_cast<const zorvan_core::TimeoutError*>(&e) || dynamic_cast<const zorvan_core::IOError*>(&e) ||
         dynamic_cast<const zorvan_core::KeyError*>(&e);
}


// The pause before attempt k + 1 after a failed simulator call: none by
// default; when ZORVAN_SIM_RETRY_BACKOFF_S is set, doubling from it, at most
// 30 s, with jitter, so a simulator that is restarting is reached and
// runners that failed together do not retry in step.
double retry_backoff_s(int k) {
  const double base = zorvan_core::settings::ZORVAN_SIM_RETRY_BACKOFF_S();
  // Zero switches the pause off before a random number is drawn.
  if (base == 0.0) return 0.0;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const double jitter = std::uniform_real_distribution<double>(0.5, 1.5)(rng);
  // With a base of 1 s, k = 0 waits between 0.5 and 1.5 s, and k = 2 between 2 and 6 s.
  return std::min(30.0, base * std::pow(2.0, k)) * jitter;
}

// Whether a saved algorithm checkpoint lies in `dir`.
bool holds_checkpoint(const fs::path& dir) {
  // The error_code form does not throw on a file system error: a folder that cannot be examined
  // counts as holding no checkpoint.
  std::error_code ec;
  return fs::exists(dir / zr::CHECKPOINT_JSON, ec);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The address serves as an identity in telemetry. It tells objects of one process apart while they
// live and means nothing beyond that.
int64_t object_id(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// The unqualified name of an object's dynamic class.
std::string class_name_of(const std::type_info& type) {
  int status = 0;
  // The buffer comes from malloc, which is why it is released with free. On failure the pointer is
  // null, which free accepts, and the mangled name is kept. For a::b::C the result is C.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
  return name;
}

// Turns "a/b//" into "a/b", and "/" into an empty string, which checkpoint_dir_of has to undo.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string optional_text(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "None"; }

// --- reading the training environments ---------------------------------------

struct EnvView {
  // The closures hold a bare pointer to the environment, so a view is valid only as long as that
  // environment lives. The queries below make a new one each time.
  std::function<int64_t()> success_count;
  std::function<void()> reset_success_count;
  std::function<SkillPtr()> skill;
  std::function<zorvan_core::AgentPtr()> agent;
};

// Gives the two kinds of training environment one shape. An environment of neither kind yields
// nullopt, which the worker queries read as no answer and require_view turns into a TypeError.
std::optional<EnvView> view_of(zr::Env& env) {
  if (auto* e = dynamic_cast<env::ZorvanEnv*>(&env)) {
    // The skill sits inside the world specification here, so a missing specification gives a null
    // skill instead of a crash.
    return EnvView{[e] { return e->get_success_rate(); }, [e] { e->reset_success_rate(); },
                   [e] { return e->worldspec_zorvan() ? e->worldspec_zorvan()->skill : SkillPtr(); },
                   [e] { return e->agent(); }};
  }
  if (auto* a = dynamic_cast<TrainingEnvAccess*>(&env)) {
    return EnvView{[a] { return a->get_success_rate(); }, [a] { a->reset_success_rate(); },
                   [a] { return a->worldspec_skill(); }, [a] { return a->env_agent(); }};
  }
  return std::nullopt;
}

EnvView require_view(zr::Env& env) {
  auto v = view_of(env);
  if (!v) throw zorvan_core::TypeError("'" + class_name_of(typeid(env)) + "' is not a training environment");
  return *v;
}

// --- small statistics ----------------------------------------------------------

double mean_of(const std::vector<double>& v, size_t from, size_t to) {
  // Covers the half-open range [from, to), which must not be empty: the division would be 0 by 0
  // and give NaN.
  double s = 0.0;
  for (size_t i = from; i < to; ++i) s += v[i];
  return s / static_cast<double>(to - from);
}

// Divides by n, not n - 1: the values 2 and 4 give 1.
double population_std(const std::vector<double>& v) {
  const double m = mean_of(v, 0, v.size());
  double sq = 0.0;
  for (double x : v) sq += (x - m) * (x - m);
  return std::sqrt(sq / static_cast<double>(v.size()));
}

// Two-sided p-value of the one-sample t-test of `sample` against `mu`, as
// SciPy gives it: NaN when the sample has no spread and equals `mu`, 0 when
// it has no spread and differs.
double one_sample_t_test_p(const std::vector<double>& sample, double mu) {
  const size_t n = sample.size();
  const double m = mean_of(sample, 0, n);
  double sq = 0.0;
  for (double x : sample) sq += (x - m) * (x - m);
  // The sample form divides by n - 1, so at least two values are needed; process_reward_mean
  // passes ten.
  const double sd = std::sqrt(sq / static_cast<double>(n - 1));
  if (sd == 0.0 || !std::isfinite(sd)) return m == mu ? std::nan("") : 0.0;
  const double t = (m - mu) / (sd / std::sqrt(static_cast<double>(n)));
  // A statistic that overflows to infinity is as far out as it can be and gets p = 0, while NaN is
  // passed on.
  if (!std::isfinite(t)) return std::isnan(t) ? t : 0.0;
  boost::math::students_t dist(static_cast<double>(n - 1));
  // Doubling the upper tail of |t| counts both directions, so t = 0 gives 1. The complement keeps
  // small tails precise where 1 - cdf would lose digits.
  return 2.0 * boost::math::cdf(boost::math::complement(dist, std::fabs(t)));
}

// --- result reading ------------------------------------------------------------

// The dict under `key`; empty when missing; TypeError when present but not a dict.
Value dict_entry(const Value& d, const char* key) {
  const Value* v = d.find(key);
  if (!v) return Value::dict();
  if (!v->is_dict())
    throw zorvan_core::TypeError("'" + std::string(key) + "' is a " + std::string(v->kind_name()) + ", not a dict");
  return *v;
}

Value entry(const Value& d, const char* key) { return d.get(key); }

// A figure of a sub-dictionary; TypeError when that entry is no dict.
Value figure(const Value& d, const char* name, const char* key) {
  if (!d.is_dict())
    throw zorvan_core::TypeError("'" + std::string(name) + "' is a " + std::string(d.kind_name()) + ", not a dict");
  return d.get(key);
}

bool present(const Value& v) { return !v.is_null(); }

// --- normalizer statistics -------------------------------------------------------

struct Stat {
  // The values are flattened to doubles for the arithmetic. Shape, dtype and the scalar mark are
  // kept beside them so that write_stat can hand a result back in the form the statistic was read
  // in.
  std::vector<double> values;
  zorvan_core::Shape shape;
  bool scalar = false;
  zorvan_core::DType dtype = zorvan_core::DType::Float64;
};

Stat read_stat(const Value& v, const std::string& sensor) {
  Stat s;
  if (v.is_number()) {
    s.values = {v.as_double()};
    s.scalar = true;
  } else if (v.is_array()) {
    s.values = v.as_array().to_doubles();
    s.shape = v.as_array().shape();
    s.dtype = v.as_array().dtype();
  } else {
    throw zorvan_core::TypeError("the normalizer statistics of sensor '" + sensor + "' are a " +
                                 std::string(v.kind_name()) + ", not a number or an array");
  }
  return s;
}

Value write_stat(const Stat& like, std::vector<double> values) {
  // A statistic read as a plain number goes back as one. An array gets its shape again and is cast
  // from double to its former dtype.
  if (like.scalar) return Value(values.at(0));
  return Value(zorvan_core::NdArray::from_vector(values, like.shape).astype(like.dtype));
}

// The first 10 entries along the first axis, in the form the fingerprint
// text holds: a number as it is, anything else as NumPy prints it.
Value stat_sample(const Value& v) {
  if (v.is_number()) return v;
  if (v.is_array()) {
    const auto& a = v.as_array();
    // An array without dimensions has no first axis to cut, so its one value is returned as a
    // plain number.
    if (a.ndim() == 0) return Value(a.get(0));
    const int64_t rows = std::min<int64_t>(10, a.shape()[0]);
    // For shape {25, 3} this gives 10 rows of 3 values, so the first 30 elements are copied. The
    // test for an empty first axis avoids a division by zero.
    const int64_t row_size = a.shape()[0] ? a.size() / a.shape()[0] : 0;
    zorvan_core::Shape shape = a.shape();
    shape[0] = rows;
    auto head = zorvan_core::NdArray::from_bytes(a.dtype(), shape, a.raw(),
                                                 static_cast<size_t>(rows * row_size) * a.item_size());
    return Value(zorvan_core::numpy_str(head));
  }
  if (v.is_sequence()) {
    List head(v.items().begin(), v.items().begin() + std::min<size_t>(10, v.items().size()));
    return Value(std::move(head));
  }
  throw zorvan_core::TypeError("normalizer statistics of kind " + std::string(v.kind_name()) +
                               " cannot be fingerprinted");
}

}  // namespace

// --- construction ------------------------------------------------------------------

Drillroot::Drillroot(zorvan_core::AgentPtr agent_, SkillPtr skill_, std::optional<zorvan_core::TrainerConfig> cfg)
    : agent(std::move(agent_)), skill(std::move(skill_)) {
  // The checks read the members, because the parameters have been moved from. Both have to hold
  // before skill is dereferenced below.
  if (!agent) throw zorvan_core::ValueError("agent is required");
  if (!skill) throw zorvan_core::ValueError("skill is required");
  config = skill->skill_config();
  trainer_config = cfg ? std::move(*cfg) : zorvan_core::TrainerConfig();
  // Merged into this trainer's own copy: the next skill starts from the
  // caller's settings, not from this skill's.
  for (const auto& [key, value] : skill->get_env_init()) trainer_config.env.init.set(key, value);
}

std::string Drillroot::prefix() const { return "[" + skill->type_name() + "][" + skill->get_name() + "]"; }

// --- curriculum and policy mapping -------------------------------------------------

Value Drillroot::curriculum_fn_callback(const Value& /*train_results*/, zr::TaskSettableEnv& task_settable_env,
                                        const zr::EnvContext& /*env_ctx*/) {
  // Moves the environment's skill on only above 100 successes: a count of 100 stays, 101 advances
  // and starts the count over. The scenario that is current afterwards is returned either way, or
  // null when there is none.
  const EnvView env = require_view(task_settable_env);
  logger()->debug("Checking if we move to the next scenario? (success rate: {})", env.success_count());
  const SkillPtr env_skill = env.skill();
  if (!env_skill) throw zorvan_core::ValueError("the environment's configuration holds no skill");
  if (env.success_count() > 100) {
    env_skill->move_to_next_scenario();
    env.reset_success_count();
  }
  const auto scenario = env_skill->get_current_scenario();
  return scenario ? scenario->to_json() : Value();
}

// Agent and policy share a name here. The episode is ignored, so a caller may pass null, as the
// probe of the policy spaces does.
std::string Drillroot::policy_map_fn(const std::string& agent_id, const zr::Episode* /*episode*/) { return agent_id; }

// --- algorithm life-cycle telemetry ----------------------------------------------

void Drillroot::_emit_algo_init_telemetry(zr::Algorithm& a) {
  // Built with telemetry off too: the probe line reports the same figures.
  const zorvan_core::TelemetryGuard guard(logger(), "Failed to emit algo init telemetry: ");
  guard.run([&] {
    Value fingerprint = compute_weight_fingerprint(a);

    Value worker_info = Value::dict();
    // The worker and learner blocks catch their own errors and record them as text, so a query
    // that fails does not cost the rest of the report.
    try {
      auto& workers = a.workers();
      worker_info["num_remote_workers"] = workers.num_remote_workers();
      worker_info["local_worker_id"] = object_id(workers.local_worker());
      auto records = workers.foreach_worker(
          [](zr::EnvRunner& r) {
            return Value::dict({{"pid", static_cast<int64_t>(::getpid())}, {"obj_id", object_id(&r)}});
          },
          false);
      worker_info["remote_worker_pids"] = Value(std::move(records));
    } catch (const std::exception& e) {
      worker_info["error"] = std::string(e.what());
    }

    Value learner_info = Value::dict();
    try {
      if (auto* group = a.learner_group()) {
        learner_info["learner_group_id"] = object_id(group);
        learner_info["has_learner_group"] = true;
      } else {
        learner_info["has_learner_group"] = false;
      }
    } catch (const std::exception& e) {
      learner_info["error"] = std::string(e.what());
    }

    const auto& cfg = a.config();
    Value algo_info = Value::dict();
    algo_info["algo_object_id"] = object_id(&a);
    algo_info["algo_class"] = class_name_of(typeid(a));
    for (const char* key : {"_enable_new_api_stack", "num_learner_workers", "num_gpus_per_learner_worker",
                            "train_batch_size", "sgd_minibatch_size", "num_sgd_iter"}) {
      // The engine's name of the new-API switch is the key itself.
      const char* out = std::string_view(key) == "_enable_new_api_stack" ? "new_api_stack" : key;
      algo_info[out] = cfg.get(key);
    }

    Value data = Value::dict();
    data["skill_name"] = skill->get_name();
    data["skill_type"] = skill->type_name();
    data["algo_info"] = algo_info;
    data["initial_weight_fingerprint"] = fingerprint;
    data["worker_info"] = worker_info;
    data["learner_info"] = learner_info;
    zorvan_core::emit_telemetry(
        "knackdrill", "algo-initialized", [&] { return std::move(data); }, guard);

    // data may have been moved out by the builder above, so this line reads the separate values it
    // was put together from.
    logger()->info("[ZorvanStride probe] algo-initialized | skill={} | algo={} | weight_fp={} | remote_workers={} | "
                   "learner_group={}",
                   skill->get_name(), zorvan_core::py_str(algo_info.at("algo_class")),
                   zorvan_core::py_str(fingerprint), zorvan_core::py_str(worker_info.get("num_remote_workers")),
                   zorvan_core::py_str(learner_info.get("has_learner_group")));
  });
}

// Reports what is left of the algorithm at the end of a run. Without an algorithm only the names
// and algo_alive = false are sent. With one, counters, workers and learners are read in separate
// blocks, so that a failure in one leaves the others intact.
void Drillroot::_emit_algo_teardown_telemetry() {
  zorvan_core::emit_telemetry(
      "knackdrill", "algo-teardown",
      [&] {
        Value data = Value::dict();
        data["skill_name"] = skill->get_name();
        data["skill_type"] = skill->type_name();
        data["algo_alive"] = algo != nullptr;
        if (algo) {
          data["final_weight_fingerprint"] = compute_weight_fingerprint(*algo);
          data["algo_object_id"] = object_id(algo.get());
          try {
            Value counters = Value::dict();
            for (const auto& [k, v] : algo->_counters()) counters[k] = v;
            data["final_counters"] = counters;
          } catch (const std::exception&) {
            // An unreadable counter table just leaves the key out.
          }
          try {
            auto& workers = algo->workers();
            const int n = workers.num_remote_workers();
            // Set once the worker count has been read; an exception later in the block turns it
            // back to false in the handler.
            data["workers_still_alive"] = true;
            data["num_remote_workers"] = n;
            auto pids = workers.foreach_worker([](zr::EnvRunner&) { return static_cast<int64_t>(::getpid()); }, false);
            List pid_list;
            for (auto p : pids) pid_list.emplace_back(p);
            data["remote_worker_pids"] = Value(std::move(pid_list));
            data["local_worker_pid"] = static_cast<int64_t>(::getpid());
          } catch (const std::exception& e) {
            data["workers_still_alive"] = false;
            data["worker_check_error"] = std::string(e.what());
          }
          try {
            if (auto* group = algo->learner_group()) {
              data["learner_group_alive"] = true;
              data["learner_group_id"] = object_id(group);
            } else {
              data["learner_group_alive"] = false;
            }
          } catch (const std::exception&) {
            // Null marks a query that failed, as opposed to false, which means the algorithm has
            // no learner group.
            data["learner_group_alive"] = Value();
          }
        }
        return data;
      },
      zorvan_core::TelemetryGuard(logger(), "Failed to emit algo teardown telemetry: "));
}

void Drillroot::_emit_onnx_export_telemetry(const std::string& skill_name, const std::string& onnx_path,
                                            const std::optional<std::string>& onnx_hash) {
  zorvan_core::emit_telemetry(
      "knackdrill", "onnx-export",
      [&] {
        Value data = Value::dict();
        data["skill_name"] = skill_name;
        data["onnx_path"] = onnx_path;
        // Null stands for an export reported without a hash, as the coordinated exporter does.
        data["onnx_file_hash"] = onnx_hash ? Value(*onnx_hash) : Value();
        return data;
      },
      zorvan_core::TelemetryGuard(logger(), "Failed to emit ONNX export telemetry: "));
}

// --- one cycle -------------------------------------------------------------------

void Drillroot::_print_reward_skill(const Value& /*train_results*/, const std::string& /*skill_type*/,
                                    const std::string& /*skill_name*/, int64_t /*cycle_total*/, int64_t /*cycle_curr*/,
                                    double /*time_taken*/) {}

// Rounds the time to three decimals and leaves the printing to _print_reward_skill, which prints
// nothing in this class.
void Drillroot::_print_reward(const Value& train_results, const std::string& skill_type,
                              const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr,
                              double time_taken) {
  _print_reward_skill(train_results, skill_type, skill_name, cycle_total, cycle_curr,
                      zorvan_core::py_round(time_taken, 3));
}

std::optional<Value> Drillroot::train_step(zr::Algorithm& a, const std::string& skill_type,
                                           const std::string& skill_name, int64_t cycle_total, int64_t cycle_curr) {
  // An empty dictionary, not nullopt, marks a stop: train then sees neither a trained cycle nor a
  // failure and leaves the loop at its next stop check.
  if (stop_signal.load()) return Value::dict();
  train_step_running = true;
  last_step_error_.clear();
  const double t0 = wall_seconds();
  std::optional<Value> result;
  // Ends with the first result. A failed attempt leaves its text in last_step_error_, so after the
  // last one the member holds the most recent error.
  for (int k = 0; k < MAX_RETRIES && !result; ++k) {
    try {
      result = a.train();
    } catch (const std::exception& e) {
      const std::string text = e.what();
      logger()->warn("{} An error occured while training: {} - retry counter {} / {}", prefix(), text, k,
                        MAX_RETRIES);
      last_step_error_ = text;
      if (!mentions_sample_timeout(text)) {
        // The last attempt skips the pause, since no further attempt follows it.
        if (is_simulator_failure(e) && k + 1 < MAX_RETRIES) {
          // No pause unless one is set: the next attempt follows at once.
          if (const double pause = retry_backoff_s(k); pause > 0.0) {
            logger()->warn("{} Retrying in {:.1f} s", prefix(), pause);
            std::this_thread::sleep_for(std::chrono::duration<double>(pause));
          }
        }
        continue;
      }
      // A reference into the skill's own settings, so the widened value outlives this step and
      // reaches the next algorithm built for the skill.
      auto& resources = skill->skill_config().resources;
      const double old_timeout = resources.sample_timeout_s;
      // Grows by a tenth each time, to three decimals: 60 becomes 66, then 72.6, then 79.86.
      const double widened = zorvan_core::py_round(old_timeout * 1.1, 3);
      logger()->warn(
          "{} Cannot get sim samples quickly enough (rollout_fragment_length={}, sample_timeout_s={}). Increasing "
          "the `trainer.sample_timeout_s`: {} -> {}",
          prefix(), optional_text(resources.rollout_fragment_length), zorvan_core::py_repr(old_timeout),
          zorvan_core::py_repr(old_timeout), zorvan_core::py_repr(widened));
      resources.sample_timeout_s = widened;
      // With a maximum of 70 s, a start at 60 s survives the first time-out (66) and throws at the
      // second (72.6). The engine's error stays attached as the nested exception, and the
      // remaining attempts are not used.
      if (widened > resources.sample_timeout_s_max) {
        std::throw_with_nested(zorvan_core::Error(
            prefix() + " Cannot get sim samples quickly enough (rollout_fragment_length=" +
            optional_text(resources.rollout_fragment_length) + ", sample_timeout_s=" + zorvan_core::py_repr(widened) +
            "). Current sample timeout exceeds maximum specified value, either increase it through "
            "`trainer.sample_timeout_s` and `trainer.sample_timeout_s_max` or reduce the samples gathered through "
            "`trainer.rollout_fragment_length` and retry"));
      }
      // The running algorithm samples with a widened time-out from its next
      // attempt on (the skill's setting only reaches algorithms built
      // later). Its own value grows by the same factor: a coordinated
      // trainer runs with a multiple of the skill's setting, which the
      // bare skill value would shrink. 0 (no limit) stays as it is.
      if (const double running = a.sample_timeout_s(); running > 0)
        a.set_sample_timeout_s(zorvan_core::py_round(running * 1.1, 3));
    }
  }
  if (!result) {
    logger()->warn("{} Could not train after {} retries", prefix(), MAX_RETRIES);
    // nullopt carries no reason, so the text goes to the caller through this member; train copies
    // it into its abort reason.
    last_step_error_ = "no attempt of " + std::to_string(MAX_RETRIES) + " succeeded over " +
                       zorvan_core::py_repr(zorvan_core::py_round(wall_seconds() - t0, 1)) +
                       " s; the last error: " + last_step_error_;
    return std::nullopt;
  }
  const double t1 = wall_seconds();
  train_step_running = false;
  // The engine did return here, but with a null value. That throws instead of counting as a failed
  // attempt, so it is not retried.
  if (result->is_null())
    throw zorvan_core::Error(prefix() + " Training result is None, something happened during training");

  Value cleaned = clean_training_result(*result);
  // The entries are success counts, one for each runner queried, not fractions.
  cleaned["env_success_rates"] = get_success_rate_from_algo(a);
  // Only finite means enter the history: one NaN would make the averages and the trend test over
  // it NaN too. This comes before the health report, which judges a decline with the present cycle
  // included.
  if (const Value* mean = cleaned.find("episode_reward_mean"); mean && mean->is_number() && std::isfinite(mean->as_double()))
    process_reward_mean(mean->as_double());
  _print_reward(cleaned, skill_type, skill_name, cycle_total, cycle_curr, t1 - t0);
  _emit_training_health(cleaned, skill_name, skill_type, cycle_curr, cycle_total, t1 - t0);
  return cleaned;
}

// --- health reports ----------------------------------------------------------------

void Drillroot::_emit_first_cycle_diagnostics(const Value& result, const std::string& skill_name,
                                              const std::string& skill_type) {
  // Called by the health report of cycle 0. It adds what that report leaves out: the spread of the
  // episode rewards and a fingerprint of the normalizers in use.
  zorvan_core::emit_telemetry(
      "knackdrill", "first-cycle-diagnostics",
      [&] {
        const Value hist = dict_entry(result, "hist_stats");
        std::vector<double> rewards;
        if (const Value* r = hist.find("episode_reward"); r && !r->is_null())
          for (const auto& x : r->items()) rewards.push_back(x.as_double());
        // A single episode has no spread, so the figure stays null below two rewards.
        Value reward_std = rewards.size() >= 2 ? Value(population_std(rewards)) : Value();

        Value fingerprint;
        // The sensors are read from the runners, so the fingerprint stays null without an
        // algorithm, as it does when no sensors are found.
        if (algo) fingerprint = _compute_normalizer_fingerprint(get_sensors_from_workers(*algo));

        Value data = Value::dict();
        data["skill_name"] = skill_name;
        data["skill_type"] = skill_type;
        data["reward_mean"] = entry(result, "episode_reward_mean");
        data["reward_min"] = entry(result, "episode_reward_min");
        data["reward_max"] = entry(result, "episode_reward_max");
        data["reward_std"] = reward_std;
        data["episodes_this_iter"] = entry(result, "episodes_this_iter");
        data["episode_len_mean"] = entry(result, "episode_len_mean");
        data["normalizer_fingerprint"] = fingerprint;
        return data;
      },
      zorvan_core::TelemetryGuard(logger(), "Failed to emit first-cycle diagnostics: "));
}

void Drillroot::_emit_training_health(const Value& result, const std::string& skill_name,
                                      const std::string& skill_type, int64_t cycle_curr, int64_t cycle_total,
                                      double time_taken) {
  // Built with telemetry off too: the issues found are also logged.
  const zorvan_core::TelemetryGuard guard(logger(), "Failed to emit training health telemetry: ");
  guard.run([&] {
    if (!result.is_dict()) throw zorvan_core::TypeError("the training result is a " + std::string(result.kind_name()));
    // A level that is missing reads as an empty dictionary, so the figures taken from it come out
    // null. A level of another type throws and ends the report.
    const Value info = dict_entry(result, "info");
    const Value learner_all = dict_entry(info, "learner");
    const Value learner = dict_entry(learner_all, "default_policy");
    const Value learner_totals = dict_entry(learner_all, "__all__");
    const Value counters = dict_entry(result, "counters");

    // The counters win when they hold the key; the top level of the result is the fallback. The
    // trained steps below follow the same rule.
    const Value steps_sampled =
        counters.contains("num_env_steps_sampled") ? counters.at("num_env_steps_sampled") : entry(result, "num_env_steps_sampled");
    const Value steps_trained =
        counters.contains("num_env_steps_trained") ? counters.at("num_env_steps_trained") : entry(result, "num_env_steps_trained");
    const Value total_loss = entry(learner, "total_loss");
    const Value policy_loss = entry(learner, "policy_loss");
    const Value vf_loss = entry(learner, "vf_loss");
    const Value vf_loss_unclipped = entry(learner, "vf_loss_unclipped");
    const Value kl_loss = entry(learner, "mean_kl_loss");
    const Value entropy_coeff = entry(learner, "curr_entropy_coeff");
    const Value kl_coeff = entry(learner, "curr_kl_coeff");
    const Value reward_mean = entry(result, "episode_reward_mean");
    const Value reward_min = entry(result, "episode_reward_min");
    const Value reward_max = entry(result, "episode_reward_max");
    const Value episode_len_mean = entry(result, "episode_len_mean");
    const Value episodes_this_iter = entry(result, "episodes_this_iter");

    // Shows how much of the value loss the clipping takes away: 50 unclipped over 4 clipped is
    // 12.5 and is flagged below, 8 over 4 is 2 and is not. A loss of zero leaves the ratio null,
    // which avoids the division.
    Value vf_clip_ratio;
    if (present(vf_loss) && present(vf_loss_unclipped) && vf_loss.as_double() > 0)
      vf_clip_ratio = vf_loss_unclipped.as_double() / vf_loss.as_double();

    List issues;
    // Zero trained steps count as a problem only when samples did arrive; a cycle that gathered
    // nothing is not flagged here.
    if (present(steps_trained) && steps_trained.as_double() == 0 && present(steps_sampled) &&
        steps_sampled.as_double() > 0)
      issues.emplace_back("steps_trained_zero");
    if (vf_clip_ratio.is_number() && vf_clip_ratio.as_double() > 10) issues.emplace_back("vf_severely_clipped");
    if (present(policy_loss) && std::fabs(policy_loss.as_double()) < 0.0001)
      issues.emplace_back("policy_loss_near_zero");
    if (present(kl_loss) && std::isnan(kl_loss.as_double())) issues.emplace_back("kl_nan");
    // Reports a decline when none of the last four means rises above the one before them. With 9,
    // 5, 4, 5, 3, 2 the comparison starts at index 1, the value 5, and 4, 5, 3 and 2 all stay at
    // or below it. Equal values count as not rising.
    if (present(reward_mean) && episode_reward_means.size() >= 6) {
      const auto& m = episode_reward_means;
      const size_t first = m.size() - 5;
      bool declining = true;
      for (size_t i = first + 1; i < m.size(); ++i) declining = declining && m[i] <= m[first];
      if (declining) issues.emplace_back("reward_declining");
    }

    // Read as they are; a "perf" or "timers" entry that is no dict fails
    // only when its figures are read, after the first-cycle event.
    const Value perf = result.get("perf", Value::dict());
    const Value timers = result.get("timers", Value::dict());

    if (cycle_curr == 0) _emit_first_cycle_diagnostics(result, skill_name, skill_type);

    Value data = Value::dict();
    data["skill_name"] = skill_name;
    data["skill_type"] = skill_type;
    data["cycle"] = cycle_curr;
    data["cycle_total"] = cycle_total;
    data["time_taken_s"] = zorvan_core::py_round(time_taken, 3);
    data["steps_sampled"] = steps_sampled;
    data["steps_trained"] = steps_trained;
    data["learner_steps_trained"] = entry(learner_totals, "num_env_steps_trained");
    data["total_loss"] = total_loss;
    data["policy_loss"] = policy_loss;
    data["vf_loss"] = vf_loss;
    data["vf_loss_unclipped"] = vf_loss_unclipped;
    data["vf_clip_ratio"] = vf_clip_ratio;
    data["kl_loss"] = kl_loss;
    data["entropy_coeff"] = entropy_coeff;
    data["kl_coeff"] = kl_coeff;
    data["reward_mean"] = reward_mean;
    data["reward_min"] = reward_min;
    data["reward_max"] = reward_max;
    data["episode_len_mean"] = episode_len_mean;
    data["episodes_this_iter"] = episodes_this_iter;
    data["cpu_util_percent"] = figure(perf, "perf", "cpu_util_percent");
    data["ram_util_percent"] = figure(perf, "perf", "ram_util_percent");
    data["sample_time_ms"] = figure(timers, "timers", "sample_time_ms");
    data["training_step_time_ms"] = figure(timers, "timers", "training_step_time_ms");
    // Null, not an empty list, when no issue was found.
    data["issues_detected"] = issues.empty() ? Value() : Value(issues);
    zorvan_core::emit_telemetry(
        "knackdrill", "training-health", [&] { return std::move(data); }, guard);

    if (!issues.empty()) {
      std::string names;
      for (const auto& i : issues) names += (names.empty() ? "" : ", ") + i.as_string();
      logger()->warn("[{}][{}] Training health issues at cycle {}/{}: {}", skill_type, skill_name, cycle_curr,
                        cycle_total, names);
    }
  });
}

// --- environment queries -----------------------------------------------------------

SkillPtr Drillroot::get_skill_from_env(zr::Env& env) { return require_view(env).skill(); }

int64_t Drillroot::get_env_success_rate_from_env(zr::Env& env) { return require_view(env).success_count(); }

std::vector<SensorPtr> Drillroot::get_sensors_from_env(zr::Env& env) {
  const auto agent_ = require_view(env).agent();
  if (!agent_) throw zorvan_core::ValueError("the environment has no agent");
  return agent_->get_sensors();
}

// A count of successes, not a fraction. Throws for an environment that is not a training
// environment, unlike the worker variant below.
int64_t Drillroot::get_success_rate_from_env(zr::Env& env) { return require_view(env).success_count(); }

// A runner without an environment, or with one of another kind, answers 0.0 instead of throwing,
// so one such runner does not spoil the list that get_success_rate_from_algo gathers.
Value Drillroot::get_success_rate_from_worker(zr::EnvRunner& worker) {
  zr::Env* env = worker.env();
  if (!env) return Value(0.0);
  auto view = view_of(*env);
  if (!view) return Value(0.0);
  return Value(view->success_count());
}

Value Drillroot::get_success_rate_from_algo(zr::Algorithm& a) {
  auto counts = a.workers().foreach_worker([](zr::EnvRunner& r) { return get_success_rate_from_worker(r); }, false);
  return Value(List(counts.begin(), counts.end()));
}

SkillPtr Drillroot::get_skill_from_worker(zr::EnvRunner& worker) {
  zr::Env* env = worker.env();
  if (!env) return nullptr;
  auto view = view_of(*env);
  return view ? view->skill() : nullptr;
}

SkillPtr Drillroot::get_skill_from_workers(zr::Algorithm& a) {
  // Runners without a skill answer null; the first skill found speaks for them all.
  auto skills = a.workers().foreach_worker([](zr::EnvRunner& r) { return get_skill_from_worker(r); }, true);
  for (auto& s : skills)
    if (s) return s;
  return nullptr;
}

std::vector<SensorPtr> Drillroot::get_sensors_from_worker(zr::EnvRunner& worker) {
  zr::Env* env = worker.env();
  if (!env) return {};
  auto view = view_of(*env);
  if (!view) return {};
  auto agent_ = view->agent();
  return agent_ ? agent_->get_sensors() : std::vector<SensorPtr>{};
}

std::vector<SensorPtr> Drillroot::get_sensors_from_workers(zr::Algorithm& a) {
  // The first runner's list is returned as it is. Merging the statistics of several runners is the
  // work of average_sensor_normalization.
  auto lists = a.workers().foreach_worker([](zr::EnvRunner& r) { return get_sensors_from_worker(r); }, true);
  return lists.empty() ? std::vector<SensorPtr>{} : lists.front();
}

// --- life cycle --------------------------------------------------------------------

void Drillroot::stop() { stop_signal.store(true); }

// Carries over the curriculum state that the runners' skill has reached. Where the runners hold
// the very same object there is nothing to carry over, and the pointer comparison skips the
// update.
void Drillroot::update_from_algo() {
  if (!algo) return;
  const SkillPtr rollout_skill = get_skill_from_workers(*algo);
  if (rollout_skill && rollout_skill != skill) skill->update(*rollout_skill);
}

void Drillroot::process_reward_mean(double mean) {
  episode_reward_means.push_back(mean);
  if (mean <= static_cast<double>(VERY_NEGATIVE_REWARD))
    logger()->warn("Mean reward is very negative, consider a different reward function");
  // With more than 20 means, the last ten are compared with at least eleven earlier ones: at n =
  // 21 the prior average covers indices 0 to 10.
  const size_t n = episode_reward_means.size();
  if (n > 20) {
    const double prior = mean_of(episode_reward_means, 0, n - 10);
    const std::vector<double> recent(episode_reward_means.end() - 10, episode_reward_means.end());
    const double p = one_sample_t_test_p(recent, prior);
    // A p above 0.05 means the last ten cannot be told apart from the earlier average, which is
    // read as no improvement.
    if (p > 0.05) logger()->warn("Mean reward is not improving, consider a different reward function");
  }
}

void Drillroot::train(std::optional<int64_t> training_cycles) {
  // The skill's own cycle count, when set, wins over the argument.
  if (const auto& own = skill->skill_config().learning.training_cycles) training_cycles = *own;
  const std::string name = skill->get_name();
  const std::string type = skill->type_name();
  // A run that does not reach its end counts as aborted: its checkpoint is
  // left alone by any later export.
  last_outcome = TrainingOutcome::Aborted;
  abort_reason_.clear();
  unsaved_cycles_ = 0;

  // Dereferences training_cycles, so it may be called only after the check below has passed.
  auto start_record = [&] {
    config::TrainingStartData start;
    start.skill_name = name;
    start.skill_type = type;
    start.training_cycles = *training_cycles;
    start.scenario_count = static_cast<int64_t>(skill->get_scenarios().size());
    start.scenario_idx = skill->get_scenarios_current_idx();
    return start.to_value(true);
  };
  // Refused before the algorithm (runner threads, simulators) is built: the
  // start record has no null cycle count.
  if (!training_cycles)
    throw zorvan_core::ValidationError("TrainingStartData", {"training_cycles\n  Input should be a valid integer"});
  const int64_t cycles = *training_cycles;
  // Comes before init so that a folder that cannot be used is found before the algorithm is built,
  // and so that a restore inside init finds an interrupted write already dealt with.
  prepare_checkpoint_location();

  algo = init();
  if (!algo) throw zorvan_core::ValueError(prefix() + " init returned no algorithm");
  is_running = true;
  // Has to precede the start record, which reports the scenario index the skill holds at that
  // moment.
  update_from_algo();
  for (const auto* nodes : {&agent->skills(), &agent->skill_selectors()})
    for (const auto& node : *nodes)
      if (node->is_controller()) node->set_sim_sensor_space(skill->get_sim_sensor_space());
  logger()->info("[{}] Training {} for {} cycles...", name, type, cycles);
  // The loop's own two events are built and checked whether or not a sink is
  // attached, and unguarded: a record that rejects its values ends the run.
  zorvan_core::telemetry_historian().sink("knackdrill", "training-start", start_record());

  const double start_time = wall_seconds();
  // The start counts as a save, so the minimum interval between checkpoints also applies to the
  // first one.
  last_save_time_ = start_time;
  int64_t cycles_completed = 0;
  bool aborted = false, mastered = false;
  // Holds an error until the end of the run: telemetry, outcome and final save are settled before
  // it is rethrown.
  std::exception_ptr cycle_error;
  for (int64_t i = 0; i < cycles; ++i) {
    if (stop_signal.load()) break;
    std::optional<Value> result;
    bool trained = false;
    try {
      result = train_step(*algo, type, name, cycles, i);
      // A step has three outcomes: no value is a failure, an empty dictionary is a stop, and a
      // filled one is a trained cycle.
      trained = result && !result->as_dict().empty();
      // The environments advance the curriculum; take their skill state over
      // after every cycle so mastery is seen as soon as it happens.
      if (trained) update_from_algo();
    } catch (const std::exception& e) {
      // Whatever ends the cycle, the run ends the way an aborted run does.
      cycle_error = std::current_exception();
      abort_reason_ = e.what();
      // Cleared because update_from_algo can throw after a result has arrived; the cycle then has
      // to count as failed.
      result.reset();
      trained = false;
    }

    // A record goes out for each cycle entered, failed and stopped ones included; a failed one
    // just lacks its result.
    config::SkillTrainingCycleData cycle;
    cycle.name = name;
    cycle.is_done = skill->is_done_training();
    cycle.cycle = i;
    cycle.cycle_total = cycles;
    if (result) cycle.result = result->as_dict();
    cycle.scenario_idx = skill->get_scenarios_current_idx();
    zorvan_core::telemetry_historian().sink("agent", "skill-training-cycle", cycle.to_value(true));
    // Only cycles that trained count as completed.
    if (trained) {
      cycles_completed = i + 1;
      // The number of cycles that would be lost if the run ended now. save_checkpoint sets it back
      // to zero, and may_export reads it for a run that was cut short.
      ++unsaved_cycles_;
    }

    // A step that threw has already set the reason; one that used up its attempts left it in
    // last_step_error_.
    if (!result && abort_reason_.empty()) abort_reason_ = last_step_error_;
    if (!result) {
      logger()->warn("Training cycle could not be completed, aborting training...");
      if (!abort_reason_.empty()) logger()->warn("{} The cycle failed: {}", prefix(), abort_reason_);
      aborted = true;
      break;
    }
    // Mastery leaves the loop before save_progress is reached, because the final save after the
    // loop writes this cycle.
    if (skill->is_done_training()) {
      logger()->info("{} has trained for {} cycles and has mastered every scenario!", prefix(), i + 1);
      is_running = false;
      mastered = true;
      break;
    }
    // A step that was stopped gets here. There is nothing new to save, and the check at the top of
    // the loop ends the run.
    if (!trained) continue;
    try {
      save_progress(i + 1, cycles);
    } catch (const std::exception& e) {
      // A checkpoint that cannot be written ends the run: training on
      // would only produce more work that cannot be kept.
      cycle_error = std::current_exception();
      abort_reason_ = e.what();
      logger()->error("{} {}", prefix(), abort_reason_);
      aborted = true;
      break;
    }
  }

  const double end_time = wall_seconds();
  // Sent before the skill is marked as done below, since the summary reads is_done_training to
  // tell whether the scenarios were mastered.
  _emit_training_summary(name, type, cycles_completed, cycles, end_time - start_time);
  // With a budget of 10 cycles, a stop seen after the 10th leaves the run whole, while one seen
  // after the 4th cuts it short.
  const bool stopped = stop_signal.load();
  // A stop request cuts a run short only when it ended the loop: a run that
  // mastered its scenarios or used its whole budget before the request was
  // seen is complete, and is kept like any other.
  const bool cut_short = stopped && !mastered && cycles_completed < cycles;
  if (!skill->is_done_training()) {
    logger()->warn("{}[WARNING] has trained for {} cycles but has not mastered every scenario!", prefix(),
                      cycles_completed);
    // Its training has ended, mastered or not: later skills' scenario flow
    // no longer waits for it. An aborted or stopped run is marked as well;
    // the run reports it through last_outcome.
    skill->set_done_training(true);
  }
  _emit_algo_teardown_telemetry();
  if (stopped) logger()->warn("{} training for '{}' was stopped", prefix(), name);
  is_running = false;

  last_outcome = aborted ? TrainingOutcome::Aborted
                 : cut_short ? TrainingOutcome::Stopped
                 : (mastered || skill->is_done_training()) ? TrainingOutcome::Mastered
                                                            : TrainingOutcome::Completed;
  // An aborted or stopped run passes too when it has trained cycles that no checkpoint holds yet.
  if (may_export()) {
    try {
      save_checkpoint(false);
    } catch (const std::exception& e) {
      // The error that ended the run takes precedence: beside it a failed save is only logged,
      // while on its own it is thrown.
      if (!cycle_error) throw;
      logger()->error("{} {}", prefix(), e.what());
    }
  } else if (aborted || cut_short) {
    const fs::path dir = checkpoint_dir_of(*skill);
    if (holds_checkpoint(dir))
      logger()->warn("{} training did not finish; the checkpoint at '{}' holds its last saved cycle", prefix(),
                     dir.string());
    else
      logger()->warn("{} training did not finish; no checkpoint was written to '{}'", prefix(), dir.string());
  }
  // Comes last, so the caller gets the original error after the reports are out. An abort through
  // used-up attempts has no exception and shows in last_outcome instead.
  if (cycle_error) std::rethrow_exception(cycle_error);
}

// Wraps export_ in the bookkeeping of a save. The flag lets may_export pass while the run still
// counts as aborted; it is cleared on an exception too, or later exports would pass as well. The
// unsaved count drops to zero only after export_ returns, so a failed save leaves its cycles due.
void Drillroot::save_checkpoint(bool in_progress) {
  saving_progress_ = in_progress;
  try {
    export_();
  } catch (...) {
    saving_progress_ = false;
    throw;
  }
  saving_progress_ = false;
  unsaved_cycles_ = 0;
  last_save_time_ = wall_seconds();
  // Called last, so that the callback runs with the save finished and the counters up to date.
  if (on_checkpoint_saved) on_checkpoint_saved();
}

void Drillroot::save_progress(int64_t done, int64_t total) {
  const int64_t every = zorvan_core::settings::ZORVAN_CHECKPOINT_FREQUENCY();
  // With a frequency of 5 and 20 cycles, saves fall due after 5, 10 and 15; the 20th is left to
  // the final save. A frequency of zero or less switches saving during the run off.
  if (every <= 0 || done % every != 0 || done >= total) return;
  // A save that falls due too soon is skipped, not postponed: the next chance is the next multiple
  // of the frequency.
  if (wall_seconds() - last_save_time_ < zorvan_core::settings::ZORVAN_CHECKPOINT_MIN_INTERVAL_S()) return;
  save_checkpoint(true);
}

void Drillroot::prepare_checkpoint_location() {
  const fs::path dir = checkpoint_dir_of(*skill);
  try {
    // Leftovers of an interrupted write are handled first, because the checks below and a later
    // restore look at the folder as it is then.
    for (const std::string& line : zr::recover_interrupted_write(dir)) logger()->warn("{} {}", prefix(), line);
    // The parent is tested, since the folder itself need not exist yet. A bare relative name has
    // an empty parent, which stands for the current directory.
    zr::check_writable_dir(dir.parent_path().empty() ? fs::path(".") : dir.parent_path());
    zr::check_replaceable(dir);
  } catch (const zorvan_core::Error& e) {
    std::throw_with_nested(zorvan_core::IOError(prefix() + " The checkpoint location '" + dir.string() +
                                                "' cannot be used: " + e.what()));
  }
}

// Tells apart a location that takes no part in restoring, a folder that is missing or empty, and a
// checkpoint that loads. Content that cannot be loaded throws, so training does not quietly start
// over.
RestoreResult restore_skill_checkpoint(Drillroot& trainer, zr::Algorithm& algo, const zorvan_core::Logger& log) {
  const zorvan_core::Skill& skill = *trainer.skill;
  const std::string prefix = "[" + skill.type_name() + "][" + skill.get_name() + "]";
  if (!_should_restore_from_checkpoint(skill.get_checkpoint_uri())) return RestoreResult::NotConfigured;
  // Saves go to checkpoint_dir_of(skill); restore reads the same place.
  const fs::path dir = checkpoint_dir_of(skill);
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (!exists || (fs::is_directory(dir, ec) && fs::directory_iterator(dir, ec) == fs::directory_iterator())) {
    log->info("{} No checkpoint at '{}' yet, training from scratch", prefix, dir.string());
    return RestoreResult::NoCheckpoint;
  }
  try {
    // A folder with other content is refused and not treated as empty, because later saves go to
    // the same place.
    if (!fs::exists(dir / zr::CHECKPOINT_JSON))
      throw zorvan_core::IOError("the folder holds no " + std::string(zr::CHECKPOINT_JSON) +
                                 ", so it is not a checkpoint this system wrote");
    log->info("Checkpoint exists {}", dir.string());
    log->info("{} Found checkpoint, continuing training...", prefix);
    algo.restore(dir);
  } catch (const std::exception& e) {
    const std::string text = prefix + " Cannot continue from the checkpoint at '" + dir.string() + "': " + e.what() +
                             ". Nothing was changed on disk; fix or remove the checkpoint, or pass "
                             "--restart-from-scratch to move it aside and train from scratch";
    log->error("{}", text);
    std::throw_with_nested(zorvan_core::Error(text));
  }
  const fs::path policies = dir / "policies";
  if (fs::is_directory(policies, ec))
    for (const auto& entry : fs::directory_iterator(policies, ec))
      if (entry.is_directory() && !fs::exists(entry.path() / zr::OPTIMIZER_FILE))
        log->warn("{} The checkpoint at '{}' holds no optimizer state for policy '{}'; its weights are restored "
                  "with a fresh optimizer",
                  prefix, dir.string(), entry.path().filename().string());
  return RestoreResult::Restored;
}

void Drillroot::_emit_training_summary(const std::string& skill_name, const std::string& skill_type,
                                       int64_t cycles_completed, int64_t cycles_total, double total_time_s) {
  zorvan_core::emit_telemetry(
      "knackdrill", "training-summary",
      [&] {
        const auto& means = episode_reward_means;
        const size_t n = means.size();
        config::TrainingSummaryData d;
        d.skill_name = skill_name;
        d.skill_type = skill_type;
        d.cycles_completed = cycles_completed;
        d.cycles_total = cycles_total;
        d.total_time_s = zorvan_core::py_round(total_time_s, 2);
        d.stopped_early = stop_signal.load();
        d.mastered_all_scenarios = skill->is_done_training();
        // An extra: the dump puts it after the declared fields.
        if (algo) d.extras.set("final_weight_fingerprint", compute_weight_fingerprint(*algo));
        // Below two means there is nothing to compare, and the reward fields stay unset.
        if (n >= 2) {
          // A quarter of the history, but at least one value: 10 means give q = 2, so the first
          // two are compared with the last two; 2 or 3 means give q = 1.
          const size_t q = std::max<size_t>(1, n / 4);
          auto r3 = [](double x) { return zorvan_core::py_round(x, 3); };
          d.reward_first = r3(means.front());
          d.reward_last = r3(means.back());
          d.reward_best = r3(*std::max_element(means.begin(), means.end()));
          d.reward_worst = r3(*std::min_element(means.begin(), means.end()));
          const double first_q = r3(mean_of(means, 0, q));
          const double last_q = r3(mean_of(means, n - q, n));
          d.reward_first_quarter_mean = first_q;
          d.reward_last_quarter_mean = last_q;
          const double delta = last_q - first_q;
          d.reward_trend = r3(delta);
          d.reward_improved = delta > 0;
          // Dividing by the absolute value lets the sign follow the direction: from -10 to -5 is
          // +50 percent. A first quarter of 0 leaves the field unset.
          if (first_q != 0) d.reward_change_pct = zorvan_core::py_round(100.0 * delta / std::fabs(first_q), 2);
        }
        return d.to_value(true);
      },
      zorvan_core::TelemetryGuard(logger(), "Failed to emit training summary: "));
}

bool Drillroot::may_export() const {
  // While a run is going, last_outcome is Aborted, so a progress save passes through
  // saving_progress_. Once a run was cut short, the unsaved cycles decide: with three trained and
  // two of them saved, one is left and an export is allowed.
  switch (last_outcome) {
    case TrainingOutcome::Aborted:
    case TrainingOutcome::Stopped: return saving_progress_ || unsaved_cycles_ > 0;
    default: return true;
  }
}

void Drillroot::export_algo() {
  if (!algo) return;
  if (!may_export()) {
    const fs::path dir = checkpoint_dir_of(*skill);
    if (holds_checkpoint(dir))
      logger()->info("{} every completed cycle is saved; the checkpoint at '{}' stays as it is", prefix(),
                     dir.string());
    else
      logger()->info("{} no cycle completed; no checkpoint is written to '{}'", prefix(), dir.string());
    return;
  }
  const fs::path dir = checkpoint_dir_of(*skill);
  // The folder is recorded as the skill's location. checkpoint_dir_of returns the same folder for
  // this longer path, so repeated exports do not nest.
  skill->set_checkpoint_uri(dir.string());
  const zr::SaveResult saved = algo->save(dir);
  // Written after the save, into the folder that the save has filled.
  write_sim_spaces(dir, *agent);
  logger()->info("Saving skill '{}' checkpoint to '{}'", skill->get_name(), saved.checkpoint.path.string());
}

Value& Drillroot::process_not_provided_values(Value& cfg) {
  // Erases entries that are null and keeps those with a value. The dictionary is changed in place
  // and returned for chaining.
  for (const char* field :
       {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by", "learning_rate", "gamma"}) {
    if (const Value* v = cfg.find(field); v && v->is_null()) cfg.as_dict().erase(field);
  }
  return cfg;
}

// --- free functions ----------------------------------------------------------------

Value& process_not_provided_values(Value& cfg) {
  // Also covers train_batch_size_per_learner, which the member function of the same name leaves
  // alone.
  for (const char* field : {"train_batch_size", "replay_buffer_size", "grad_clip", "grad_clip_by",
                            "train_batch_size_per_learner", "learning_rate", "gamma"}) {
    if (const Value* v = cfg.find(field); v && v->is_null()) cfg.as_dict().erase(field);
  }
  return cfg;
}

// Tests for presence only, so a key with a null value counts as provided.
// process_not_provided_values has to run first to remove those.
bool is_not_provided(const Value& cfg, const std::string& field) { return !cfg.contains(field); }

void write_sim_spaces(const fs::path& checkpoint_dir, const zorvan_core::Agent& agent) {
  const auto& sensors = agent.get_sim_sensor_space();
  const auto& actions = agent.get_action_space();
  // One space without the other is not recorded, since read_sim_spaces demands both.
  if (!sensors || !actions) return;
  try {
    const std::string text = zorvan_core::json_dumps(
        Value::dict({{"sim_sensor_space", sensors->to_value()}, {"action_space", actions->to_value()}}));
    // Written under a temporary name and then renamed, so that an error while writing leaves an
    // earlier file untouched. The inner block closes the stream before the rename.
    const fs::path tmp = checkpoint_dir / (std::string(SIM_SPACES_FILE) + ".tmp");
    {
      std::ofstream out(tmp, std::ios::out | std::ios::trunc);
      out << text;
      // A stream that failed to open fails here as well, so one test covers both opening and
      // writing.
      if (!out.flush()) throw zorvan_core::IOError("cannot write " + tmp.string());
    }
    fs::rename(tmp, checkpoint_dir / SIM_SPACES_FILE);
  } catch (const std::exception& e) {
    logger()->warn("Could not record the simulator's spaces beside the checkpoint: {}", e.what());
  }
}

// nullopt means that no file was recorded. A file that does not parse, or lacks one of the two
// spaces, throws, so the two cases stay apart for the caller.
std::optional<Value> read_sim_spaces(const fs::path& checkpoint_dir) {
  std::error_code ec;
  const fs::path file = checkpoint_dir / SIM_SPACES_FILE;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  try {
    Value spaces = zorvan_core::json_loads(text.str());
    if (spaces.is_dict() && spaces.contains("sim_sensor_space") && spaces.contains("action_space")) return spaces;
  } catch (const std::exception&) {
  }
  throw zorvan_core::ValueError("the simulator spaces recorded in '" + file.string() + "' cannot be read");
}

bool _should_restore_from_checkpoint(const std::optional<std::string>& checkpoint_uri) {
  // A missing or empty location is never restored from, and neither is the default one, with or
  // without trailing slashes.
  if (!checkpoint_uri || checkpoint_uri->empty()) return false;
  return strip_trailing_slashes(*checkpoint_uri) != strip_trailing_slashes(DEFAULT_CHECKPOINT_URI);
}

fs::path checkpoint_dir_of(const zorvan_core::Skill& skill) {
  // Every kind, coordinated ones too, gets a folder of its own: a shared
  // location (the default root) must never let one skill's save replace
  // another's.
  const std::string& name = skill.get_name();
  // A separator or one of the dot names would lead out of the skill's own folder, and a NUL would
  // cut the path short. The explicit length of 3 keeps the NUL in the searched set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw zorvan_core::ValueError("skill name '" + name +
                                  "' cannot name a checkpoint folder: it must be one path component");
  const std::string& location = skill.get_checkpoint_uri();
  std::string trimmed = strip_trailing_slashes(location);
  // Stripping turns the root "/" into an empty text, which would make the path a relative one, so
  // it is put back.
  if (trimmed.empty() && !location.empty()) trimmed = "/";
  const fs::path base(trimmed);
  // For a skill named walk, /ckpt/ becomes /ckpt/walk and /ckpt/walk stays as it is, so feeding
  // the result back in changes nothing.
  if (base.filename() == name) return base;
  return base / name;
}

Value _compute_normalizer_fingerprint(const std::vector<SensorPtr>& sensors) {
  if (sensors.empty()) return Value();
  List objects;
  for (const auto& s : sensors) {
    Value o = Value::dict();
    o["name"] = s->name();
    const auto& normalizer = s->normalizer();
    if (!normalizer) {
      o["normalizer"] = Value();
    } else if (const auto* rms = normalizer->obs_rms()) {
      o["mean_sample"] = stat_sample(rms->mean);
      o["var_sample"] = stat_sample(rms->var);
      o["epsilon"] = rms->epsilon;
    } else {
      // A fixed-range normalizer has no running statistics: its settings
      // are what can change between runs.
      o["normalizer"] = normalizer->to_json();
    }
    objects.push_back(std::move(o));
  }
  // Sorted keys give the same text, and so the same hash, for the same statistics. The order of
  // the sensors still counts. Of the 32 hex digits the first 12 are kept.
  zorvan_core::JsonOptions opts;
  opts.sort_keys = true;
  const std::string text = zorvan_core::json_dumps(Value(std::move(objects)), opts);
  return Value::dict({{"hash", md5_hex(text).substr(0, 12)}, {"sensor_count", static_cast<int64_t>(sensors.size())}});
}

// Merges what several workers have gathered for one sensor. The statistics are all read and
// checked before the first sensor is overwritten, so a mismatch leaves it as it was. The result is
// that first sensor itself, changed in place, not a copy.
SensorPtr average_normalization(const std::vector<SensorPtr>& sensors) {
  if (sensors.empty()) throw zorvan_core::IndexError("list index out of range");
  std::vector<Stat> means, vars;
  std::vector<double> epsilons, counts;
  for (const auto& s : sensors) {
    auto& normalizer = s->normalizer();
    if (!normalizer) throw zorvan_core::ValueError("Sensor '" + s->name() + "' does not have a normalizer set.");
    const auto* rms = normalizer->obs_rms();
    if (!rms) throw zorvan_core::ValueError("Sensor '" + s->name() + "' has no running statistics to average.");
    means.push_back(read_stat(rms->mean, s->name()));
    vars.push_back(read_stat(rms->var, s->name()));
    epsilons.push_back(rms->epsilon);
    counts.push_back(rms->count);
  }
  const size_t k = sensors.size(), len = means[0].values.size();
  // Compares the number of values, since the merge runs over the flattened lists and indexes them
  // all up to the same length.
  for (size_t i = 0; i < k; ++i)
    if (means[i].values.size() != len || vars[i].values.size() != len)
      throw zorvan_core::ValueError("Sensor '" + sensors[i]->name() +
                                    "' has normalizer statistics of another shape than the first worker's");

  // Count-weighted (parallel-variance) merge; equal weights when nothing
  // was counted yet.
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  std::vector<double> w(k);
  // Counts of 1 and 3 give the weights 0.25 and 0.75. With nothing counted, three sensors weigh a
  // third each, which avoids a division by zero.
  for (size_t i = 0; i < k; ++i) w[i] = total > 0 ? counts[i] / total : 1.0 / static_cast<double>(k);
  std::vector<double> mean(len, 0.0), var(len, 0.0);
  // Finished for all sensors before the variance loop, which measures each sensor's distance from
  // the merged mean.
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < len; ++j) mean[j] += w[i] * means[i].values[j];
  for (size_t i = 0; i < k; ++i)
    for (size_t j = 0; j < len; ++j) {
      // With weights 0.25 and 0.75, means 0 and 4 and variances 1 and 1, the merged mean is 3 and
      // the variance is 0.25 * (1 + 9) + 0.75 * (1 + 1) = 4. Without the spread term the gap
      // between the means would be lost and the result would be 1.
      const double spread = means[i].values[j] - mean[j];
      var[j] += w[i] * (vars[i].values[j] + spread * spread);
    }
  // A plain average, without the count weights used for mean and variance.
  const double epsilon = std::accumulate(epsilons.begin(), epsilons.end(), 0.0) / static_cast<double>(k);

  auto* rms = sensors[0]->normalizer()->obs_rms();
  rms->mean = write_stat(means[0], std::move(mean));
  rms->var = write_stat(vars[0], std::move(var));
  rms->epsilon = epsilon;
  // The total replaces the first sensor's own count, so a further merge weighs it by all the
  // samples behind it.
  rms->count = total;
  return sensors[0];
}

// Sorts the sensors of all batches and workers into groups by name and reduces each group to one
// sensor. A list of pairs, unlike a map, keeps the names in order of first appearance, and the
// output follows that order.
std::vector<SensorPtr> average_sensor_normalization(
    const std::vector<std::vector<std::vector<SensorPtr>>>& list_workers_sensors) {
  std::vector<std::pair<std::string, std::vector<SensorPtr>>> groups;
  for (const auto& batch : list_workers_sensors)
    for (const auto& worker_sensors : batch)
      for (const auto& sensor : worker_sensors) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == sensor->name(); });
        if (it == groups.end()) {
          groups.emplace_back(sensor->name(), std::vector<SensorPtr>{});
          // Adding a group may move the others in memory, which invalidates the iterator, so it is
          // taken again.
          it = groups.end() - 1;
        }
        it->second.push_back(sensor);
      }
  std::vector<SensorPtr> out;
  for (auto& [name, group] : groups) {
    const auto& first = group.front();
    // should_normalize is tested first, because the normalizer is dereferenced next. A group
    // without running statistics is not merged; its first sensor is passed on as it is.
    const bool running = first->should_normalize() && first->normalizer()->obs_rms();
    out.push_back(running ? average_normalization(group) : first);
  }
  return out;
}

}  // namespace zorvan_train::trainer
