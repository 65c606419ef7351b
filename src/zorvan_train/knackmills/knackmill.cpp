/*
 * Drives a learned skill: simulator sensors become a flat, masked observation, a policy turns that
 * into a raw action, and the teacher shapes the action and judges the outcome. init fixes the
 * filter keys and spaces that every later sensor pass relies on, so the other operations refuse to
 * run before it; reset renews the teacher and the perceptors. step judges an action chosen
 * elsewhere, while _execute walks the whole path: a sensor pass for the policy, step for the
 * previous action, compute_raw_action, then process_action. The teacher works on the full
 * observation map, the policy on the filtered, normalised and flattened one.
 */
#include "zorvan_train/knackmills/knackmill.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "zorvan_core/errors.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/space_utils.h"
#include "zorvan_rl/distributions.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::knackmills {

namespace su = zorvan_core::space_utils;
using telemetry::emit;
using telemetry::space_text;
using telemetry::type_name_of;
using zorvan_core::Error;
using zorvan_core::NdArray;
using zorvan_core::SpaceKind;

namespace {

constexpr const char* CATEGORY = "knackmill";

Value string_list(const std::vector<std::string>& names) {
  List out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

// _execute uses this to switch exploration off. A Dict or Tuple counts as discrete only when all
// its parts are, so a Dict of a Discrete and a Box gives false, as does a plain Box.
bool discrete_action_space(const zorvan_core::Space& space) {
  switch (space.kind()) {
    case SpaceKind::Discrete:
    case SpaceKind::MultiDiscrete: return true;
    case SpaceKind::Dict:
    case SpaceKind::Tuple: return su::has_only_discrete_subspaces(space);
    default: return false;
  }
}

}  // namespace

Knackmill::Knackmill(KnackmillContext context) : Knackmill(std::move(context), true) {}

// Reads the skill through context, since ctx has been moved from. rng_ is seeded from the random
// device, so validation samples differ from run to run. With load_model false no policy is loaded
// whatever the context flags say.
Knackmill::Knackmill(KnackmillContext ctx, bool load_model) : Knackroot(std::move(ctx)), rng_(std::random_device{}()) {
  const SkillPtr& skill = context.skill;
  sim_sensor_space = skill->get_sim_sensor_space();
  action_space = skill->get_action_space();
  plexora_sensor_space = nullptr;
  // Has to precede the two mask lines below, which dereference the action space.
  if (!action_space)
    throw Error(
        "Unable to make a DRL Knackmill without an action space. Please check to ensure the training order of "
        "the agent allows for this skill to be used at this point in time.");
  action_mask_space = action_space->get_action_mask_space();
  // Kept for compute_action_mask, which puts it in place of a mask that the teacher or the
  // simulator does not give.
  no_action_mask = Value(action_space->get_no_action_mask());
  // In training and validation the model stays unset: compute_raw_action samples the action space
  // when validating and throws NotInitialized when training.
  if (load_model && !context.is_training && !context.is_validating)
    model = model::create_model_from_skill(*skill, context.is_coordinated_population);
}

void Knackmill::ensure_initialized(const char* operation) const { ensure_cls_is_initialized(operation); }

void Knackmill::init() {
  const SkillPtr& skill = context.skill;
  emit(CATEGORY, "init-start", [&] {
    return Value::dict({{"skill_name", skill->get_name()},
                        {"skill_type", skill->type_name()},
                        {"is_remote", skill->is_remote()},
                        {"is_training", context.is_training},
                        {"is_validating", context.is_validating},
                        {"for_skill_group", context.for_skill_group},
                        {"sim_sensor_space", space_text(sim_sensor_space)},
                        {"action_space", space_text(action_space)}});
  });

  // Comes before the space building because the teacher, the perceptors and the skill group
  // sources are all read below.
  Knackroot::init();

  emit(CATEGORY, "init-base-complete", [&] {
    List perceptor_types;
    for (const auto& p : perceptors) perceptor_types.push_back(type_name_of(p));
    return Value::dict({{"skill_name", skill->get_name()},
                        {"teacher_type", type_name_of(teacher)},
                        {"teacher_is_remote", skill->is_remote()},
                        {"perceptors_count", static_cast<int64_t>(perceptors.size())},
                        {"perceptors", Value(std::move(perceptor_types))},
                        {"skill_group_processors_count", static_cast<int64_t>(skill_group_knackmills.size())},
                        {"post_skill_group_processor", type_name_of(post_skill_group_knackmill)}});
  });

  // Built from the same four inputs as convert_sensors uses. The two calls must change together,
  // or the converted samples no longer match the space they are checked against.
  plexora_sensor_space =
      su::get_zorvan_space_info(sim_sensor_space, agent_sensors(), perceptors, skill_group_sources());

  // The teacher picks which sensors the policy sees; an empty list means all of the agent's
  // sensors, and stays empty when there is no agent. The same keys later filter each sample, so
  // space and sample keep the same entries.
  filter_keys = teacher->filtered_sensor_space();
  if (filter_keys.empty() && context.agent) {
    for (const auto& sensor : context.agent->sensors()) filter_keys.push_back(sensor->name());
  }
  filtered_plexora_sensor_space = su::filter_space(plexora_sensor_space, filter_keys);
  action_mask_space = action_space->get_action_mask_space();
  // The policy's view: the filtered sensors flattened into one space, next to the mask.
  // process_sim_sensors builds its result with these same two keys and tests it against this
  // space.
  observation_space = zorvan_core::DictSpace::make(
      {{"observation", filtered_plexora_sensor_space->flatten()}, {"action_mask", action_mask_space}});
  // Set only once every space exists, because process_sim_sensors and step rely on them and check
  // nothing but this flag.
  _is_initialized = true;
  done = false;

  emit(CATEGORY, "init-complete", [&] {
    return Value::dict({{"skill_name", skill->get_name()},
                        {"filter_keys", string_list(filter_keys)},
                        {"plexora_sensor_space", space_text(plexora_sensor_space)},
                        {"filtered_plexora_sensor_space", space_text(filtered_plexora_sensor_space)},
                        {"observation_space", space_text(observation_space)},
                        {"action_mask_space", space_text(action_mask_space)}});
  });
}

Dict Knackmill::convert_sensors(const Value& sensors) const {
  return su::convert_sim_sensors_to_zorvan_sensors(sensors, sim_sensor_space, agent_sensors(), perceptors,
                                                   skill_group_sources());
}

// One sensor pass, returning two views of the same moment: obs, which is filtered, normalised,
// flattened and paired with the mask for the policy, and zorvan_obs, the teacher-transformed map
// with all its entries, which the teacher judges. step calls this too, so an _execute makes two
// passes.
ProcessedSensors Knackmill::process_sim_sensors(const Value& sensors, const Value& sim_action_mask,
                                                const Value& previous_action) {
  ensure_initialized("process_sim_sensors");
  const std::string& skill_name = context.skill->get_name();
  emit(CATEGORY, "process-sim-sensors-start", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"raw_sensors", sensors},
                        {"sim_action_mask", sim_action_mask},
                        {"previous_action", previous_action}});
  });

  Value zorvan_sensors(convert_sensors(sensors));
  // The teacher transforms before the filter runs, so entries it changes or adds can still be
  // chosen by filter_keys. The action argument is null here, even when previous_action is given.
  Value zorvan_obs = teacher->transform_sensors(zorvan_sensors, Value());
  Value filtered = su::filter_sample(zorvan_obs, filter_keys);
  // Must come before the normalisation, which opens filtered as a dictionary.
  if (filtered.is_null())
    throw Error("Sensor values is 'None' (original: " + zorvan_core::py_str(filtered) +
                ", filter space: " + filtered_plexora_sensor_space->to_string() + ") for skill '" + skill_name);

  // Normalises in place, entry by entry. Sensors outside filter_keys are skipped because filtered
  // has no entry for them, and keys that belong to no agent sensor, such as a perceptor's output,
  // pass through unnormalised.
  if (filtered_plexora_sensor_space && context.agent) {
    for (const auto& sensor : context.agent->sensors()) {
      const std::string& name = sensor->name();
      if (std::find(filter_keys.begin(), filter_keys.end(), name) == filter_keys.end()) continue;
      Value& entry = filtered.as_dict().at(name);
      entry = sensor->normalize_sample(entry);
    }
  }

  // Computed from the unfiltered map, so the teacher can mask by sensors that the policy never
  // sees.
  Value mask = compute_action_mask(zorvan_obs, sim_action_mask, previous_action);
  Value fitted(action_space->fit_mask(mask));
  Value obs = Value::dict({{"observation", filtered_plexora_sensor_space->flatten_sample(filtered)},
                           {"action_mask", std::move(fitted)}});

  emit(CATEGORY, "process-sim-sensors-complete", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"zorvan_sensors", zorvan_sensors},
                        {"plexora_sensor_transformed", zorvan_obs},
                        {"filtered_observation", obs.at("observation")},
                        {"action_mask", obs.at("action_mask")},
                        {"filter_keys", string_list(filter_keys)}});
  });

  // Always checked: an observation outside its space would reach the policy
  // (and the training batches) silently otherwise.
  if (check_observation_ && !observation_space->contains(obs))
    throw zorvan_core::ValueError("Filtered sensors " + zorvan_core::py_str(obs) + " not in observation space " +
                                  observation_space->to_string());
  return {std::move(obs), std::move(zorvan_obs)};
}

// Joins the teacher's mask with the simulator's. A null on either side becomes no_action_mask
// first, so combine_masks gets two real masks; when both are null, no_action_mask is combined with
// itself.
Value Knackmill::compute_action_mask(const Value& zorvan_obs, const Value& sim_action_mask,
                                     const Value& previous_action) {
  ensure_initialized("compute_action_mask");
  Value teacher_mask = teacher->compute_action_mask(zorvan_obs, previous_action);
  // With a custom action space the simulator's mask is ignored, even when one is given, and only
  // the teacher's mask can restrict the action.
  Value sim_mask = context.skill->has_custom_action_space() ? no_action_mask : sim_action_mask;
  if (teacher_mask.is_null()) teacher_mask = no_action_mask;
  if (sim_mask.is_null()) sim_mask = no_action_mask;
  Value combined = su::combine_masks(teacher_mask, sim_mask);
  emit("base-skill-env", "step-mask", [&] {
    return Value::dict({{"teacher_mask", teacher_mask}, {"sim_action_mask", sim_mask}, {"combined_mask", combined}});
  });
  return combined;
}

// Turns a raw action into the one to send on. The order matters: unsquashing comes first so that
// the teacher transforms an action in the units of the action space, and the follower in a skill
// group receives what the teacher made of it.
Value Knackmill::process_action(const Value& sim_sensors, const Value& zorvan_obs, const Value& action,
                                const ProcessActionArgs& args) {
  ensure_initialized("process_action");
  const std::string& skill_name = context.skill->get_name();
  emit(CATEGORY, "process-action-start", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"raw_action", action},
                        {"unsquash_action", args.unsquash_action},
                        {"for_skill_group", context.for_skill_group},
                        {"has_post_skill_group", post_skill_group_knackmill != nullptr}});
  });

  Value unsquashed = args.unsquash_action ? su::unsquash_action(action, action_space) : action;
  Value processed = teacher->transform_action(zorvan_obs, unsquashed);
  emit(CATEGORY, "process-action-teacher-transform", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"action_before_transform", unsquashed},
                        {"action_after_transform", processed},
                        {"teacher_type", type_name_of(teacher)}});
  });

  // A processor that was itself made for a skill group stops here; otherwise the following
  // processor has the last word on the action.
  if (!context.for_skill_group && post_skill_group_knackmill) {
    emit(CATEGORY, "process-action-post-skill-group", [&] {
      return Value::dict({{"skill_name", skill_name},
                          {"post_processor_type", Value(post_skill_group_knackmill->type_name())},
                          {"action_before_post", processed}});
    });
    // The follower gets the action twice: as its previous action, and under this skill's name in
    // skill_group_action, which a Knackhelm lays over its sensor entries. Asking for the teacher
    // dictionary makes the result a map, from which only "action" is taken.
    ExecuteArgs post;
    post.sim_action_mask = args.sim_action_mask;
    post.previous_action = processed;
    post.return_as_teacher_dict = true;
    post.skill_group_action = Dict{{skill_name, processed}};
    Value teacher_dict = post_skill_group_knackmill->_execute(sim_sensors, post);
    processed = teacher_dict.at("action");
    emit(CATEGORY, "process-action-post-skill-group-complete",
         [&] { return Value::dict({{"skill_name", skill_name}, {"action_after_post", processed}}); });
  }
  return processed;
}

// Clears what one run leaves behind in the teacher, the perceptors and done. The filter keys and
// spaces are not rebuilt, so a renewed teacher works with those that init took from the earlier
// one.
void Knackmill::reset() {
  ensure_initialized("reset");
  const SkillPtr& skill = context.skill;
  emit(CATEGORY, "reset-start", [&] {
    return Value::dict({{"skill_name", skill->get_name()},
                        {"is_remote", skill->is_remote()},
                        {"previous_done_state", done},
                        {"teacher_type", type_name_of(teacher)},
                        {"perceptors_count", static_cast<int64_t>(perceptors.size())}});
  });

  // A remote teacher is kept and told to reset; a local one is replaced, which drops any state it
  // had gathered.
  if (skill->is_remote()) {
    teacher->reset();
  } else {
    teacher = skill->make_teacher();
  }
  reset_perceptors();
  done = false;

  emit(CATEGORY, "reset-complete", [&] {
    return Value::dict({{"skill_name", skill->get_name()}, {"new_teacher_type", type_name_of(teacher)}});
  });
}

// Judges one transition: a sensor pass on the new sensors, then the teacher's reward, success and
// termination for the action that led there. sim_terminated and truncated only go to telemetry, so
// the teacher alone decides result.done. The member done is left untouched; _execute and reset set
// it.
KnackmillStepResult Knackmill::step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                                    const Value& info, const Value& action) {
  ensure_initialized("step");
  const std::string& skill_name = context.skill->get_name();
  emit(CATEGORY, "step-start", [&] {
    // Runs ahead of the type check below, so it has to cope with an info that is no dict and
    // reports its text instead of its keys.
    Value info_keys;
    if (info.is_dict()) {
      List keys;
      for (const auto& [k, v] : info.as_dict()) keys.emplace_back(k);
      info_keys = Value(std::move(keys));
    } else {
      info_keys = Value(zorvan_core::py_str(info));
    }
    return Value::dict({{"skill_name", skill_name},
                        {"sim_sensors", sim_sensors},
                        {"sim_reward", sim_reward},
                        {"sim_terminated", sim_terminated},
                        {"truncated", truncated},
                        {"action", action},
                        {"info_keys", std::move(info_keys)}});
  });

  if (!info.is_dict())
    throw zorvan_core::TypeError("step: info must be a dict, got " + std::string(info.kind_name()));
  // _execute passes an empty info, so the mask may be missing; a null mask is replaced by
  // no_action_mask in compute_action_mask.
  Value sim_mask = info.get("action_mask");
  ProcessedSensors pass = process_sim_sensors(sim_sensors, sim_mask, action);

  KnackmillStepResult result;
  result.teacher_reward = teacher->compute_reward(pass.zorvan_obs, action, sim_reward);
  result.teacher_success = teacher->compute_success_criteria(pass.zorvan_obs, action);
  result.teacher_terminated = teacher->compute_termination(pass.zorvan_obs, action);
  // Either verdict ends the run: success true with termination false gives true, success false
  // with termination true gives true, and only two false verdicts give false.
  result.done = result.teacher_success ? result.teacher_success : result.teacher_terminated;
  // Moved only now, because the three teacher calls above still read pass.zorvan_obs.
  result.obs = std::move(pass.obs);
  result.zorvan_obs = std::move(pass.zorvan_obs);

  emit(CATEGORY, "step-complete", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"zorvan_obs", result.zorvan_obs},
                        {"sensors_filtered", result.obs},
                        {"teacher_reward", result.teacher_reward},
                        {"teacher_success", result.teacher_success},
                        {"teacher_terminated", result.teacher_terminated},
                        {"truncated", result.done},
                        {"teacher_type", type_name_of(teacher)}});
  });
  return result;
}

namespace {

// A float32 tensor [1, n] holding the array's elements: the batch of one
// that the policy reads.
torch::Tensor batch_of_one(const NdArray& array) {
  // The memory starts uninitialised, so both branches below must write all array.size() elements.
  torch::Tensor out = torch::empty({1, array.size()}, torch::kFloat);
  float* dst = out.data_ptr<float>();
  // Equal element types allow one block copy; any other type is converted element by element, so
  // an integer mask entry 1 arrives as 1.0.
  if (array.dtype() == zorvan_core::DType::Float32) {
    std::memcpy(dst, array.raw(), array.nbytes());
  } else {
    for (int64_t i = 0; i < array.size(); ++i) dst[i] = static_cast<float>(array.get(i));
  }
  return out;
}

}  // namespace

// Runs the TorchActionMask module directly on a batch of one. The static_cast is unchecked:
// compute_raw_action calls this only after its dynamic_cast has confirmed the module's type, and
// any new caller must do the same.
Value Knackmill::module_action(const Value& obs, bool explore) {
  auto* module = static_cast<model::TorchActionMask*>(model->model().get());
  // Inference tensors skip autograd's bookkeeping on every small op.
  c10::InferenceMode inference;
  zorvan_rl::ForwardBatch batch;
  batch.obs = zorvan_rl::TensorMap{
      {"observation", batch_of_one(obs.at("observation").as_array())},
      // The mask space is a flat float32 Box, so the fitted mask is already
      // its flat form.
      {"action_mask", batch_of_one(action_space->fit_mask(obs.at("action_mask")))}};
  zorvan_rl::ForwardOutput out = explore ? module->forward_exploration(batch) : module->forward_inference(batch);
  if (!out.action_dist_inputs.defined())
    throw Error("raw_action is None " + zorvan_core::py_str(obs) + " " + context.skill->get_name());
  // The action is the distribution's deterministic choice whether or not
  // the caller explores; `explore` picks only the forward pass. For a
  // Discrete space that choice is the index of the largest logit.
  if (action_space->kind() == SpaceKind::Discrete) {
    // The loop below walks a raw float pointer, so the logits must be contiguous and of type
    // float, and this tensor must stay alive as long as the pointer is used.
    const torch::Tensor logits = out.action_dist_inputs.contiguous().to(torch::kFloat);
    const float* l = logits.data_ptr<float>();
    const int64_t n = logits.numel();
    // The strict comparison keeps the first of equal logits. With logits 0.2, 1.5, 1.5 and a space
    // starting at 3, best ends at 1 and the action is 4.
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i)
      if (l[i] > l[best]) best = i;
    return Value(best + static_cast<const zorvan_core::Discrete&>(*action_space).start());
  }
  // The distribution class is chosen by the same flag as the forward pass, because it has to
  // interpret the outputs of that pass.
  zorvan_rl::ActionDistClassPtr dist_cls =
      explore ? module->get_exploration_action_dist_cls() : module->get_inference_action_dist_cls();
  torch::Tensor actions = dist_cls->from_logits(out.action_dist_inputs)->deterministic_sample();
  // One row: the batch dimension goes exactly once.
  return zorvan_rl::action_to_value(*action_space, actions, 0);
}

// The path for modules other than TorchActionMask: the model does its own batching and returns one
// action. A null action becomes an error here, so process_action never receives one from this
// path.
Value Knackmill::policy_action(const Value& obs, bool explore) {
  zorvan_rl::SingleActionResult result = model->compute_single_action(obs, explore);
  if (result.action.is_null())
    throw Error("raw_action is None " + zorvan_core::py_str(obs) + " " + context.skill->get_name());
  // The move is needed because a member of a local object is not moved implicitly on return.
  return std::move(result.action);
}

// Chooses where the raw action comes from: a random sample when validating, else the module or the
// general policy path. is_coordinated reaches only the telemetry; it does not change the action.
Value Knackmill::compute_raw_action(const Value& obs, bool explore, bool is_coordinated) {
  const std::string& skill_name = context.skill->get_name();
  // Tested before the model, since the constructor loads none for validation and the check below
  // would throw.
  if (context.is_validating) {
    SpacePtr space = context.skill->get_action_space();
    Value sampled = space->sample(rng_);
    emit(CATEGORY, "execute-action-validation-sample",
         [&] { return Value::dict({{"skill_name", skill_name}, {"sampled_action", sampled}}); });
    return sampled;
  }
  if (!model)
    throw zorvan_core::NotInitialized("skill '" + skill_name +
                                      "' has no policy loaded: its processor was made for training");
  // The cast gives null for any other module type, which then takes the policy_action path.
  if (dynamic_cast<model::TorchActionMask*>(model->model().get())) {
    Value raw = module_action(obs, explore);
    emit(CATEGORY, "execute-action-model-inference", [&] {
      return Value::dict({{"skill_name", skill_name},
                          {"model_type", "TorchActionMask"},
                          {"explore", explore},
                          {"is_coordinated", is_coordinated},
                          {"raw_action", raw}});
    });
    return raw;
  }
  Value raw = policy_action(obs, explore);
  emit(CATEGORY, "execute-action-model-inference", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"model_type", "PPOTorchRLModule"},
                        {"explore", explore},
                        {"raw_action", raw}});
  });
  return raw;
}

// Produces the action for the current sensors and, along the way, judges the previous one. Judging
// comes before process_action, which needs the judged observation for the teacher's transform. The
// caller gets either the bare action or the teacher dictionary.
Value Knackmill::_execute(const Value& sim_sensors, const ExecuteArgs& args) {
  ensure_initialized("_execute");
  const bool explore_arg = args.explore.value_or(false);
  const bool is_coordinated = args.is_coordinated.value_or(false);
  const bool return_as_teacher_dict = args.return_as_teacher_dict.value_or(false);
  const Value& previous_action = args.previous_action;
  const SkillPtr& skill = context.skill;
  const std::string& skill_name = skill->get_name();

  emit(CATEGORY, "execute-start", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"explore", explore_arg},
                        {"is_coordinated", is_coordinated},
                        {"return_as_teacher_dict", return_as_teacher_dict},
                        {"previous_action", previous_action},
                        {"action_space_type", Value(action_space->type_name())},
                        {"is_training", context.is_training},
                        {"is_validating", context.is_validating}});
  });

  // This pass carries the caller's mask and no previous action, and its obs is what the policy
  // reads. The pass inside step below carries the previous action but no simulator mask, and
  // serves the teacher.
  ProcessedSensors first = process_sim_sensors(sim_sensors, args.sim_action_mask);
  // Exploration is dropped for purely discrete spaces: explore true with a MultiDiscrete space
  // becomes false, while with a Box it stays true.
  const bool explore = explore_arg && !discrete_action_space(*action_space);
  // Judges the transition that previous_action caused.
  KnackmillStepResult judged = step(sim_sensors, 0.0, false, false, Value::dict(), previous_action);

  Value raw_action = compute_raw_action(first.obs, explore, is_coordinated);
  // A validation sample is already a member of the action space; only the
  // policy's normalised output is mapped into it.
  ProcessActionArgs action_args;
  action_args.sim_action_mask = args.sim_action_mask;
  action_args.unsquash_action = !context.is_validating;
  Value processed = process_action(sim_sensors, judged.zorvan_obs, raw_action, action_args);

  // The member follows the termination verdict alone, whereas judged.done also turns true on
  // success.
  done = judged.teacher_terminated;
  Value coordinated_reward;
  // Only the individual part of the returned pair is kept; the total is not used.
  if (skill->has_coordinated_goal()) {
    auto [total, individual] = teacher->compute_individual_rewards(first.zorvan_obs, processed, judged.teacher_reward);
    coordinated_reward = Value(std::move(individual));
  }

  emit(CATEGORY, "execute-complete", [&] {
    return Value::dict({{"skill_name", skill_name},
                        {"raw_action", raw_action},
                        {"processed_action", processed},
                        {"teacher_reward", judged.teacher_reward},
                        {"teacher_success", judged.teacher_success},
                        {"teacher_terminated", judged.teacher_terminated},
                        {"done", done},
                        {"has_coordinated_goal", skill->has_coordinated_goal()},
                        {"return_mode", return_as_teacher_dict ? "teacher_dict" : "action"}});
  });
  if (!return_as_teacher_dict) return processed;
  // Built only when asked for: nothing else reads it.
  Dict teacher_dict;
  // The observation and both actions are moved out from here on, so anything that reads them, like
  // the telemetry above, must stay before this point.
  teacher_dict.set("state", std::move(judged.zorvan_obs));
  teacher_dict.set("raw_action", std::move(raw_action));
  teacher_dict.set("action", std::move(processed));
  teacher_dict.set("reward", judged.teacher_reward);
  teacher_dict.set("success", judged.teacher_success);
  teacher_dict.set("terminated", judged.teacher_terminated);
  // The key is absent, not null, for a skill without a coordinated goal, so a reader must test for
  // it.
  if (skill->has_coordinated_goal()) teacher_dict.set("coordinated_reward", std::move(coordinated_reward));
  return Value(std::move(teacher_dict));
}

}  // namespace zorvan_train::knackmills
