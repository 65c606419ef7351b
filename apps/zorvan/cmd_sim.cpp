// `zorvan sim`: serves one registered simulator over gRPC, so every example
// simulator also runs as a process of its own; with --redis-url it serves
// one simulator (registered, or a gRPC one it relays to with --sim-address)
// over the event path's simulator streams instead.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "cli_checks.h"
#include "commands.h"
#include "zorvan_core/events/redis_wait.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/remote_service.h"
#include "zorvan_core/sim/server.h"
#include "zorvan_core/sim/simulator.h"
#include "zorvan_train/v2/nodes/sim.h"

namespace zorvan_app {
namespace {

struct SimOptions {
  std::string env;
  std::string listen = "127.0.0.1:1337";
  size_t max_sessions = 64;
  bool list = false;
  bool remote_impls = false;
  bool exit_with_parent = false;
  // Stream mode.
  std::string redis_url;
  std::string sim_id;
  std::string sim_address;
  std::string sim_input_topic;
  std::string sim_info_topic;
};

// SIGINT and SIGTERM stop the server through a handler of our own, which
// replaces whatever disposition the process inherited: started in the
// background (`nohup zorvan sim … &`) SIGINT arrives ignored, and an ignored
// signal is discarded before any sigwait could take it. Libraries start
// threads of their own before main, so any thread may run the handler: it
// only sets atomics and writes one byte to a pipe, and a thread of ours
// does the rest (gRPC may not be stopped from a signal handler).
int g_stop_pipe[2] = {-1, -1};
std::atomic<bool> g_stop{false};
std::atomic<zorvan_train::v2::nodes::sim::SimStreamNode*> g_stream_node{nullptr};

void on_stop_signal(int) {
  const int saved_errno = errno;
  g_stop.store(true);
  if (auto* node = g_stream_node.load()) node->request_stop();
  if (g_stop_pipe[1] >= 0) {
    const char byte = 1;
    (void)!write(g_stop_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

void install_stop_handlers() {
  if (g_stop_pipe[0] < 0 && pipe2(g_stop_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("cannot create the stop pipe: ") + std::strerror(errno));
  struct sigaction action {};
  action.sa_handler = &on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A mask inherited blocked would hold the signals back for good.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

// Blocks until a stop signal arrived or `wake_stopper` was called.
void wait_for_stop() {
  char byte = 0;
  while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void wake_stopper() {
  const char byte = 0;
  (void)!write(g_stop_pipe[1], &byte, 1);
}

// A simulator started by a trainer must not outlive it, even when the
// trainer is killed: the kernel sends SIGTERM when the parent goes. False
// when the parent is already gone.
bool follow_parent() {
  const pid_t parent = getppid();
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  return getppid() == parent;
}

// A simulator this program has; the usage error lists them.
CLI::Validator known_simulator() {
  return CLI::Validator(
      [](std::string& name) -> std::string {
        const auto names = zorvan_core::sim::simulator_names();
        if (std::find(names.begin(), names.end(), name) != names.end()) return {};
        std::string known;
        for (const auto& n : names) known += (known.empty() ? "" : ", ") + n;
        return "no simulator '" + name + "' (registered: " + known + ")";
      },
      "NAME");
}

int run_stream_sim(const SimOptions& o) {
  auto node_options = zorvan_train::v2::nodes::sim::sim_node_options(o.env, o.sim_address, o.redis_url, o.sim_id,
                                                                      o.sim_input_topic, o.sim_info_topic);
  if (o.exit_with_parent && !follow_parent()) return 0;
  install_stop_handlers();
  zorvan_core::events::wait_for_redis(node_options.redis_url, zorvan_core::events::redis_wait_from_environment(),
                                      [] { return g_stop.load(); });
  if (g_stop.load()) return 0;
  zorvan_train::v2::nodes::sim::SimStreamNode node(std::move(node_options));
  g_stream_node.store(&node);
  node.start();
  if (g_stop.load()) node.request_stop();
  std::cout << "zorvan sim: serving sim '" << node.sim_id() << "' ("
            << (o.env.empty() ? "relay to " + o.sim_address : "'" + o.env + "'") << ") on streams '"
            << node.input_topic() << "' -> '" << node.output_topic() << "' at " << node.masked_url() << std::endl;
  node.wait();
  node.stop();
  g_stream_node.store(nullptr);
  return 0;
}

int run_sim(const SimOptions& o) {
  if (o.list) {
    for (const auto& name : zorvan_core::sim::simulator_names()) std::cout << name << "\n";
    return 0;
  }
  if (!o.redis_url.empty() || !o.sim_id.empty() || !o.sim_address.empty()) return run_stream_sim(o);
  if (o.env.empty() && !o.remote_impls) {
    std::cerr << "zorvan sim: --env is required (registered: ";
    bool first = true;
    for (const auto& name : zorvan_core::sim::simulator_names()) {
      std::cerr << (first ? "" : ", ") << name;
      first = false;
    }
    std::cerr << ")\n";
    return 2;
  }
  // SIGINT / SIGTERM end the server in order.
  install_stop_handlers();
  if (o.exit_with_parent && !follow_parent()) return 0;

  zorvan_core::sim::GrpcServer server(o.listen);
  if (!o.env.empty()) server.add_service(zorvan_core::sim::make_sim_service(o.env, {o.max_sessions}));
  if (o.remote_impls)
    for (auto& service : zorvan_core::network::make_remote_services()) server.add_service(std::move(service));
  const std::string address = server.start();
  std::cout << "zorvan sim: serving " << (o.env.empty() ? "" : "'" + o.env + "'")
            << (o.env.empty() || !o.remote_impls ? "" : " and ")
            << (o.remote_impls ? "remote teachers, controllers and perceptors" : "") << " on " << address
            << std::endl;

  std::thread stopper([&] {
    wait_for_stop();
    if (g_stop.load()) server.shutdown(1.0);
  });
  // A signal that came while the server was starting stops it now.
  if (g_stop.load()) wake_stopper();
  server.wait();
  // Wake the stopper when the server ended for another reason.
  wake_stopper();
  stopper.join();
  return 0;
}

const CommandRegistrar kSimCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<SimOptions>();
  CLI::App* cmd = app.add_subcommand("sim", "Serve a registered simulator over gRPC, or over Redis streams (--redis-url)");
  cmd->add_option("--env", options->env, "Name of the simulator (see --list)")->check(known_simulator());
  cmd->add_option("--listen", options->listen,
                  "HOST:PORT to listen on (loopback unless told otherwise; port 0 picks a free one)")
      ->check(host_port_check({.allow_port_zero = true, .default_host = "127.0.0.1", .allow_bare_port = true}))
      ->capture_default_str();
  cmd->add_option("--max-sessions", options->max_sessions, "Simulator sessions held at once")
      ->check(whole_number_at_least(1))
      ->capture_default_str();
  cmd->add_flag("--remote-impls", options->remote_impls,
                "Also serve the registered teachers, controllers and perceptors as remote services");
  cmd->add_flag("--exit-with-parent", options->exit_with_parent,
                "Stop when the process that started this one ends");
  cmd->add_option("--redis-url", options->redis_url,
                  "Serve over the simulator streams of this Redis server instead of gRPC ($REDIS_URL when "
                  "--sim-id is given without it)");
  cmd->add_option("--sim-id", options->sim_id, "Stream mode: the simulator id the commands name");
  cmd->add_option("--sim-address", options->sim_address,
                  "Stream mode: relay to the gRPC simulator at HOST:PORT instead of running --env here")
      ->check(host_port_check());
  cmd->add_option("--sim-input-topic", options->sim_input_topic,
                  "Stream mode: command stream ($ZORVAN_SIM_INPUT_TOPIC, default plexora.sim.input)");
  cmd->add_option("--sim-info-topic", options->sim_info_topic,
                  "Stream mode: answer stream ($ZORVAN_SIM_INFO_TOPIC, default plexora.sim.info)");
  cmd->add_flag("--list", options->list, "List the registered simulators and exit");
  cmd->footer("Stream mode: ZORVAN_REDIS_WAIT_TIMEOUT is how many seconds the node waits for Redis at start "
              "(default 300).");
  cmd->callback([options, &exit_code] {
    try {
      exit_code = run_sim(*options);
    } catch (const std::exception& e) {
      std::cerr << "zorvan sim: " << e.what() << "\n";
      exit_code = 1;
    }
  });
});

}  // namespace
}  // namespace zorvan_app
