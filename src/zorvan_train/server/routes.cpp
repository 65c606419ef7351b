#include "zorvan_train/server/routes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/impl.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/sensor.h"
#include "zorvan_core/utf8.h"
#include "zorvan_rl/checkpoint.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/evaluation/evaluate.h"
#include "zorvan_train/trainer/drillroot.h"
#include "zorvan_train/trainer/trainer.h"
#include "zorvan_train/v2/launcher.h"

namespace zorvan_train::server {

namespace fs = std::filesystem;
using zorvan_core::AgentPtr;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;
using trainer::Trainer;

namespace {

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.server.routes">(); }

std::string job_line(const std::string& job_id, const std::string& piece) { return "[job:" + job_id + piece; }

Reply refusal(int status, const std::string& message) { return _json_response(Value(Dict{{"error", message}}), status); }

Reply refusal(int status, const std::string& message, const char* key, const std::string& id) {
  return _json_response(Value(Dict{{"error", message}, {key, id}}), status);
}

// A request the server will not run, with the reply's status.
struct Refused {
  int status;
  std::string message;
};

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

std::string literal(const Value& v) {
  try {
    return zorvan_core::json_dumps(v);
  } catch (const std::exception&) {
    return std::string(v.kind_name());
  }
}

// A count of cycles given as a JSON integer (true, 2.5 or "5" are not), at
// least `least` when given; otherwise a refusal naming the setting.
int64_t cycle_count(const Value& v, const char* setting, std::optional<int64_t> least) {
  if (!v.is_int() || (least && v.as_int() < *least))
    throw Refused{400, std::string("'") + setting + "' must be a whole number" +
                           (least ? " of at least " + std::to_string(*least) : std::string()) + ", got " +
                           literal(v)};
  return v.as_int();
}

// `p` as the file system resolves it: absolute, ".." taken out and the
// symlinks of its existing part followed.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::absolute(p).lexically_normal() : real;
}

// `p` (resolved) is `root` (resolved) or lies inside it.
bool lies_inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = resolved(p).lexically_relative(resolved(root));
  return !rel.empty() && *rel.begin() != "..";
}

fs::path job_dir(const ServerSettings& settings, const std::string& job_id) { return settings.job_root / job_id; }

// A path a request names for `field`, relative to the job's folder when not
// absolute, resolved after ".." and symlinks. It must lie inside the job's
// own folder: the job root, other jobs' folders and everything else are
// refused, naming the field.
fs::path confined(const std::string& field, const std::string& given, const fs::path& dir) {
  const fs::path p(given);
  const fs::path real = resolved(p.is_absolute() ? p : dir / p);
  if (!lies_inside(dir, real))
    throw Refused{400, field + " must lie inside the job's own folder (<job root>/<job id>), got '" + given + "'"};
  return real;
}

// Addresses of a target section: text or a list of texts.
bool names_inproc(const Value* address) {
  if (!address) return false;
  const auto inproc = [](const Value& v) { return v.is_string() && v.as_string().rfind("inproc://", 0) == 0; };
  if (inproc(*address)) return true;
  return address->is_list() && !address->as_list().empty() && inproc(address->at(0));
}

// An "inproc://" address without a protocol means the built-in simulator.
void imply_inproc_protocol(Value& config) {
  const Value* target = config.find("target");
  if (!target || !target->is_dict() || target->contains("protocol")) return;
  bool inproc = names_inproc(target->find("address"));
  for (const auto& [key, section] : target->as_dict())
    if (section.is_dict()) inproc = inproc || names_inproc(section.find("address"));
  if (inproc) config["target"]["protocol"] = "inproc";
}

// The output files post-processing writes into the working directory.
void confine_outputs(const Value& config, const fs::path& workdir, const fs::path& dir) {
  const Value post = config.get("post_processing");
  struct Output {
    const char* section;
    const char* key;
  };
  for (const Output output : {Output{"record", "avi_file_name"}, Output{"benchmark", "file_name"}}) {
    const Value settings = post.is_dict() ? post.get(output.section) : Value();
    const Value name = settings.is_dict() ? settings.get(output.key) : Value();
    if (!name.is_string()) continue;
    const std::string field = std::string("'post_processing.") + output.section + "." + output.key + "'";
    fs::path path;
    try {
      path = evaluation::output_file_path(workdir, name.as_string(), field);
    } catch (const std::exception& e) {
      throw Refused{400, e.what()};
    }
    confined(field, path.string(), dir);
  }
}

// The trainer configuration a job's Trainer is built from: the request's,
// without the job's own "training_cycles"; every path it names confined to
// the job's folder (working directory, post-processing outputs, the V2
// checkpoint folder, which defaults to one inside the job). A program to
// launch must be allowed. A setting the configuration record refuses is
// refused here, naming it.
Value trainer_config_for_job(const Value& requested, const ServerSettings& settings, const std::string& job_id) {
  if (!requested.is_dict()) throw Refused{400, "'trainer' must be a JSON object"};
  Value config = requested;
  config.as_dict().erase("training_cycles");
  if (const Value* network = config.find("network"); network && network->is_dict()) {
    if (const Value* launch = network->find("launch"); launch && launch->truthy()) {
      const bool allowed = launch->is_list() && !launch->as_list().empty() && launch->at(0).is_string() &&
                           std::find(settings.allowed_launch.begin(), settings.allowed_launch.end(),
                                     launch->at(0).as_string()) != settings.allowed_launch.end();
      if (!allowed)
        throw Refused{400,
                      "'network.launch' is not allowed: this server starts no program a request names (allow one "
                      "with --allow-launch PROGRAM)"};
    }
  }
  imply_inproc_protocol(config);
  const fs::path dir = job_dir(settings, job_id);
  fs::path workdir = dir;
  if (const Value* given = config.find("active_working_directory"); given && !given->is_null()) {
    if (!given->is_string()) throw Refused{400, "'active_working_directory' must be text"};
    if (!given->as_string().empty()) workdir = confined("'active_working_directory'", given->as_string(), dir);
  }
  config["active_working_directory"] = workdir.string();
  confine_outputs(config, workdir, dir);

  zorvan_core::TrainerConfig record;
  try {
    record = zorvan_core::TrainerConfig::from_value(config);
  } catch (const std::exception& e) {
    // What the Trainer's construction would refuse, answered as it is.
    throw Refused{500, std::string("Failed to create trainer: ") + e.what()};
  }
  if (record.target.type == zorvan_core::TrainerTargetEnum::V2) {
    try {
      zorvan_train::v2::check_v2_settings(record.target.v2);
    } catch (const std::exception& e) {
      throw Refused{400, std::string("Failed to create trainer: ") + e.what()};
    }
    Value& v2 = config["target"]["v2"];
    if (v2.is_null()) v2 = Value(Dict{});
    const Value given = v2.get("checkpoint_dir");
    if (!given.is_null() && !given.is_string()) throw Refused{400, "'target.v2.checkpoint_dir' must be text"};
    v2["checkpoint_dir"] = (given.is_string() && !given.as_string().empty())
                               ? confined("'target.v2.checkpoint_dir'", given.as_string(), dir).string()
                               : (dir / "v2_checkpoints").string();
  }
  return config;
}

std::string strip_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// What can be known of an agent before it trains: at least one skill, and
// every teacher, controller, coach and perceptor one this program has.
void check_agent(const zorvan_core::Agent& agent) {
  const auto& registry = zorvan_core::ImplRegistry::instance();
  const auto nodes = agent.get_all_skills();
  for (const auto& node : nodes) {
    try {
      registry.check(node->get_impl_cls(), node->impl_kind());
    } catch (const std::exception& e) {
      throw zorvan_core::ValueError("skill '" + node->get_name() + "': " +
                                    std::string(zorvan_core::impl_kind_name(node->impl_kind())) + " '" +
                                    node->get_impl_cls() + "': " + e.what());
    }
  }
  for (const auto& perceptor : agent.perceptors()) {
    try {
      registry.check(perceptor->get_impl_cls(), zorvan_core::ImplKind::Perceptor);
    } catch (const std::exception& e) {
      throw zorvan_core::ValueError("perceptor '" + perceptor->get_name() + "' '" + perceptor->get_impl_cls() +
                                    "': " + e.what());
    }
  }
}

// Skills with the default location keep their checkpoints in the job's
// folder (<job>/checkpoints/<skill>); a location a request gives must lie
// inside the job's own folder.
void confine_checkpoints(zorvan_core::Agent& agent, const ServerSettings& settings, const std::string& job_id) {
  const fs::path dir = job_dir(settings, job_id);
  for (const auto& skill : agent.get_all_skills()) {
    const std::string& uri = skill->get_checkpoint_uri();
    if (uri.empty() || strip_slashes(uri) == strip_slashes(zorvan_core::DEFAULT_CHECKPOINT_URI)) {
      skill->set_checkpoint_uri((dir / "checkpoints" / skill->get_name()).string());
      continue;
    }
    skill->set_checkpoint_uri(
        confined("the checkpoint_uri of skill '" + skill->get_name() + "'", uri, dir).string());
  }
}

// Copies the checkpoints a job left into the new job's folder and points
// the new agent's skills at the copies; a recorded folder that holds no
// checkpoint (any more) is passed over.
void adopt_checkpoints(zorvan_core::Agent& agent, const std::vector<std::pair<std::string, std::string>>& uris,
                       const ServerSettings& settings, const std::string& job_id) {
  for (const auto& [name, uri] : uris) {
    zorvan_core::SkillPtr skill;
    for (const auto& s : agent.get_all_skills())
      if (s->get_name() == name) skill = s;
    if (!skill) continue;
    if (!lies_inside(settings.job_root, uri))
      throw zorvan_core::ValueError("the stored checkpoint '" + uri + "' lies outside the job root");
    std::error_code ec;
    if (!fs::exists(fs::path(uri) / "checkpoint.json", ec)) continue;
    const fs::path target = job_dir(settings, job_id) / "checkpoints" / name;
    fs::create_directories(target.parent_path());
    fs::copy(uri, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    skill->set_checkpoint_uri(target.string());
  }
}

int64_t trained_skill_count(const zorvan_core::Agent& agent) {
  try {
    int64_t n = 0;
    for (const auto& batch : agent.get_training_order()) n += static_cast<int64_t>(batch.size());
    return std::max<int64_t>(1, n);
  } catch (const std::exception&) {
    return 1;
  }
}

// The training cycle one checkpoint folder holds: what an event-path run
// recorded with it ("v2_progress.json"), else the iteration of the
// algorithm that wrote it; nothing when neither says.
std::optional<int64_t> held_cycle(const fs::path& dir) {
  for (const auto& [file, key] : {std::pair{"v2_progress.json", "cycle"}, std::pair{"checkpoint.json", "iteration"}}) {
    try {
      std::ifstream in(dir / file);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const Value meta = zorvan_core::json_loads(text);
      if (const Value* held = meta.find(key); held && held->is_int()) return held->as_int();
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// The cycles the recorded checkpoints hold, counted per skill as a job
// counts them (their cycles together over the skills the agent trains),
// or nothing when none of them records its cycle.
std::optional<int64_t> checkpoint_cycles(const std::vector<std::pair<std::string, std::string>>& uris,
                                         const zorvan_core::Agent& agent) {
  int64_t cycles = 0;
  bool found = false;
  for (const auto& [name, uri] : uris) {
    if (const auto held = held_cycle(uri)) {
      cycles += *held;
      found = true;
    }
  }
  if (!found) return std::nullopt;
  return cycles / trained_skill_count(agent);
}

// Where a restart of `old` counts on from: the cycles its checkpoints hold
// (its own count when they record none), 0 when a job that did not finish
// saved nothing. A checkpoint write a crash cut short is put right first.
int64_t continued_count(const JobRecord& old, const zorvan_core::Agent& agent, const ServerSettings& settings) {
  if (old.checkpoint_uris)
    for (const auto& [name, uri] : *old.checkpoint_uris)
      if (lies_inside(settings.job_root, uri))
        for (const std::string& line : zorvan_rl::recover_interrupted_write(uri)) logger()->warn("{}", line);
  if (old.checkpoint_uris && !old.checkpoint_uris->empty()) {
    if (const auto held = checkpoint_cycles(*old.checkpoint_uris, agent)) return *held;
    return old.cycles_completed;
  }
  if (old.status == kJobFailed || old.status == kJobStopped) return 0;  // nothing was saved
  return old.cycles_completed;
}

std::shared_ptr<JobTask> launch_runner(JobApp& app, const std::string& job_id, AgentPtr agent,
                                       std::shared_ptr<Trainer> trainer, int64_t cycles) {
  auto task = std::make_shared<JobTask>();
  task->thread = std::thread([job_id, registry = app.taskwarden, agent = std::move(agent),
                              trainer = std::move(trainer), cycles]() mutable {
    _run_training(job_id, *registry, std::move(agent), std::move(trainer), cycles);
  });
  return task;
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t len = zorvan_core::decode_utf8(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::optional<Value> parse_body(const Request& request) {
  if (!request.body || !valid_utf8(*request.body)) return std::nullopt;
  try {
    return zorvan_core::json_loads(*request.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A restart's body as the handler reads it: nothing, white space or a body
// that is not JSON is the empty object.
Value lenient_body(const Request& request) {
  if (!request.body || request.body->find_first_not_of(" \t\r\n") == std::string::npos) return Value(Dict{});
  return parse_body(request).value_or(Value(Dict{}));
}

}  // namespace

JobTask::~JobTask() {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id())
    thread.detach();
  else
    thread.join();
}

Reply _json_response(Value data, int status) { return Reply{status, std::move(data), {}}; }

// --- agents ------------------------------------------------------------------

AgentPtr _build_agent_from_simple(const Value& agent_json) {
  if (!agent_json.is_dict())
    throw zorvan_core::TypeError("agent_json must be a JSON object, got " + std::string(agent_json.kind_name()));
  if (agent_json.contains("id")) return zorvan_core::Agent::from_json(agent_json);
  // The short form reads "sensors" and "skills" and, in their entries, only
  // the keys below; whatever else a description holds is left alone.
  auto agent = std::make_shared<zorvan_core::Agent>();

  const Value sensors = agent_json.get("sensors", Value(List{}));
  if (sensors.truthy()) {
    if (!sensors.is_sequence())
      throw zorvan_core::TypeError("'sensors' must be a list, got " + std::string(sensors.kind_name()));
    std::vector<zorvan_core::SensorPtr> built;
    for (const Value& entry : sensors.items()) {
      if (!entry.is_dict())
        throw zorvan_core::TypeError("a sensor entry must be a JSON object, got " + std::string(entry.kind_name()));
      const Value* name = entry.find("name");
      if (!name) throw zorvan_core::KeyError("'name'");
      if (!name->is_string()) throw zorvan_core::TypeError("a sensor's 'name' must be text");
      const Value description = entry.get("description", Value(""));
      if (!description.is_string()) throw zorvan_core::TypeError("a sensor's 'description' must be text");
      const Value index = entry.get("index");
      built.push_back(index.is_null()
                          ? std::make_shared<zorvan_core::Sensor>(name->as_string(), description.as_string())
                          : zorvan_core::Sensor::reading_index(name->as_string(), description.as_string(), index));
    }
    agent->add_sensors(built);
  }

  const Value skills = agent_json.get("skills", Value(List{}));
  if (!skills.is_sequence())
    throw zorvan_core::TypeError("'skills' must be a list, got " + std::string(skills.kind_name()));
  for (const Value& entry : skills.items()) {
    if (!entry.is_dict())
      throw zorvan_core::TypeError("a skill entry must be a JSON object, got " + std::string(entry.kind_name()));
    const Value teacher = entry.get("teacher");
    if (!teacher.truthy()) {
      const Value name = entry.get("name");
      const std::string shown = name.is_string() ? name.as_string() : zorvan_core::py_repr(name);
      throw zorvan_core::ValueError("Skill '" + shown + "' missing 'teacher'");
    }
    if (!teacher.is_string()) throw zorvan_core::TypeError("a skill's 'teacher' must be text");
    // Only classes compiled into this program can be named; the registry
    // names the module or the class it does not know.
    zorvan_core::ImplRegistry::instance().check(teacher.as_string(), zorvan_core::ImplKind::Teacher);
    const Value* name = entry.find("name");
    if (!name) throw zorvan_core::KeyError("'name'");
    if (!name->is_string()) throw zorvan_core::TypeError("a skill's 'name' must be text");
    agent->add_skill(zorvan_core::Skill::from_json(Value(Dict{{"name", *name}, {"teacher", teacher}})));
  }
  return agent;
}

// --- the runner ----------------------------------------------------------------

void _cleanup_ray_actors() {
  try {
    auto& system = zorvan_cluster::ActorSystem::instance();
    if (!system.is_initialized()) return;
    const auto found = system.find(actor::NetworkMgrActor::kActorName);
    if (!found) return;
    // The simulators it started would outlive it otherwise.
    try {
      auto handle = zorvan_cluster::ActorSystem::typed<actor::NetworkMgrActor>(*found);
      handle.call(&zorvan_core::network::NetworkMgr::stop_all).get();
    } catch (const std::exception& e) {
      logger()->warn("Could not stop the simulators of the lingering NetworkMgrActor: {}", e.what());
    }
    system.kill(*found);
    logger()->info("Cleaned up lingering NetworkMgrActor");
  } catch (const std::exception&) {
  }
}

std::optional<Taskwarden::SavedProgress> saved_progress(const JobRecord& job, const ServerSettings& settings) {
  if (!job.agent_config) return std::nullopt;
  try {
    // The job's skills keep their checkpoints where its start put them.
    const AgentPtr agent = _build_agent_from_simple(*job.agent_config);
    confine_checkpoints(*agent, settings, job.job_id);
    for (const auto& skill : agent->get_all_skills())
      for (const std::string& line : zorvan_rl::recover_interrupted_write(trainer::checkpoint_dir_of(*skill)))
        logger()->warn("{}", line);
    auto uris = produced_checkpoints(*agent);
    const auto cycles = checkpoint_cycles(uris, *agent);
    if (uris.empty() || !cycles) return std::nullopt;
    return Taskwarden::SavedProgress{std::move(uris), *cycles};
  } catch (...) {
    return std::nullopt;  // the count the store holds stands
  }
}

std::vector<std::pair<std::string, std::string>> produced_checkpoints(const zorvan_core::Agent& agent) {
  std::vector<std::pair<std::string, std::string>> uris;
  for (const auto& skill : agent.skills()) {
    const std::string& uri = skill->get_checkpoint_uri();
    if (uri.empty()) continue;
    std::error_code ec;
    fs::path dir;
    try {
      dir = trainer::checkpoint_dir_of(*skill);
    } catch (const std::exception&) {
      continue;
    }
    if (fs::exists(dir / "checkpoint.json", ec)) uris.emplace_back(skill->get_name(), dir.string());
  }
  return uris;
}

namespace {

// Releases what the job's trainer holds (algorithm, simulators, the
// network-manager actor, the cluster runtime) before the job counts as ended,
// so the next job never meets them.
void finish_trainer(Trainer& trainer) {
  try {
    trainer.close();
  } catch (const std::exception& e) {
    logger()->warn("Closing the trainer failed: {}", e.what());
  }
  _cleanup_ray_actors();
}

JobChanges checkpoint_changes(std::vector<std::pair<std::string, std::string>> uris) {
  JobChanges changes;
  if (uris.empty()) {
    changes.checkpoint_uris = std::optional<std::vector<std::pair<std::string, std::string>>>();
    changes.checkpoint_uri = std::optional<std::string>();
  } else {
    changes.checkpoint_uri = std::optional<std::string>(uris.front().second);
    changes.checkpoint_uris = std::optional(std::move(uris));
  }
  return changes;
}

}  // namespace

void _run_training(const std::string& job_id, Taskwarden& taskwarden, AgentPtr agent, std::shared_ptr<Trainer> trainer,
                   int64_t cycles) {
  taskwarden.update(job_id, JobChanges{.status = std::string(kJobRunning)});
  int64_t base_cycles = 0;
  {
    auto lock = taskwarden.hold();
    if (const auto record = taskwarden.get(job_id)) base_cycles = record->cycles_completed;
  }
  int64_t skills = 0;
  int64_t calls = 0;
  // Every checkpoint a skill writes is in the store at once, with the
  // cycles it holds as the job's stored count: the store never counts a
  // cycle that a crash would lose.
  trainer->on_checkpoint_saved = [&taskwarden, job_id, agent](const zorvan_core::Skill&) {
    auto uris = produced_checkpoints(*agent);
    const std::optional<int64_t> held = checkpoint_cycles(uris, *agent);
    taskwarden.update(job_id, JobChanges{.checkpoint_uris = std::optional(std::move(uris)), .cycles_saved = held});
  };
  auto _on_cycle = [&](int64_t n) {
    ++calls;
    // The agent is initialised by the time the first cycle completes.
    if (skills == 0) skills = trained_skill_count(*agent);
    taskwarden.update(job_id, JobChanges{.cycles_completed = base_cycles + n / skills});
    if (taskwarden.is_stop_requested(job_id)) throw _StopRequested{};
  };

  // A run stopped on request or by the shutdown ends "stopped", leaving
  // neither a stop request nor simulators behind. The skill trainer has
  // saved what the run completed (its checkpoint and ONNX file) before the
  // stop reaches here.
  auto end_stopped = [&](const char* line) {
    JobChanges changes = checkpoint_changes(produced_checkpoints(*agent));
    finish_trainer(*trainer);
    changes.status = std::string(kJobStopped);
    changes.release_trainer = true;
    taskwarden.update(job_id, changes);
    taskwarden.clear_stop_request(job_id);
    logger()->info(job_line(job_id, line));
  };

  try {
    const AgentPtr trained = trainer->_train(agent, cycles, _on_cycle);
    // A run that trained nothing has no result to report as completed.
    if (!trained)
      throw zorvan_core::Error(trainer->config.target.type == zorvan_core::TrainerTargetEnum::KUBERNETES
                                   ? "Training was handed over to the Kubernetes controller; this server trained nothing"
                                   : "Agent validation failed, cannot train. Please fix the issues and try again.");
    if (!trainer->incomplete_skills().empty())
      throw zorvan_core::Error("The training of '" + trainer->incomplete_skills().front() +
                               "' did not finish: a training cycle could not be completed");
    if (cycles > 0 && calls == 0)
      throw zorvan_core::Error("Training ended without completing a training cycle");
    JobChanges changes = checkpoint_changes(produced_checkpoints(*agent));
    finish_trainer(*trainer);
    changes.status = std::string(kJobCompleted);
    changes.release_trainer = true;
    taskwarden.update(job_id, changes);
    logger()->info(job_line(job_id, "] Training completed"));
  } catch (const _StopRequested&) {
    end_stopped("] Training stopped (graceful stop at cycle boundary)");
  } catch (const trainer::TrainingInterrupted&) {
    // The server is shutting down: the job ends "stopped" as well.
    end_stopped("] Training cancelled");
  } catch (const std::exception& e) {
    finish_trainer(*trainer);
    taskwarden.update(job_id, JobChanges{.status = std::string(kJobFailed),
                                         .error = std::optional<std::string>(e.what()),
                                         .release_trainer = true});
    logger()->error(job_line(job_id, std::string("] Training failed: ") + e.what()));
  }
}

// --- handlers ------------------------------------------------------------------

namespace {

// 202 for a new job, with where it can be followed.
Reply accepted_job(const JobRecord& record) {
  Reply reply = _json_response(Value(Dict{{"job_id", record.job_id}, {"status", record.status}}), 202);
  reply.location = "/jobs/" + record.job_id;
  return reply;
}

}  // namespace

Reply start_job(const Request& request) {
  JobApp& app = *request.app;
  Taskwarden& taskwarden = *app.taskwarden;
  const std::optional<Value> body = parse_body(request);
  if (!body) return refusal(400, "Invalid JSON body");

  auto lock = taskwarden.hold();
  if (const auto active = taskwarden.active_job())
    return refusal(409, "A job is already running", "active_job_id", active->job_id);
  if (!body->is_dict()) return refusal(400, "Request body must be a JSON object");

  // Members other than "agent" and "trainer" are not read.
  const Value agent_json = body->get("agent");
  const Value trainer_json = body->contains("trainer") ? body->at("trainer") : Value(Dict{});
  if (!trainer_json.is_dict() && !trainer_json.is_null())
    return refusal(400, "'trainer' must be a JSON object, got " + std::string(trainer_json.kind_name()));
  if (agent_json.is_null()) return refusal(400, "Missing 'agent' in request body");
  const std::string job_id = new_job_id();
  try {
    AgentPtr agent;
    try {
      agent = _build_agent_from_simple(agent_json);
      check_agent(*agent);
    } catch (const std::exception& e) {
      return refusal(400, std::string("Failed to parse agent: ") + e.what());
    }
    confine_checkpoints(*agent, app.settings, job_id);
    int64_t cycles = 100;
    if (trainer_json.is_dict() && trainer_json.contains("training_cycles"))
      cycles = cycle_count(trainer_json.at("training_cycles"), "training_cycles", 0);
    // A null "trainer" reaches the Trainer, which refuses it.
    const Value config =
        trainer_json.is_dict() ? trainer_config_for_job(trainer_json, app.settings, job_id) : trainer_json;

    _cleanup_ray_actors();
    std::shared_ptr<Trainer> trainer;
    try {
      trainer = std::make_shared<Trainer>(config);
    } catch (const std::exception& e) {
      return refusal(500, std::string("Failed to create trainer: ") + e.what());
    }
    fs::create_directories(job_dir(app.settings, job_id));
    const auto record = taskwarden.create(cycles, trainer, agent_json, trainer_json, job_id);
    record->task = launch_runner(app, job_id, agent, trainer, cycles);
    logger()->info(job_line(job_id, "] Training job started (cycles=" + std::to_string(cycles) + ")"));
    return accepted_job(*record);
  } catch (const Refused& refused) {
    return refusal(refused.status, refused.message);
  }
}

Reply list_jobs(const Request& request) {
  Taskwarden& taskwarden = *request.app->taskwarden;
  auto lock = taskwarden.hold();
  List jobs;
  for (const auto& record : taskwarden.list())
    jobs.push_back(Value(Dict{{"job_id", record->job_id},
                              {"status", record->status},
                              {"cycles_completed", record->cycles_completed},
                              {"cycles_total", record->cycles_total},
                              {"error", optional_text(record->error)},
                              {"created_at", record->created_at}}));
  return _json_response(Value(std::move(jobs)));
}

Reply get_job(const Request& request) {
  Taskwarden& taskwarden = *request.app->taskwarden;
  auto lock = taskwarden.hold();
  const auto record = taskwarden.get(request.job_id);
  if (!record) return refusal(404, "Job not found", "job_id", request.job_id);
  return _json_response(Value(Dict{{"job_id", record->job_id},
                                   {"status", record->status},
                                   {"cycles_completed", record->cycles_completed},
                                   {"cycles_total", record->cycles_total},
                                   {"error", optional_text(record->error)}}));
}

Reply stop_job(const Request& request) {
  // A stop reads no body: whatever a client sends with it is not looked at.
  Taskwarden& taskwarden = *request.app->taskwarden;
  auto lock = taskwarden.hold();
  const auto record = taskwarden.get(request.job_id);
  if (!record) return refusal(404, "Job not found", "job_id", request.job_id);
  if (record->status != kJobRunning && record->status != kJobStarting)
    return refusal(409, "Job is not running (status=" + record->status + ")", "job_id", request.job_id);
  taskwarden.update(request.job_id, JobChanges{.status = std::string(kJobStopping)});
  taskwarden.request_stop(request.job_id);
  logger()->info(job_line(request.job_id, "] Stop requested"));
  return _json_response(Value(Dict{{"job_id", request.job_id}, {"status", kJobStopping}}), 202);
}

// The total of a restart: the body's "train_cycles" when it is given and
// not null, 0 or false, else the job's own total. Other keys are not read.
int64_t restart_total(const Value& body, int64_t stored_total) {
  if (!body.is_dict()) throw Refused{400, "Request body must be a JSON object"};
  const Value given = body.get("train_cycles");
  if (!given.truthy()) return stored_total;
  return cycle_count(given, "train_cycles", std::nullopt);
}

Reply restart_job(const Request& request) {
  JobApp& app = *request.app;
  Taskwarden& taskwarden = *app.taskwarden;
  // Read before any check; a body that is not JSON counts as none.
  const Value body = lenient_body(request);

  auto lock = taskwarden.hold();
  const auto old = taskwarden.get(request.job_id);
  if (!old) return refusal(404, "Job not found", "job_id", request.job_id);
  if (const auto active = taskwarden.active_job())
    return refusal(409, "A job is already running", "active_job_id", active->job_id);
  if (!old->agent_config || old->agent_config->is_null())
    return refusal(400, "No agent config stored for this job; cannot restart", "job_id", request.job_id);
  int64_t asked_total = 0;
  try {
    asked_total = restart_total(body, old->cycles_total);
  } catch (const Refused& refused) {
    return refusal(refused.status, refused.message, "job_id", request.job_id);
  }

  try {
    const std::string job_id = new_job_id();
    AgentPtr agent;
    std::shared_ptr<Trainer> trainer;
    Value config;
    try {
      _cleanup_ray_actors();
      const Value stored_config =
          old->trainer_config && old->trainer_config->is_dict() ? *old->trainer_config : Value(Dict{});
      config = trainer_config_for_job(stored_config, app.settings, job_id);
      agent = _build_agent_from_simple(*old->agent_config);
    } catch (const Refused&) {
      throw;
    } catch (const std::exception& e) {
      return refusal(500, std::string("Failed to prepare restart: ") + e.what());
    }
    // The count continues from what the checkpoints hold: a job that ended
    // before it saved its last cycles (a crash of the server) has not kept
    // them.
    const int64_t completed = continued_count(*old, *agent, app.settings);
    const int64_t total = asked_total;
    const int64_t remaining = total - completed;
    if (remaining <= 0)
      return refusal(400,
                     "No cycles remaining (completed " + std::to_string(completed) + "/" + std::to_string(total) + ")",
                     "job_id", request.job_id);
    try {
      trainer = std::make_shared<Trainer>(config);
      confine_checkpoints(*agent, app.settings, job_id);
      if (old->checkpoint_uris) adopt_checkpoints(*agent, *old->checkpoint_uris, app.settings, job_id);
    } catch (const Refused&) {
      throw;
    } catch (const std::exception& e) {
      return refusal(500, std::string("Failed to prepare restart: ") + e.what());
    }
    fs::create_directories(job_dir(app.settings, job_id));
    const auto record = taskwarden.create(total, trainer, old->agent_config, old->trainer_config, job_id);
    record->cycles_completed = completed;
    record->cycles_saved = completed;
    taskwarden.persist(job_id);
    record->task = launch_runner(app, job_id, agent, trainer, remaining);
    logger()->info(job_line(job_id, "] Restart from job " + request.job_id + " (cycles_completed=" +
                                        std::to_string(completed) + ", remaining=" + std::to_string(remaining) + ")"));
    return accepted_job(*record);
  } catch (const Refused& refused) {
    return refusal(refused.status, refused.message, "job_id", request.job_id);
  }
}

}  // namespace zorvan_train::server
