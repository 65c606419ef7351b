// The stream simulator node: one simulator session served over the event
// path's simulator streams. It reads commands from the simulator-input
// stream (a consumer group of its own, so every simulator node sees every
// command) and answers those naming its `sim_id` on the
// simulator-information stream:
//   "make"              -> "make_response"   result: the simulator's spec
//   "action_space_info" -> "action_space_info_response"  result: space JSON
//   "sensor_space_info" -> "sensor_space_info_response"  result: space JSON
//   "reset"             -> "reset_response", the step half of step 0
//   "step"              -> "step_response",  the step half of step n+1
// Every answer carries "request_id" (the command's), "sim_id" and "result".
// A step half also carries "episode_id" and "step_number", with
//   "result": {"sim_sensors", "reward", "sim_terminated", "truncated", "info"}
// which is what the episode manager and the skill node read.
//
// The simulator is a registered one run in this process ("inproc://NAME")
// or a gRPC simulator the node relays to; "make" (re)opens the session with
// its "env_init", and a space request or reset before any "make" opens it
// with the node's own env_init. A "step" without a step number takes it
// from its correlation id ("<episode_id>-<step>", the older episode
// manager's form). A "step" for an episode the simulator is not running (a
// stale command, or one after the episode ended) is ignored and logged at
// debug level; a failing command is answered with "error" and a null
// "result", and the node goes on.
//
// Entries whose text cannot name this node's simulator (other simulators'
// commands, the combined steps) are acknowledged without being decoded.
// Each read takes a batch of the stream; its answers go in one round trip,
// and its entries are acknowledged with the node's next one (or within one
// block period), once their answers are in. A command whose answer the
// server refused to append stays pending.
//
// A node started with the id of one that is gone (killed, say, between a
// read and its acknowledgement) takes over what that node's consumer held
// in the group of the id (see zorvan_core/events/gone_consumers.h), before
// any new command: the entries for other simulators are acknowledged; its
// space requests and "make" are answered; of its resets and steps only the
// newest can still be waited on (the manager sends the next one after an
// answer): a reset is answered (the episode starts here), a step is
// answered as a failed command ("result": null, "error": the node was
// started again), since its episode ran in the node that is gone, so the
// manager starts the simulator again with a reset at once. The older ones
// are acknowledged unanswered.
//
// Threads: as the event base — handlers run on its loop thread; the owner
// constructs, starts and stops it. Logger "zorvan_train.v2.nodes.sim".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zorvan_core/events/event_base.h"
#include "zorvan_core/sim/client.h"
#include "zorvan_core/value.h"

namespace zorvan_train::v2::nodes::sim {

using zorvan_core::Value;

inline constexpr const char* DEFAULT_SIM_INFO_TOPIC = "plexora.sim.info";
inline constexpr const char* DEFAULT_SIM_INPUT_TOPIC = "plexora.sim.input";

struct SimNodeOptions {
  std::string sim_id;
  // "inproc://NAME" for a registered simulator, else a gRPC address.
  std::string sim_address;
  std::string protocol;  // "" picks by address
  Value env_init = Value::dict();
  std::string redis_url = "redis://localhost:6379";
  std::string sim_input_topic = DEFAULT_SIM_INPUT_TOPIC;
  std::string sim_info_topic = DEFAULT_SIM_INFO_TOPIC;
  // Empty: "zorvan-sim-<sim_id>".
  std::string consumer_group;
  // Entries taken per read of the simulator-input stream (which carries the
  // commands of every simulator).
  int read_count = 256;
  // Approximate MAXLEN of the simulator-information stream.
  std::optional<int64_t> stream_maxlen;  // none by default: the stream is shared
  std::chrono::milliseconds block{200};
};

class SimStreamNode : public zorvan_core::events::EventBase {
 public:
  // ValueError for an empty sim_id or address.
  explicit SimStreamNode(SimNodeOptions options);
  ~SimStreamNode() override;

  const std::string& sim_id() const { return options_.sim_id; }
  // Handles one command and returns the answer published for it (null when
  // the command is not this node's or is ignored). The loop calls it; tests
  // may call it directly while the loop is not running.
  Value handle_command(const Value& command);

 protected:
  Value process_message(const zorvan_core::events::EventMessage& message) override;

 private:
  // The parts of one answer, which is written from them.
  struct Answer {
    bool given = false;  // false: the command has no answer
    std::string type;    // "<command type>_response"
    const Value* request_id = nullptr;
    bool step_half = false;  // carries "episode_id" and "step_number"
    Value result;
    std::optional<Value> error;
    std::optional<Value> legacy_step;  // the command with its step number added, when it lacked one
  };
  void handle_batch(const std::vector<zorvan_core::events::EventMessage>& messages,
                    zorvan_core::events::EventBase::Outbox& outbox);
  // The entries taken over from the node of this id before this one.
  void handle_taken_over(const std::vector<zorvan_core::events::EventMessage>& messages,
                         zorvan_core::events::EventBase::Outbox& outbox);
  void answer_into(const Value& command, Answer& out);
  // The answer's fields, in the order a reader sees them; the values they
  // point to are the answer's and `fields`'.
  struct AnswerFields {
    Value type, sim_id, episode_id, step_number;
    std::array<zorvan_core::events::MessageItem, 7> items;
  };
  std::span<const zorvan_core::events::MessageItem> answer_items(const Answer& answer, AnswerFields& fields) const;
  // The answer's map, for a reader of single messages.
  Value answer_value(const Answer& answer) const;
  // The answer to one read command, into `out`.
  void answer(const zorvan_core::events::EventMessage& message, Answer& out);
  void open_session(const Value& env_init);
  zorvan_core::sim::SimClient& session();
  Value step_result(Value sensors, double reward, bool terminated, bool truncated, Value info) const;

  SimNodeOptions options_;
  std::shared_ptr<zorvan_core::sim::SimClient> client_;
  int64_t sessions_opened_ = 0;
  std::string episode_id_;
  int64_t step_number_ = 0;
  bool episode_over_ = true;
};

// Options from `zorvan sim`'s stream mode: --env NAME (inproc) or
// --sim-address HOST:PORT (gRPC relay), $REDIS_URL when --redis-url is
// empty, and $ZORVAN_SIM_INPUT_TOPIC / $ZORVAN_SIM_INFO_TOPIC when the
// topics are not given. ValueError naming the missing option.
SimNodeOptions sim_node_options(const std::string& env, const std::string& sim_address,
                                const std::string& redis_url, const std::string& sim_id,
                                const std::string& sim_input_topic, const std::string& sim_info_topic);

}  // namespace zorvan_train::v2::nodes::sim
