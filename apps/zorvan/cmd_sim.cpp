// `zorvan sim`: serves one registered simulator over gRPC, so every example
// simulator also runs as a process of its own.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "commands.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/remote_service.h"
#include "zorvan_core/sim/server.h"
#include "zorvan_core/sim/simulator.h"

namespace zorvan_app {
namespace {

struct SimOptions {
  std::string env;
  std::string listen = "127.0.0.1:1337";
  size_t max_sessions = 64;
  bool list = false;
  bool remote_impls = false;
  bool exit_with_parent = false;
};

int run_sim(const SimOptions& o) {
  if (o.list) {
    for (const auto& name : zorvan_core::sim::simulator_names()) std::cout << name << "\n";
    return 0;
  }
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
  // SIGINT / SIGTERM end the server in order; a thread of its own waits for
  // them, since gRPC may not be stopped from a signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  if (o.exit_with_parent) {
    // A simulator started by a trainer must not outlive it, even when the
    // trainer is killed: the kernel sends SIGTERM when the parent goes.
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
  }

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
    int signo = 0;
    sigwait(&stop_signals, &signo);
    if (signo != 0) server.shutdown(1.0);
  });
  server.wait();
  // Wake the stopper when the server ended for another reason.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return 0;
}

const CommandRegistrar kSimCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<SimOptions>();
  CLI::App* cmd = app.add_subcommand("sim", "Serve a registered simulator over gRPC");
  cmd->add_option("--env", options->env, "Name of the simulator (see --list)");
  cmd->add_option("--listen", options->listen,
                  "HOST:PORT to listen on (loopback unless told otherwise; port 0 picks a free one)")
      ->capture_default_str();
  cmd->add_option("--max-sessions", options->max_sessions, "Simulator sessions held at once")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_flag("--remote-impls", options->remote_impls,
                "Also serve the registered teachers, controllers and perceptors as remote services");
  cmd->add_flag("--exit-with-parent", options->exit_with_parent,
                "Stop when the process that started this one ends");
  cmd->add_flag("--list", options->list, "List the registered simulators and exit");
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
