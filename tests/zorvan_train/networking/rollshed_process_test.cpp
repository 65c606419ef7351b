// `zorvan rollhouse --legacy` as a user runs it: a redis-server, the stream
// simulator node (`zorvan sim --redis-url`, balance) and the skill node
// (`zorvan skill`) as child processes, each started from an argv and
// stopped by its pid. The learning claims themselves are shown in process
// (rollshed_redis_test, rollshed_skill_node_test); this shows the wiring
// of the three nodes, the settings' errors and a clean end on SIGINT.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <atomic>

#include "support/redis_server.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/agent.h"
#include "zorvan_core/events/event_message.h"
#include "zorvan_core/events/stream_client.h"

namespace {

using zorvan_core::Value;
namespace ev = zorvan_core::events;
namespace fs = std::filesystem;

// Reads the whole file through stream iterators. A file that can't be opened gives an empty string
// rather than an error, so a search in a log that does not exist yet just finds nothing and can be
// tried again.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path balance_agent() { return fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json"; }

// Nothing of the caller's environment may steer the nodes.
const std::vector<std::string> kUnset = {"AGENT_JSON",           "AGENT_PATH",          "SKILL_TO_TRAIN",
                                         "ROLLHOUSE_ID",         "REDIS_URL",           "ZORVAN_SIM_INFO_TOPIC",
                                         "ZORVAN_SIM_INPUT_TOPIC", "ZORVAN_SKILL_ACTIONS_TOPIC",
                                         "ZORVAN_SKILL_INPUT_TOPIC", "ZORVAN_MODEL_UPDATE_TOPIC",
                                         "ZORVAN_EPISODE_TOPIC", "ZORVAN_CONSUMER_GROUP", "ZORVAN_CHECKPOINT_ROOT",
                                         "ZORVAN_STREAM_MAXLEN", "ZORVAN_STREAM_RETENTION_S",
                                         "ZORVAN_SCALE_VIA_CLUSTER", "KUBECONFIG"};

// What one finished command leaves behind. An empty status compares unequal to any number, so a
// run that yields no exit status fails the status checks instead of passing as 0.
struct CliRun {
  std::optional<int> status;
  std::string output;
};

// Runs the binary with these arguments until it ends or the wait's time is up. The arguments are
// taken by value because the binary's path is put in front of them. The name picks the log file,
// so runs that share a folder need different names to keep their output apart.
CliRun run_zorvan(std::vector<std::string> args, const zorvan_test::TempDir& dir, const std::string& name) {
  zorvan_test::ChildOptions options;
  options.log_file = dir.path() / (name + ".log");
  options.unset_env = kUnset;
  args.insert(args.begin(), zorvan_test::zorvan_binary());
  zorvan_test::ChildProcess child(args, options);
  CliRun r;
  r.status = child.wait(std::chrono::seconds(60));
  // Read only after the wait, so the text of a command that has ended is complete.
  r.output = read_text(*options.log_file);
  return r;
}

TEST(RollshedProcess, HelpListsEverySettingAndBadSettingsAreNamed) {
  zorvan_test::TempDir dir("rollshed-cli");
  const CliRun help = run_zorvan({"rollhouse", "--help"}, dir, "help");
  // Stops the test here if help itself failed, since every search below would then fail for the
  // same reason.
  ASSERT_EQ(help.status, 0) << help.output;
  // The last three strings are no options: a results stream, a checkpoint folder and an
  // environment variable that the help text has to mention as well.
  for (const char* option : {"--legacy", "--training-only", "--episode-step-topic", "--sim-obs-topic",
                             "--sim-input-topic-for", "--training-sample-group", "--training-sample-group-target",
                             "--incomplete-episode-timeout", "--no-ppo-training", "--no-queue-metrics",
                             "--action-space", "--sim-answer-timeout", "zorvan.ppo.training_results",
                             "/tmp/zorvan_checkpoints", "ZORVAN_STREAM_RETENTION_S"})
    EXPECT_NE(help.output.find(option), std::string::npos) << option;

  const std::string agent = balance_agent().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The text expected right after the "zorvan rollhouse: " prefix, which the loop below puts in
    // front.
    const char* message;
  };
  // One wrong setting per row. From the second row on a valid agent is passed, so that the
  // complaint about a missing agent can't hide the one the row is about.
  const std::vector<Case> cases = {
      {"no agent", {}, "--agent PATH or --agent-json TEXT (AGENT_JSON) is required"},
      {"unknown skill", {"--agent", agent, "--skill", "nope"}, "--skill: no skill 'nope' in the agent"},
      {"training-only without its stream", {"--agent", agent, "--training-only"},
       "--training-only requires --episode-step-topic"},
      {"group without a value", {"--agent", agent, "--training-sample-group", "sim-0"},
       "--training-sample-group: 'sim-0' is not SIM_ID=VALUE"},
      {"group that is no number", {"--agent", agent, "--training-sample-group", "sim-0=two"},
       "--training-sample-group sim-0: 'two' is not a whole number"},
      {"target without groups", {"--agent", agent, "--training-sample-group-target", "5"},
       "--training-sample-group-target needs at least one --training-sample-group"},
      {"PPO settings that are no object", {"--agent", agent, "--ppo-config", "[1]"},
       "--ppo-config must be a JSON object"},
      {"unknown action space", {"--agent", agent, "--action-space", "{\"type\": \"Nope\"}"}, "--action-space: unknown space type 'Nope'"},
      {"not a Redis URL", {"--agent", agent, "--redis-url", "http://127.0.0.1:1"},
       "--redis-url: Invalid Redis URL 'http://127.0.0.1:1'"},
  };
  // The same option without --legacy is refused with status 2, while the rows run below, which all
  // pass --legacy, must end with status 1.
  const CliRun stray = run_zorvan({"rollhouse", "--agent", agent, "--training-only"}, dir, "stray");
  EXPECT_EQ(stray.status, 2) << stray.output;
  EXPECT_NE(stray.output.find("--training-only is a setting of the legacy episode manager: add --legacy"),
            std::string::npos)
      << stray.output;
  // The index gives each row a log of its own, case0.log to case8.log; the readable row name only
  // goes into the failure trace.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"rollhouse", "--legacy"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun r = run_zorvan(args, dir, "case" + std::to_string(i));
    EXPECT_EQ(r.status, 1) << r.output;
    // Prefix and message are searched as one string, so the second row needs "zorvan rollhouse:
    // --skill: no skill 'nope' in the agent" in one piece.
    EXPECT_NE(r.output.find(std::string("zorvan rollhouse: ") + c.message), std::string::npos) << r.output;
  }
}

TEST(RollshedProcess, TrainsBesideTheStreamSimulatorAndTheSkillNodeAndEndsOnSigint) {
  // The server and the folder are declared before the child processes, so they are destroyed after
  // them, also when an ASSERT leaves the test early.
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir dir("rollshed-nodes");
  const fs::path checkpoints = dir.path() / "checkpoints";
  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  // Made before the manager starts, so the read loop below has its group from the first turn.
  client.create_group("zorvan.ppo.training_results", "test");

  // Options for one node: its own log file, the caller's settings removed, then the given
  // variables and the log level. REDIS_URL is both in kUnset and in the skill node's variables, so
  // the test counts on a given value outlasting the unset.
  auto options_for = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> env = {}) {
    zorvan_test::ChildOptions o;
    o.log_file = dir.path() / (name + ".log");
    o.unset_env = kUnset;
    o.env = std::move(env);
    o.env.emplace_back("ZORVAN_LOG_LEVEL", "info");
    return o;
  };
  zorvan_test::ChildProcess sim({zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--redis-url", redis.url(),
                                 "--sim-id", "sim-0"},
                                options_for("sim"));
  // This node gets its server and input stream from the environment, not from options, and the
  // agent as JSON text written out again from the loaded agent. The input topic is the stream on
  // which the manager expects simulator answers, as the scripted simulator in the last test shows.
  zorvan_test::ChildProcess skill(
      {zorvan_test::zorvan_binary(), "skill", "--agent-json", zorvan_core::Agent::load(balance_agent())->to_json_text(0),
       "--skill-to-train", "balance"},
      options_for("skill", {{"REDIS_URL", redis.url()}, {"ZORVAN_SKILL_INPUT_TOPIC", "plexora.sim.info"}}));
  // No --desired-training-cycles here: the manager is expected to keep running after its first
  // result, until the SIGINT below.
  zorvan_test::ChildProcess manager(
      {zorvan_test::zorvan_binary(), "rollhouse", "--legacy", "--agent", balance_agent().string(), "--redis-url",
       redis.url(), "--checkpoint-dir", checkpoints.string(), "--ppo-training-samples", "100", "--ppo-config",
       "{\"fcnet_hiddens\": [32, 32], \"num_sgd_iter\": 4}"},
      options_for("manager"));

  std::optional<Value> result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Ends at the first result, at the manager's exit or after 90 seconds. Watching the manager
  // makes a crash show at once instead of at the deadline, and the read blocks for up to 500 ms,
  // so the loop does not spin.
  while (!result && manager.running() && std::chrono::steady_clock::now() < deadline)
    for (const auto& e : client.read_group("zorvan.ppo.training_results", "test", "t", 1, std::chrono::milliseconds(500)))
      result = ev::EventMessage::from_entry(e).data;
  // Reads the files when called. The checks stream it only when they fail, so the message holds
  // the logs as they are at that moment.
  const auto logs = [&] {
    return "manager:\n" + read_text(dir.path() / "manager.log") + "\nskill:\n" + read_text(dir.path() / "skill.log") +
           "\nsim:\n" + read_text(dir.path() / "sim.log");
  };
  // Has to be an ASSERT, because the result is dereferenced from here on.
  ASSERT_TRUE(result) << logs();
  EXPECT_EQ(result->at("type"), Value("ppo_training_result"));
  ASSERT_EQ(result->at("training_result").at("status"), Value("success")) << *result;
  // The reported path is a folder directly below --checkpoint-dir. It holds the checkpoint and an
  // ONNX file named after the skill, so skill "balance" gives balance.onnx.
  const fs::path folder = result->at("training_result").at("checkpoint_path").as_string();
  EXPECT_EQ(folder.parent_path(), checkpoints);
  EXPECT_TRUE(fs::exists(folder / "checkpoint.json"));
  EXPECT_TRUE(fs::exists(folder / "balance.onnx"));
  // The skill node loaded the manager's models (the initial one, then the cycle's).
  EXPECT_TRUE(zorvan_test::eventually(
      [&] { return read_text(dir.path() / "skill.log").find("Received new set of weights: skill=balance") != std::string::npos; },
      std::chrono::seconds(20)))
      << logs();

  // Exit status 0 within 30 seconds shows that the manager handled the signal and wound down,
  // instead of being ended by it.
  manager.signal(SIGINT);
  EXPECT_EQ(manager.wait(std::chrono::seconds(30)), std::optional<int>(0)) << logs();
  EXPECT_TRUE(zorvan_test::process_gone(manager.pid()));
  // Read again after the exit, because the closing line is written only as the manager stops.
  const std::string out = read_text(dir.path() / "manager.log");
  EXPECT_NE(out.find("Exported ONNX policy for skill 'balance' to '" + folder.string() + "'"), std::string::npos) << out;
  EXPECT_NE(out.find("zorvan rollhouse --legacy: stopped after "), std::string::npos) << out;
  // The other nodes outlive the manager and end on their own signal.
  EXPECT_TRUE(sim.running());
  EXPECT_TRUE(skill.running());
  // The simulator's exit status is part of the claim; the skill node is just stopped.
  EXPECT_EQ(sim.stop(), 0);
  skill.stop();
}

// The README's hand-started legacy run, command for command from the source
// folder (the agent by its relative path), with two cycles of 200 samples
// and a checkpoint folder of its own: the manager ends by itself, exit
// status 0, once it has published its two training results.
TEST(RollshedProcess, TheReadmeLegacyRunEndsByItselfAfterItsCycles) {
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir dir("rollshed-readme");
  ev::StreamClient client(ev::RedisUrl::parse(redis.url()));
  auto options_for = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> env = {}) {
    zorvan_test::ChildOptions o;
    o.log_file = dir.path() / (name + ".log");
    o.unset_env = kUnset;
    o.env = std::move(env);
    o.env.emplace_back("ZORVAN_LOG_LEVEL", "info");
    // The manager gets the agent by a relative path, which resolves only if the child starts in
    // the source folder.
    o.cwd = fs::path(zorvan_test::source_dir());
    return o;
  };
  const std::string zorvan = zorvan_test::zorvan_binary();
  zorvan_test::ChildProcess sim({zorvan, "sim", "--env", "balance", "--redis-url", redis.url(), "--sim-id", "sim-0"},
                                options_for("sim"));
  // Passes the agent file's text as it stands, where the test above passes a loaded and rewritten
  // agent, so the node is started from both forms.
  zorvan_test::ChildProcess skill(
      {zorvan, "skill", "--agent-json", read_text(balance_agent()), "--skill-to-train", "balance"},
      options_for("skill", {{"REDIS_URL", redis.url()}, {"ZORVAN_SKILL_INPUT_TOPIC", "plexora.sim.info"}}));
  zorvan_test::ChildProcess manager({zorvan, "rollhouse", "--legacy", "--agent", "examples/balance/balance_agent.json",
                                     "--redis-url", redis.url(), "--sim-id", "sim-0", "--desired-training-cycles", "2",
                                     "--ppo-training-samples", "200", "--checkpoint-dir",
                                     (dir.path() / "checkpoints").string()},
                                    options_for("manager"));
  // No signal is sent. A manager that doesn't end by itself uses up the 180 seconds and fails the
  // status check below.
  const std::optional<int> status = manager.wait(std::chrono::seconds(180));
  const std::string out = read_text(dir.path() / "manager.log");
  ASSERT_EQ(status, std::optional<int>(0)) << out << "\nskill:\n" << read_text(dir.path() / "skill.log");
  EXPECT_TRUE(zorvan_test::process_gone(manager.pid()));
  std::vector<Value> results;
  // Reads the stream from its start without a group once the manager is gone, so the count covers
  // every result left in it: a third one would fail as surely as a missing second.
  for (const auto& e : client.range("zorvan.ppo.training_results"))
    results.push_back(ev::EventMessage::from_entry(e).data);
  ASSERT_EQ(results.size(), 2u) << out;
  for (const auto& r : results) EXPECT_EQ(r.at("training_result").at("status"), Value("success")) << r;
  EXPECT_NE(out.find("Training (2/2)"), std::string::npos) << out;
  EXPECT_NE(out.find("zorvan rollhouse --legacy: 2 training result(s) published (--desired-training-cycles)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("zorvan rollhouse --legacy: stopped after 2 training cycle(s)"), std::string::npos) << out;
  // The simulator and the skill node stay up for the next manager.
  EXPECT_TRUE(sim.running());
  EXPECT_TRUE(skill.running());
  EXPECT_EQ(sim.stop(), 0);
  skill.stop();
}

// A simulator that answers only the commands the legacy manager's own
// contract names (an action-space reply, step halves), not the sensor-space
// request: the manager waits its bounded time, says so, and starts the
// simulator anyway.
TEST(RollshedProcess, ASimulatorThatAnswersOnlyItsOwnCommandsIsResetAfterTheBoundedWait) {
  zorvan_test::RedisServer redis;
  zorvan_test::TempDir dir("rollshed-part-sim");
  // Both are shared with the script's thread: the test sets the stop flag, the thread counts the
  // resets.
  std::atomic<bool> stop{false};
  std::atomic<int> resets{0};
  // Keep ASSERTs out of the stretch between here and the join: their early return would destroy a
  // thread that is still joinable, which terminates the whole test program.
  std::thread sim([&] {
    ev::StreamClient c(ev::RedisUrl::parse(redis.url()));
    // Starts below every entry id, so commands that were appended before this thread connected are
    // read too.
    std::string cursor = "0-0";
    while (!stop) {
      std::vector<ev::StreamEntry> got;
      try {
        got = c.read_after("plexora.sim.input", cursor, 100, std::chrono::milliseconds(50));
      } catch (const std::exception&) {
        // The cursor moves only with entries received, so the next try reads from the same place
        // and skips no command.
        continue;
      }
      for (const auto& e : got) {
        cursor = e.id;
        const Value d = ev::EventMessage::from_entry(e).data;
        // The action-space question is the only command that gets an answer. Others, the
        // sensor-space request among them, are read and passed over.
        if (d.get("type") == Value("action_space_info"))
          c.add("plexora.sim.info",
                ev::make_envelope(Value::dict({{"type", "action_space_info_response"},
                                               {"result", Value::dict({{"type", "Discrete"}, {"n", 2}})}})));
        if (d.get("type") == Value("reset")) ++resets;
      }
    }
  });
  zorvan_test::ChildOptions o;
  o.log_file = dir.path() / "manager.log";
  o.unset_env = kUnset;
  zorvan_test::ChildProcess manager({zorvan_test::zorvan_binary(), "rollhouse", "--legacy", "--agent",
                                     balance_agent().string(), "--redis-url", redis.url(), "--checkpoint-dir",
                                     (dir.path() / "ck").string(), "--no-ppo-training"},
                                    o);
  // Also ends when the manager exits, so a crash does not cost the full 30 seconds. A true value
  // alone therefore does not prove a reset.
  const bool reset = zorvan_test::eventually([&] { return resets.load() > 0 || !manager.running(); },
                                             std::chrono::seconds(30));
  // Taken before the SIGINT, after which it would say nothing. Together with the wait's result it
  // tells a real reset from an early exit.
  const bool alive = manager.running();
  manager.signal(SIGINT);
  manager.wait(std::chrono::seconds(30));
  // The script goes on answering until the manager has been waited for, and only then is it
  // stopped and joined.
  stop = true;
  sim.join();
  const std::string log = read_text(dir.path() / "manager.log");
  EXPECT_TRUE(reset && alive) << log;
  EXPECT_NE(log.find("did not answer its sensor-space request"), std::string::npos) << log;
}

}  // namespace
