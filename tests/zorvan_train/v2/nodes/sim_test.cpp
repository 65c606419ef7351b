// The stream simulator node against a real redis-server: in process (the
// registered balance simulator, and a relay to it over gRPC) and as the
// `zorvan sim --redis-url` process.
#include "zorvan_train/v2/nodes/sim.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include "balance/balance_sim.h"
#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/gone_consumers.h"
#include "zorvan_core/events/stream_client.h"
#include "zorvan_core/sim/server.h"

namespace zorvan_train::v2::nodes::sim {
namespace {

namespace ev = zorvan_core::events;
using zorvan_test::eventually;

// Checks the simulator node in two ways. Some tests call handle_command() directly and look at the
// returned answer, where null means that the command was ignored. Others start the node, append
// commands to the input stream and read the answers back from the information stream, often
// checking the consumer group's pending entries and the captured log as well. Tests about pending
// entries create the group before they add commands, then start the node and wait for the count to
// settle before they stop it. The fixture's server and client are made anew for each test, so
// streams do not carry over.
const char* kInput = "test.sim.input";
const char* kInfo = "test.sim.info";

class SimNodeStreams : public ::testing::Test {
 protected:
  // Options for a node on the fixture's streams; a test changes the returned copy before it builds
  // the node, since the node is constructed from it.
  SimNodeOptions options_for(const std::string& sim_id, const std::string& address = "inproc://balance") {
    SimNodeOptions o;
    o.sim_id = sim_id;
    o.sim_address = address;
    // A limit of 3 steps lets a test run an episode to its end with few commands.
    o.env_init = Value::dict({{"seed", 3}, {"max_steps", 3}});
    o.redis_url = redis.url();
    o.sim_input_topic = kInput;
    o.sim_info_topic = kInfo;
    o.block = std::chrono::milliseconds(20);
    return o;
  }

  // Appends through the test's own client, wrapped as an event envelope, so the node sees it as it
  // would a command from another process.
  void command(Value data) { client.add(kInput, ev::make_envelope(data)); }

  // Every answer on the information stream, in order.
  std::vector<Value> answers() {
    // Reads the stream from its beginning on each call, so answers seen earlier are returned
    // again.
    std::vector<Value> out;
    for (const auto& e : client.range(kInfo)) out.push_back(ev::EventMessage::from_entry(e).data);
    return out;
  }
  // Waits until `n` answers are there and returns them.
  std::vector<Value> await_answers(size_t n) {
    // A timeout is recorded as a failure but does not end the test, and the result may then hold
    // fewer than `n`. It may also hold more, so a test that wants an exact number checks the size
    // itself.
    EXPECT_TRUE(eventually([&] { return answers().size() >= n; })) << "got " << answers().size();
    return answers();
  }

  // Declared before `client`, whose initializer asks the running server for its URL.
  zorvan_test::RedisServer redis;
  ev::StreamClient client{ev::RedisUrl::parse(redis.url())};
};

// Sends five commands in the order a manager needs them: make, the two spaces, reset, then a step.
// The answers are matched by position.
TEST_F(SimNodeStreams, AnswersEveryCommandWithItsResponseAndStepHalves) {
  SimStreamNode node(options_for("s1"));
  node.start();
  command(Value::dict({{"type", "make"}, {"sim_id", "s1"}, {"run_id", "s1"}, {"env_id", "s1"},
                       {"env_init", Value::dict({{"seed", 3}, {"max_steps", 2}})}, {"request_id", "init-s1"}}));
  command(Value::dict({{"type", "action_space_info"}, {"sim_id", "s1"}, {"request_id", "action-space-s1"}}));
  command(Value::dict({{"type", "sensor_space_info"}, {"sim_id", "s1"}, {"request_id", "sensor-space-s1"}}));
  command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "ep1"}, {"request_id", "ep1"}}));
  // Step number 0 is the one due straight after a reset.
  command(Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "ep1"}, {"episode_step", 0},
                       {"step_number", 0}, {"action", 1}, {"done", false}, {"request_id", "ep1-0"}}));
  const auto got = await_answers(5);
  // Fatal, because the checks below index all five answers.
  ASSERT_EQ(got.size(), 5u);

  struct Expect {
    const char* type;
    const char* request_id;
  };
  // In the order the commands were sent; each request_id must come back unchanged, since that is
  // how a sender pairs an answer with its request.
  const Expect expected[] = {{"make_response", "init-s1"},
                             {"action_space_info_response", "action-space-s1"},
                             {"sensor_space_info_response", "sensor-space-s1"},
                             {"reset_response", "ep1"},
                             {"step_response", "ep1-0"}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(expected[i].type);
    EXPECT_EQ(got[i].get("type"), Value(expected[i].type));
    EXPECT_EQ(got[i].get("request_id"), Value(expected[i].request_id));
    EXPECT_EQ(got[i].get("sim_id"), Value("s1"));
    // Success means a result that is not null and no "error" key at all, not merely an empty one.
    EXPECT_FALSE(got[i].get("result").is_null());
    EXPECT_FALSE(got[i].contains("error"));
  }
  EXPECT_EQ(got[1].at("result").get("type"), Value("Discrete"));
  EXPECT_EQ(got[2].at("result").get("type"), Value("Dict"));

  // Step halves: numbered from the reset, with what the manager and the skill node read.
  const Value& reset = got[3];
  EXPECT_EQ(reset.get("episode_id"), Value("ep1"));
  EXPECT_EQ(reset.get("step_number"), Value(0));
  EXPECT_EQ(reset.at("result").get("sim_terminated"), Value(false));
  EXPECT_EQ(reset.at("result").at("sim_sensors").as_dict().size(), 4u);
  const Value& step = got[4];
  // The answer carries the number of the state it describes: the step was sent with 0 and comes
  // back with 1, following the reset's 0.
  EXPECT_EQ(step.get("step_number"), Value(1));
  EXPECT_EQ(step.at("result").get("reward"), Value(1.0));
  for (const char* key : {"sim_sensors", "reward", "sim_terminated", "truncated", "info"})
    EXPECT_TRUE(step.at("result").contains(key)) << key;
}

// The node is never started here, so handle_command() is tested without stream traffic. All cases
// run on one node and depend on their order: the reset for "e" makes step 0 due, and answering
// that step makes the same command stale when it comes again.
TEST_F(SimNodeStreams, IgnoresOtherSimulatorsAndStaleSteps) {
  SimStreamNode node(options_for("s1"));
  struct Case {
    const char* name;
    Value command;
    // Whether handle_command() returns an answer; ignored commands give null, not an error.
    bool answered;
  };
  // Number 5 is refused because 0 is due after the reset. That refusal must leave the episode as
  // it was, or "step 0" after it would not be answered.
  const Case cases[] = {
      {"another simulator", Value::dict({{"type", "action_space_info"}, {"sim_id", "s2"}}), false},
      {"no simulator named", Value::dict({{"type", "action_space_info"}}), false},
      {"step before any reset", Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"},
                                             {"step_number", 0}, {"action", 0}}),
       false},
      {"reset", Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "e"}}), true},
      {"step of another episode", Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "old"},
                                               {"step_number", 0}, {"action", 0}}),
       false},
      {"step of a past step number", Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"},
                                                  {"step_number", 5}, {"action", 0}}),
       false},
      {"step 0", Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"step_number", 0},
                              {"action", 0}}),
       true},
      {"step 0 again", Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"step_number", 0},
                                    {"action", 0}}),
       false},
      {"unknown type", Value::dict({{"type", "dance"}, {"sim_id", "s1"}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!node.handle_command(c.command).is_null(), c.answered);
  }
}

// The shared command stream carries every simulator's commands and the
// combined steps: a read of them is answered in order and acknowledged
// whole, what was not this node's included, and a read holding nothing of
// its own is acknowledged too.
TEST_F(SimNodeStreams, AReadOfTheSharedStreamIsAnsweredInOrderAndAcknowledgedWhole) {
  // Set up before the node, so it catches what the node logs and is destroyed after it.
  zorvan_test::LogCapture logs;
  SimStreamNode node(options_for("s1"));
  const std::string group = node.consumer_group();
  // The group exists before the first command, so all seven entries below are new to it.
  client.create_group(kInput, group);
  command(Value::dict({{"type", "action_space_info"}, {"sim_id", "s1"}, {"request_id", "a"}}));
  command(Value::dict({{"type", "reset"}, {"sim_id", "s2"}, {"episode_id", "other"}}));
  command(Value::dict({{"episode_id", "x"}, {"step_number", 0}, {"sim_data", Value::dict()}}));  // a combined step
  command(Value::dict({{"type", "reset"}, {"sim_id", "s10"}, {"episode_id", "o"}}));  // "s1" is only part of it
  // Broken text: decoded (and so reported) only where it may name this node.
  const std::string broken_mine = client.add(kInput, {{"data", R"({"sim_id": "s1", )"}});
  const std::string broken_other = client.add(kInput, {{"data", R"({"sim_id": "s2", )"}});
  command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"request_id", "b"}}));
  // Started only now, with the seven entries already waiting, so that a read can hold a mix of its
  // own and foreign commands.
  node.start();
  const auto got = await_answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at("request_id"), Value("a"));
  EXPECT_EQ(got[1].at("type"), Value("reset_response"));
  // The node's reset is the last of the seven, so once it is answered all of them have been
  // delivered, and a pending count of 0 means that they were acknowledged.
  EXPECT_TRUE(eventually([&] { return client.pending_count(kInput, group) == 0; }));

  for (int i = 0; i < 3; ++i) command(Value::dict({{"type", "reset"}, {"sim_id", "s2"}, {"episode_id", "o"}}));
  // Acknowledging does not delete an entry, so the stream's length is 7 + 3 = 10.
  EXPECT_TRUE(eventually([&] { return client.pending_count(kInput, group) == 0 && client.length(kInput) == 10; }));
  node.stop();
  // Counted after the stop, when no late answer can follow: the three foreign resets must have
  // added nothing.
  EXPECT_EQ(answers().size(), 2u);
  // The broken entry naming s1 is reported by its id, while the one naming s2 must not show up,
  // which proves that it was passed over without being decoded.
  EXPECT_NE(logs.text().find("Error parsing message " + broken_mine), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find(broken_other), std::string::npos) << logs.text();
}

// Entries delivered to the node before (into a connection that broke) are
// read again at start, and those of other simulators are acknowledged
// unread there too: the broken one of another simulator is never reported,
// while the node's own command is answered.
TEST_F(SimNodeStreams, CommandsDeliveredBeforeAreSortedUnreadToo) {
  zorvan_test::LogCapture logs;
  // Built but not yet started: the test needs its group and consumer names first.
  SimStreamNode node(options_for("s1"));
  const std::string group = node.consumer_group();
  client.create_group(kInput, group);
  command(Value::dict({{"type", "reset"}, {"sim_id", "s2"}, {"episode_id", "other"}}));
  const std::string broken_other = client.add(kInput, {{"data", R"({"sim_id": "s2", )"}});
  command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"request_id", "b"}}));
  // Reads under the node's own consumer name and does not acknowledge, which leaves the three
  // entries pending for that consumer just as a broken connection would.
  ASSERT_EQ(client.read_group(kInput, group, node.consumer_name(), 10, std::chrono::milliseconds(0)).size(), 3u);
  ASSERT_EQ(client.pending_count(kInput, group), 3);
  node.start();
  const auto got = await_answers(1);
  EXPECT_EQ(got.front().at("request_id"), Value("b"));
  EXPECT_TRUE(eventually([&] { return client.pending_count(kInput, group) == 0; }));
  node.stop();
  EXPECT_EQ(answers().size(), 1u);
  EXPECT_EQ(logs.text().find(broken_other), std::string::npos) << logs.text();
  // Shows that the entries came from the node's pending list and not from a fresh read.
  EXPECT_NE(logs.text().find("Reading 3 entries of topic"), std::string::npos) << logs.text();
}

// A node started with the id of one killed between its read and its
// acknowledgement takes over what the gone node's consumer held, before new
// commands: other simulators' entries are acknowledged, a space request is
// answered, and of the episode commands only the newest counts: a reset is
// answered (the episode runs here), a step is answered as failed (its
// episode ran in the gone node), so the manager resets it. The gone
// consumer is removed and nothing stays pending.
TEST_F(SimNodeStreams, ANodeStartedAgainTakesOverWhatTheGoneNodeOfItsIdHeld) {
  // The request id joins episode and number, so step 0 of "e1" is "e1-0".
  const auto step = [](const std::string& sim, const std::string& episode, int64_t n) {
    return Value::dict({{"type", "step"}, {"sim_id", sim}, {"episode_id", episode}, {"step_number", n},
                        {"action", 0}, {"request_id", episode + "-" + std::to_string(n)}});
  };
  // A reset uses the episode id as its request id, as in the tests above.
  const auto reset = [](const std::string& sim, const std::string& episode) {
    return Value::dict({{"type", "reset"}, {"sim_id", sim}, {"episode_id", episode}, {"request_id", episode}});
  };
  // What the restarted node must say about one held command; `failed` means an error and a null
  // result.
  struct Answer {
    const char* type;
    const char* request_id;
    bool failed;
  };
  // For "a" the newest episode command is step e1-0, so that step is answered as failed and the
  // reset of e1 before it gets no answer. For "b" the newest is the reset of e1: it is answered
  // normally, the older step of e0 is dropped, and step 0 of e1 then works as usual.
  struct Case {
    const char* sim;
    std::vector<Value> held;           // by the gone node, oldest first
    std::vector<Answer> answers;       // to those
    std::optional<Value> then;         // a new command, answered as usual
  } cases[] = {
      {"a",
       {reset("other", "x"),
        Value::dict({{"type", "sensor_space_info"}, {"sim_id", "a"}, {"request_id", "sensor-space-a"}}),
        reset("a", "e1"), step("a", "e1", 0), step("other", "x", 0)},
       {{"sensor_space_info_response", "sensor-space-a", false}, {"step_response", "e1-0", true}},
       std::nullopt},
      {"b", {step("b", "e0", 4), reset("b", "e1")}, {{"reset_response", "e1", false}}, step("b", "e1", 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sim);
    // Written out by hand and has to match the group name the node forms from its id, or the node
    // would never see the held entries.
    const std::string group = std::string("zorvan-sim-") + c.sim;
    // "$" begins the group at the stream's current end. The second case therefore does not receive
    // the first case's commands, which are still in the stream.
    client.create_group(kInput, group, "$");
    for (const auto& command : c.held) client.add(kInput, ev::make_envelope(command));
    // Gives a process id that belonged to a real process and is free again: the child exits at
    // once and is reaped by the wait.
    const pid_t gone = ::fork();
    // _exit() skips exit handlers and the flushing of buffers copied from the parent, which would
    // otherwise run a second time in the child.
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // Puts that dead process id into a consumer name for this host, so the name points to a node
    // that is gone.
    const std::string predecessor = group + "-" + ev::this_host() + "-" + std::to_string(gone) + "-0";
    // Delivers all held commands to the gone consumer, unacknowledged. The size check also
    // confirms that the group started at the right place.
    ASSERT_EQ(client.read_group(kInput, group, predecessor, 100, std::chrono::milliseconds(0)).size(), c.held.size());

    SimStreamNode node(options_for(c.sim));
    node.start();
    // Both cases write to the same information stream, so answers are filtered by simulator id;
    // otherwise "b" would count those of "a".
    const auto mine = [&] {
      std::vector<Value> out;
      for (const auto& a : answers())
        if (a.get("sim_id") == Value(c.sim)) out.push_back(a);
      return out;
    };
    // Two in both cases: 2 + 0 for "a" and 1 + 1 for "b".
    const size_t expected = c.answers.size() + (c.then ? 1 : 0);
    if (c.then) {
      // The new step goes out only once the takeover has been answered, so its episode is already
      // running and the order of the answers is fixed.
      ASSERT_TRUE(eventually([&] { return mine().size() == c.answers.size(); }));
      command(*c.then);
    }
    // Looks the name up in the group's consumer list, where a consumer remains until it is
    // removed, even with nothing pending.
    const auto predecessor_left = [&] {
      for (const auto& consumer : client.consumers(kInput, group))
        if (consumer.name == predecessor) return true;
      return false;
    };
    ASSERT_TRUE(eventually([&] {
      // Waits for all three together: an answer on the stream does not yet show that its entry was
      // acknowledged or the old consumer removed.
      return mine().size() >= expected && client.pending_count(kInput, group) == 0 && !predecessor_left();
    })) << mine().size();
    node.stop();
    const auto got = mine();
    // Checked after the stop and for equality, so an extra answer to a dropped command would be
    // caught.
    ASSERT_EQ(got.size(), expected);
    for (size_t i = 0; i < c.answers.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].get("type"), Value(c.answers[i].type));
      EXPECT_EQ(got[i].get("request_id"), Value(c.answers[i].request_id));
      // Result and error exclude each other: a failed answer keeps its usual response type and
      // request id but has a null result and an error text.
      EXPECT_EQ(got[i].get("result").is_null(), c.answers[i].failed);
      EXPECT_EQ(got[i].get("error").truthy(), c.answers[i].failed);
    }
    if (c.then) {
      EXPECT_EQ(got.back().get("type"), Value("step_response"));
      // Step 0 was sent, so 1 comes back: the episode taken over by the reset counts on normally.
      EXPECT_EQ(got.back().get("step_number"), Value(1));
    }
  }
}

// An entry whose "data" is no JSON object at all may be anyone's: the node
// reports it as undecodable ("Error parsing message <id>: …") and
// acknowledges it, and goes on answering.
TEST_F(SimNodeStreams, AnEntryThatIsNoJsonIsReportedAndAcknowledged) {
  zorvan_test::LogCapture logs;
  SimStreamNode node(options_for("s1"));
  const std::string group = node.consumer_group();
  client.create_group(kInput, group);
  std::vector<std::string> broken;
  // None of these is an object that names another simulator, so the node cannot pass over them the
  // way it does a broken entry naming s2.
  for (const char* text : {"not json", "", "  \n", "[1, 2", "reset s1"})
    broken.push_back(client.add(kInput, {{"data", text}}));
  command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"request_id", "b"}}));
  node.start();
  // The reset was added last, so its answer shows that the node got past all the broken entries.
  const auto got = await_answers(1);
  EXPECT_EQ(got.front().at("type"), Value("reset_response"));
  EXPECT_TRUE(eventually([&] { return client.pending_count(kInput, group) == 0; }));
  node.stop();
  // The colon closes the id in the search text: without it, an id ending in -1 would also match a
  // line about one ending in -10.
  for (const auto& id : broken) EXPECT_NE(logs.text().find("Error parsing message " + id + ": "), std::string::npos) << id << logs.text();
}

// An answer the server refuses to append (the information stream's key
// holds something else) leaves its command pending, with the stream named
// in the log; the commands around it are answered and acknowledged.
TEST_F(SimNodeStreams, ACommandWhoseAnswerCannotBeAppendedStaysPending) {
  zorvan_test::LogCapture logs;
  auto o = options_for("s1");
  // Has to be changed before the node is built from these options.
  o.sim_info_topic = "test.sim.info.plain";
  // SET turns the key into a plain string, and Redis then refuses to append stream entries to it.
  ASSERT_FALSE(client.round_trip({{"SET", o.sim_info_topic, "not a stream"}}).at(0).is_error());
  SimStreamNode node(o);
  const std::string group = node.consumer_group();
  client.create_group(kInput, group);
  command(Value::dict({{"type", "reset"}, {"sim_id", "s2"}, {"episode_id", "other"}}));  // not this node's
  command(Value::dict({{"type", "action_space_info"}, {"sim_id", "s1"}, {"request_id", "a"}}));
  // The node's own command was added last, so the newest entry of the input stream is the one to
  // follow.
  const auto mine = client.range(kInput).back().id;
  node.start();
  // No answer can arrive in this test, so the log line is the sign that the node has tried.
  ASSERT_TRUE(eventually([&] { return logs.text().find("refused the result of message " + mine) != std::string::npos; }));
  node.stop();  // what was due is acknowledged on the way out
  // Exactly one entry is left and it is the refused one, so the other simulator's reset was
  // acknowledged in spite of the failure next to it.
  EXPECT_EQ(client.pending_count(kInput, group), 1);
  EXPECT_EQ(client.oldest_pending(kInput, group), mine);
  EXPECT_NE(logs.text().find("Stream test.sim.info.plain refused the result of message " + mine), std::string::npos)
      << logs.text();
  // Redis's own error code has to reach the log, so that the reader learns why the append was
  // refused.
  EXPECT_NE(logs.text().find("WRONGTYPE"), std::string::npos) << logs.text();
}

TEST_F(SimNodeStreams, EndedEpisodeTakesNoMoreStepsAndFailuresAreAnswered) {
  SimStreamNode node(options_for("s1"));
  node.handle_command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"episode_id", "e"}}));
  Value last;
  int64_t step = 0;
  // The fixture's limit is 3 steps, so numbers 0, 1 and 2 are sent at most. The break comes before
  // the increment and leaves `step` at the number that ended the episode, 2 or less. If no step
  // ended it, the loop would run to 10 and the check below would fail.
  for (; step < 10; ++step) {
    last = node.handle_command(Value::dict(
        {{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"}, {"step_number", step}, {"action", 0}}));
    ASSERT_FALSE(last.is_null());
    // An episode can end in either way, by the simulation itself or by the step limit.
    if (last.at("result").get("sim_terminated") == Value(true) || last.at("result").get("truncated") == Value(true))
      break;
  }
  ASSERT_LT(step, 3) << "max_steps 3 ends the episode";
  // step + 1 is the number that would be due next, so the null answer comes from the ended episode
  // and not from a stale number.
  EXPECT_TRUE(node.handle_command(Value::dict({{"type", "step"}, {"sim_id", "s1"}, {"episode_id", "e"},
                                               {"step_number", step + 1}, {"action", 0}}))
                  .is_null());

  // A reset without an episode id is a command for this node that cannot be carried out. It gets
  // an error answer with its request id, so the sender is not left waiting, unlike the ignored
  // commands, which return null.
  const Value bad = node.handle_command(Value::dict({{"type", "reset"}, {"sim_id", "s1"}, {"request_id", "r"}}));
  EXPECT_EQ(bad.get("type"), Value("reset_response"));
  EXPECT_EQ(bad.get("request_id"), Value("r"));
  EXPECT_TRUE(bad.get("result").is_null());
  EXPECT_NE(bad.get("error").as_string().find("episode_id"), std::string::npos);
}

TEST_F(SimNodeStreams, RelaysToAGrpcSimulator) {
  // Port 0 lets the system choose a free port, so the address is known only from what start()
  // returns.
  zorvan_core::sim::GrpcServer server("127.0.0.1:0");
  server.add_service(zorvan_core::sim::make_sim_service("balance", {4}));
  const std::string address = server.start();
  // The same node class as before; the address alone makes it relay to the server.
  SimStreamNode node(options_for("g1", address));
  node.start();
  command(Value::dict({{"type", "make"}, {"sim_id", "g1"}, {"env_init", Value::dict()}, {"request_id", "init-g1"}}));
  command(Value::dict({{"type", "reset"}, {"sim_id", "g1"}, {"episode_id", "e"}, {"request_id", "e"}}));
  const auto got = await_answers(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].get("type"), Value("make_response"));
  EXPECT_EQ(got[1].get("type"), Value("reset_response"));
  // The same four sensors as in process, so the relay passes the simulator's result on in full.
  EXPECT_EQ(got[1].at("result").at("sim_sensors").as_dict().size(), 4u);
  // The node stops before its server does, so it is not left relaying to one that has shut down.
  node.stop();
  server.shutdown(0.1);
}

// Each case must fail with a message that names the flag or the value at fault; the last part
// checks what a valid call fills in.
TEST_F(SimNodeStreams, OptionsNameWhatIsMissing) {
  struct Case {
    const char* name;
    std::string env, address, sim_id;
    const char* message;
  };
  const Case cases[] = {
      {"no sim id", "balance", "", "", "--sim-id"},
      {"no simulator", "", "", "s1", "exactly one of --env"},
      {"both simulators", "balance", "127.0.0.1:1", "s1", "exactly one of --env"},
      {"unknown simulator", "nope", "", "s1", "no simulator named 'nope'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // error_of() runs the call and gives back its error text, in which the expected part is
    // searched for.
    EXPECT_NE(zorvan_test::error_of([&] { sim_node_options(c.env, c.address, redis.url(), c.sim_id, "", ""); })
                  .find(c.message),
              std::string::npos);
  }
  const auto o = sim_node_options("balance", "", redis.url(), "s1", "", "");
  EXPECT_EQ(o.sim_address, "inproc://balance");
  EXPECT_EQ(o.sim_input_topic, DEFAULT_SIM_INPUT_TOPIC);
  EXPECT_EQ(o.sim_info_topic, DEFAULT_SIM_INFO_TOPIC);
}

TEST_F(SimNodeStreams, CommandLineNodeAnswersAndStopsOnSigterm) {
  zorvan_test::TempDir dir;
  zorvan_test::ChildOptions child_options;
  child_options.log_file = dir.path() / "sim.log";
  // The topics are passed as flags so that the process works on the fixture's streams, where
  // command() and answers() look.
  zorvan_test::ChildProcess sim({zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--redis-url", redis.url(),
                                 "--sim-id", "p1", "--sim-input-topic", kInput, "--sim-info-topic", kInfo},
                                child_options);
  // Nothing waits for the child to be up, so the command may be on the stream before the child
  // reads it; the answer has to come either way.
  command(Value::dict({{"type", "action_space_info"}, {"sim_id", "p1"}, {"request_id", "action-space-p1"}}));
  const auto got = await_answers(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].get("type"), Value("action_space_info_response"));
  // Sent after the answer, when the process is known to be serving. Exit code 0 then shows that it
  // handled the signal and ended by itself, not that the signal killed it.
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(std::chrono::seconds(10)), std::optional<int>(0));
}

}  // namespace
}  // namespace zorvan_train::v2::nodes::sim
