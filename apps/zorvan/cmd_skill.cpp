// `zorvan skill`: one skill node of the event path. It loads the agent,
// cuts it to the served skill, resolves remote endpoints (through the
// cluster with --scale-via-cluster), and runs the stream-driven skill runner
// with a Knackcell until SIGINT or SIGTERM.
//
// Exit status: 0 after a stop by signal, 2 for a usage error (the parser's),
// 1 for any other failure, with its text on standard error.
#include <signal.h>

#include <iostream>
#include <atomic>

#include "cli_checks.h"
#include "commands.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/events/redis_wait.h"
#include "zorvan_core/pyfloat.h"
#include "zorvan_core/settings.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/v2/nodes/skill.h"

namespace zorvan_app {
namespace {

namespace node = zorvan_train::v2::nodes::skill;

struct SkillCliOptions {
  std::string agent_json;
  std::string skill_to_train;
  bool scale_via_cluster = false;
  std::string environment_name;
  std::string environment_namespace;
  std::string connection_discovery_timeout;  // the option's text; empty: not given
  double discovery_timeout_default = 60.0;
};

std::optional<std::string> given_or_env(const std::string& given, const char* variable) {
  if (!given.empty()) return given;
  return zorvan_core::settings::get(variable);
}

// The option's default, read as soon as the skill command is met, before
// its options are parsed (so a bad value is reported even with --help). Any
// number is taken: one of 0 or less (or nan) ends discovery at once, inf
// waits until the environment publishes its endpoints.
double discovery_timeout_from_environment() {
  const std::string text = zorvan_core::settings::get_string("ZORVAN_CONNECTION_DISCOVERY_TIMEOUT", "60");
  if (const auto value = zorvan_core::py_float_from_text(text)) return *value;
  throw zorvan_core::ValueError("ZORVAN_CONNECTION_DISCOVERY_TIMEOUT must be a number of seconds, got '" + text + "'");
}

// The option's own value: a number, as the variable.
CLI::Validator seconds_number() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        return zorvan_core::py_float_from_text(text) ? std::string() : "must be a number of seconds, got '" + text + "'";
      },
      "SECONDS");
}

std::atomic<zorvan_core::events::EventKnackmill*> g_processor{nullptr};
std::atomic<bool> g_stop_signalled{false};

void on_stop_signal(int) {
  g_stop_signalled.store(true);
  if (auto* p = g_processor.load()) p->request_stop();
}

int run_skill(const SkillCliOptions& o) {
  // One small policy step at a time: libtorch's default pool (a thread per
  // core) only adds hand-over cost to every step.
  check_settings_and_threads();
  node::SkillNodeArgs args;
  args.agent_json = o.agent_json.empty() ? std::nullopt : std::optional<std::string>(o.agent_json);
  args.skill_to_train = o.skill_to_train.empty() ? std::nullopt : std::optional<std::string>(o.skill_to_train);
  args.scale_via_cluster =
      o.scale_via_cluster || node::_to_bool(zorvan_core::settings::get_string("ZORVAN_SCALE_VIA_CLUSTER", "0"));
  args.environment_name = given_or_env(o.environment_name, "ENVIRONMENT_NAME");
  args.environment_namespace = given_or_env(o.environment_namespace, "NAMESPACE");
  args.connection_discovery_timeout = o.connection_discovery_timeout.empty()
                                          ? o.discovery_timeout_default
                                          : *zorvan_core::py_float_from_text(o.connection_discovery_timeout);
  const auto streams = node::SkillNodeStreams::from_environment();

  auto processor = node::make_skill_node(args, streams);
  processor->init();
  zorvan_core::events::wait_for_redis(streams.redis_url);
  processor->connect();
  // SIGINT / SIGTERM end the node: the handler only sets the runner's
  // atomic stop flag (any thread may receive the signal, libraries start
  // threads of their own before this point).
  g_processor.store(processor.get());
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  if (g_stop_signalled.load()) processor->request_stop();
  processor->run();
  g_processor.store(nullptr);
  processor->stop();
  // Only a stop request ends a healthy node; anything else is a failure,
  // never a success.
  if (!g_stop_signalled.load()) throw zorvan_core::Error("the stream loop ended without a stop request");
  return 0;
}

const CommandRegistrar kSkillCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<SkillCliOptions>();
  CLI::App* cmd = app.add_subcommand("skill", "Run V2 skill node");
  cmd->add_option("--agent-json", options->agent_json, "Serialized full agent JSON object")
      ->envname("AGENT_JSON");
  cmd->add_option("--skill-to-train", options->skill_to_train, "Skill name to train/run from the full agent")
      ->envname("SKILL_TO_TRAIN");
  cmd->add_flag("--scale-via-cluster", options->scale_via_cluster,
                "Discover and require remote skill resources from cluster API (also ZORVAN_SCALE_VIA_CLUSTER)");
  cmd->add_option("--environment-name", options->environment_name,
                  "TrainingEnvironment name for cluster endpoint discovery")
      ->envname("ENVIRONMENT_NAME");
  cmd->add_option("--environment-namespace", options->environment_namespace,
                  "Kubernetes namespace for TrainingEnvironment discovery")
      ->envname("NAMESPACE");
  cmd->add_option("--connection-discovery-timeout", options->connection_discovery_timeout,
                  "Cluster endpoint discovery timeout in seconds (default "
                  "ZORVAN_CONNECTION_DISCOVERY_TIMEOUT, else 60)")
      ->check(seconds_number());
  cmd->preparse_callback(
      [options](std::size_t) { options->discovery_timeout_default = discovery_timeout_from_environment(); });
  cmd->footer(
      "Environment: REDIS_URL, ZORVAN_SKILL_INPUT_TOPIC, ZORVAN_PERCEPTOR_OUTPUT_TOPIC, ZORVAN_SKILL_ACTIONS_TOPIC,\n"
      "ZORVAN_CONSUMER_GROUP, ZORVAN_MAX_IN_FLIGHT_MESSAGES, ZORVAN_MODEL_UPDATE_TOPIC, ZORVAN_RESUME_TOPIC,\n"
      "ZORVAN_CHECKPOINT_ROOT, ZORVAN_MODEL_DOWNLOAD_MAX_BYTES, KUBECONFIG, ZORVAN_TRAINING_ENVIRONMENT_GROUP,\n"
      "ZORVAN_REDIS_WAIT_TIMEOUT (seconds the node waits for Redis at start, default 300)");
  cmd->callback([options, &exit_code] {
    try {
      exit_code = run_skill(*options);
    } catch (const std::exception& e) {
      std::cerr << "zorvan skill: " << e.what() << std::endl;
      exit_code = 1;
    }
  });
});

}  // namespace
}  // namespace zorvan_app
