// ZorvanEnv: the single-agent training environment of the classic path. One
// instance wraps one simulator (through a simulator client) and the skill
// processor tree of the skill being trained: every action the policy picks
// passes through the processor before it reaches the simulator, and every
// reading that comes back passes through the processor (with the teacher's
// reward, success and termination) before it reaches the policy.
//
// Construction connects at once: it asks the network-manager actor for the
// simulator's address, makes the client, hands the simulator's spaces to the
// skill and the agent, builds the processor and sends the skill's current
// scenario. A construction that fails closes what it opened and hands the
// simulator back to the pool before the error leaves.
//
// Episodes: `reset` (optionally after a warm-up in which the skill's older
// sibling skills play the simulator) then `step` until terminated or
// truncated. An episode ends on teacher termination or success, simulator
// termination or a reading outside the simulator's sensor space; it is
// truncated when the simulator truncates it. The configuration's
// `max_steps` is reported in telemetry (and bounds warm-ups), not enforced.
// The success counter follows next_env_success_count here and
// next_success_count in the multi-agent environment.
//
// Telemetry: categories "env-lifecycle" (construction and reset), "env-step"
// (every phase of a step) and, at an episode end, the simulator's last frame
// under "f<episode number>" / "end_frame". Event data is built only while
// the historian has a sink, and a failure while building it is logged at
// debug level and never reaches the caller.
//
// The environment owns its client and processor and works on the agent and
// skill of its own configuration record (Worldwarden gives every environment
// its own copy of the agent). Thread-safety: one thread at a time (the
// environment runner that created it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvan_core/agent.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/scenario.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_rl/env.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/knackmills/knackchoir.h"
#include "zorvan_train/knackmills/knackmill.h"
#include "zorvan_train/knackmills/knackroot.h"

namespace zorvan_train::env {

using zorvan_core::AgentPtr;
using zorvan_core::ClientConfig;
using zorvan_core::Dict;
using zorvan_core::Scenario;
using zorvan_core::SkillPtr;
using zorvan_core::SpacePtr;
using zorvan_core::Value;

using NetworkMgrHandle = actor::NetworkMgrActor::Handle;
using ClientConfigPtr = std::shared_ptr<ClientConfig>;

// Warm-up attempts of one reset before it gives up.
inline constexpr int WARMUP_ATTEMPTS = 10;
// Steps one older sibling may take in a warm-up when neither the
// configuration (`max_steps`) nor the simulator ("max_episode_steps") gives
// a limit.
inline constexpr int64_t DEFAULT_WARMUP_STEP_LIMIT = 1000;
// The telemetry source every environment reports as.
inline constexpr const char* TELEMETRY_SOURCE = "sdk-rollout-worker-env-plexora";

// The multi-agent success counter after one step, on the "__all__" verdicts
// of the coordinated set: a success counts up; otherwise a termination
// counts down, never below 0; anything else leaves it.
int64_t next_success_count(int64_t counter, bool success, bool terminated);
// The single-agent success counter after one step, on the teacher's
// verdicts: a success without termination counts up; a termination counts
// down, never below 0, with or without success; anything else leaves it.
int64_t next_env_success_count(int64_t counter, bool success, bool terminated);

// True unless an older sibling that is still training sits at or before a
// scenario of the current scenario's flows (a scenario without flow ids
// always passes).
bool warm_up_scenario_flow_check(const std::optional<Scenario>& scenario, const std::vector<SkillPtr>& prior_skills);

// A reading in the layout of `space`: arrays of a Box part with the right
// number of elements but another shape are reshaped, Dict and Tuple parts
// are walked; everything else (values of another type included) is kept as
// the simulator sent it, so the range check and validation see it.
Value reshape_to_space(const SpacePtr& space, Value reading);

// NumPy's array2string(frame, separator=","): the whole array, never
// summarised or wrapped.
std::string array_text(const zorvan_core::NdArray& array);

class ZorvanEnv : public zorvan_rl::TaskSettableEnv {
 public:
  // All four are required: a missing handle, simulator id or configuration
  // throws Error("network_mgr_actor is required" / "sim_id is required" /
  // "worldspec_zorvan is required") before anything happens. Any later
  // failure releases the simulator and propagates.
  ZorvanEnv(std::string run_id, NetworkMgrHandle network_mgr_actor, std::optional<std::string> sim_id,
            ClientConfigPtr worldspec_zorvan);
  // Closes (see close) when the owner did not, and only then.
  ~ZorvanEnv() override;
  ZorvanEnv(const ZorvanEnv&) = delete;
  ZorvanEnv& operator=(const ZorvanEnv&) = delete;

  // --- RL environment contract
  zorvan_rl::ResetResult reset(std::optional<int64_t> seed = std::nullopt, const Value& options = Value()) override;
  zorvan_rl::StepResult step(const Value& action) override;
  SpacePtr observation_space() const override { return observation_space_; }
  SpacePtr action_space() const override { return action_space_; }
  // The current scenario's JSON form, or null.
  Value get_task() const override;
  // Sets the scenario given in JSON form and sends it; a null task clears
  // the current scenario and is sent as null.
  void set_task(const Value& task) override;
  // Closes the client and hands the simulator back to the pool, even when
  // the client fails to close. A second close does both again.
  void close() override;

  // --- accessors
  // The agent ids of a multi-agent environment; NotImplementedError on a
  // single-agent one.
  const std::vector<std::string>& get_agent_ids() const;
  SpacePtr sensor_space_info() const { return observation_space_; }
  SpacePtr action_space_info() const { return action_space_; }
  // The net success count (not a ratio); see next_success_count.
  int64_t get_success_rate() const { return success_counter_; }
  void reset_success_rate() { success_counter_ = 0; }
  const SkillPtr& get_skill() const { return skill_; }
  // The trained skill's teacher (null for a coordinated processor, whose
  // judge is its coach).
  knackmills::JudgePtr get_teacher() const;
  bool skill_needs_warmup() const;
  // True when the reading lies in the simulator's sensor space.
  bool check_sim_sensors(const Value& sim_sensors) const;
  // True when the action lies in the simulator's action space.
  bool check_action(const Value& action) const;

  const std::string& run_id() const { return run_id_; }
  const NetworkMgrHandle& network_mgr_actor() const { return network_mgr_actor_; }
  const std::string& sim_id() const { return sim_id_; }
  const std::string& sim_address() const { return sim_address_; }
  const ClientConfigPtr& worldspec_zorvan() const { return worldspec_zorvan_; }
  const AgentPtr& agent() const { return agent_; }
  bool validate_env() const { return validate_env_; }
  const std::optional<int64_t>& max_steps() const { return max_steps_; }
  const Value& spec() const { return spec_; }
  int64_t episode_number() const { return episode_number_; }
  // Steps taken in the current episode.
  int64_t episode_steps() const { return episode_steps_; }
  const std::shared_ptr<zorvan_core::sim::SimClient>& client() const { return client_; }
  const knackmills::KnackrootPtr& knackmill() const { return knackmill_; }
  const SpacePtr& sim_sensor_space() const { return sim_sensor_space_; }
  const SpacePtr& sim_action_space() const { return sim_action_space_; }
  const Value& prev_zorvan_obs() const { return prev_zorvan_obs_; }
  const Value& prev_sim_sensors() const { return prev_sim_sensors_; }
  const Value& prev_action() const { return prev_action_; }
  const std::optional<Scenario>& current_scenario() const { return current_scenario_; }
  const std::vector<Scenario>& scenarios_trained() const { return scenarios_trained_; }
  const std::string& render_mode() const { return render_mode_; }
  bool closed() const { return closed_; }

  // --- space hand-over (construction uses them before the processor exists)
  // Hands the simulator's sensor space to the configuration's skill, the
  // agent and the agent's node of the skill, unless the skill has its own.
  void set_skill_sensor_space(const SpacePtr& sensor_space);
  // The same for the action space, which also becomes action_space().
  void set_action_space(const SpacePtr& action_space);

  // --- scenarios, rendering
  std::optional<Scenario> get_scenario() const { return _get_scenario_async(); }
  // A missing scenario is logged and not sent; a new one is listed in
  // scenarios_trained. Returns what the simulator reports.
  Value set_scenario(const std::optional<Scenario>& scenario) { return _set_scenario_async(scenario); }
  void set_render_mode(const std::string& render_mode) { _set_render_mode_async(render_mode); }
  std::optional<zorvan_core::NdArray> render() { return _render_async(); }

  // --- episode bodies (validation drives these directly)
  // Plays the older sibling skills from (reading, info) and returns the
  // reading and info after them. Each sibling plays until its own verdict
  // is success; termination, the simulator terminating its episode or the
  // step limit fail the warm-up (a simulator truncation does not: the
  // sibling plays on).
  std::pair<Value, Value> warmup(Value sim_sensors, Value info);
  virtual zorvan_rl::ResetResult _reset(std::optional<int64_t> seed = std::nullopt, const Value& options = Value());
  virtual zorvan_rl::StepResult _step(const Value& action);

 protected:
  // Sends the simulator's last frame to telemetry as "f<episode>" /
  // "end_frame"; a frame that cannot be fetched is skipped.
  void get_and_send_frame_to_historian();
  // The processor as the two kinds the episode bodies drive.
  knackmills::Knackmill* learned_knackmill() const { return learned_; }
  knackmills::CoordinatedKnackroot* coordinated_knackmill() const { return coordinated_; }
  // Runs a call on the simulator client; a failure that means the simulator
  // or its session is gone (unreachable, no reply in time, a session it no
  // longer knows) marks the simulator lost, and the next reset connects
  // again. The error passes on.
  template <typename Call>
  auto sim_call(Call&& call) -> decltype(call()) {
    try {
      return call();
    } catch (const zorvan_core::Error& e) {
      note_sim_failure(e);
      throw;
    }
  }
  void note_sim_failure(const zorvan_core::Error& e);
  // Opens a new session on the simulator (closing what is left of the old
  // one) and sends the current scenario again.
  void reconnect_simulator();
  bool sim_lost() const { return sim_lost_; }

  void _close_async();
  Value _set_scenario_async(const std::optional<Scenario>& scenario);
  std::optional<Scenario> _get_scenario_async() const { return current_scenario_; }
  Value _set_task_async(const std::optional<Scenario>& scenario);
  void _set_render_mode_async(const std::string& render_mode);
  std::optional<zorvan_core::NdArray> _render_async();

  // Set by the multi-agent environment once this constructor has run.
  std::optional<std::vector<std::string>> agent_ids_;

  std::string run_id_;
  NetworkMgrHandle network_mgr_actor_;
  std::string sim_id_;
  ClientConfigPtr worldspec_zorvan_;
  AgentPtr agent_;
  SkillPtr skill_;
  bool validate_env_ = false;
  std::optional<int64_t> max_steps_;

  int64_t episode_number_ = 0;
  int64_t episode_steps_ = 0;
  int64_t success_counter_ = 0;
  std::optional<Scenario> current_scenario_;
  std::vector<Scenario> scenarios_trained_;

  std::string sim_address_;
  std::string address_;
  std::shared_ptr<zorvan_core::sim::SimClient> client_;
  bool sim_lost_ = false;
  std::string sim_lost_reason_;
  SpacePtr sim_sensor_space_;
  SpacePtr sim_action_space_;
  knackmills::KnackrootPtr knackmill_;
  SpacePtr observation_space_;
  SpacePtr action_space_;
  Value spec_;

  Value prev_zorvan_obs_;
  Value prev_sim_sensors_;
  Value prev_action_;
  std::string render_mode_;
  bool closed_ = false;

 private:
  void init();
  std::shared_ptr<zorvan_core::sim::SimClient> _create_client(const std::string& run_id, const std::string& sim_id,
                                                              const std::string& address);
  // Undoes a construction that failed half-way: closes the client and hands
  // the simulator back. Never throws.
  void release_after_failed_construction() noexcept;
  // The limit of one older sibling's warm-up steps.
  int64_t warmup_step_limit() const;
  // One simulator reset, reshaped: (reading, info).
  std::pair<Value, Value> reset_simulator();

  knackmills::Knackmill* learned_ = nullptr;
  knackmills::CoordinatedKnackroot* coordinated_ = nullptr;
};

// The module logger ("zorvan_train.env.env").
const zorvan_core::Logger& env_logger();

}  // namespace zorvan_train::env
