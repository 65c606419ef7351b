// `zorvan serve`: the job server. Listens on 127.0.0.1 unless --listen names
// another host (and warns then); with --token-file every request needs the
// token as a bearer token. Jobs keep their files and the job store under
// --job-root. Idle and slow clients hold no thread (the HTTP layer is
// event-driven) and are bounded by deadlines (--header-timeout,
// --body-timeout, keep-alive limits); the connection caps default to what the
// open-file limit allows (its soft limit raised to the hard one), and a limit
// too small for them is an error. A port in use is refused (exit 1). SIGINT /
// SIGTERM stop accepting requests, end the active job at its next cycle
// boundary ("stopped", its simulators released) and exit 0; a
// second signal exits at once (status 130).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "cli_checks.h"
#include "cmd_train.h"
#include "commands.h"
#include "zorvan_core/network/host_port.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/server/jobserver.h"
#include "zorvan_train/trainer/trainer.h"

namespace zorvan_app {
namespace {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";
  std::string token_file;
  std::string job_root = "zorvan-jobs";
  std::vector<std::string> allow_launch;
  zorvan_train::server::ConnectionLimits limits;
};

// The signal handler only writes the signal's number into a pipe; a thread
// reads it and does the work (nothing else is safe inside a handler, and a
// signal may reach any thread, also those the libraries started).
int g_signal_pipe[2] = {-1, -1};

void on_signal(int signo) {
  const unsigned char byte = static_cast<unsigned char>(signo);
  const int saved = errno;
  [[maybe_unused]] const ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

int run_serve(const ServeOptions& options) {
  zorvan_rl::configure_threads();
  try {
    zorvan_train::server::JobServerOptions server_options;
    const auto listen = zorvan_core::network::parse_host_port(options.listen, "--listen");
    server_options.host = listen.host;
    server_options.port = listen.port;
    server_options.limits = options.limits;
    if (!options.token_file.empty()) server_options.token = zorvan_train::server::read_token_file(options.token_file);
    server_options.settings.job_root = options.job_root;
    server_options.settings.allowed_launch = options.allow_launch;
    zorvan_train::server::JobServer server(std::move(server_options));

    if (pipe(g_signal_pipe) != 0) throw zorvan_core::IOError("cannot create the signal pipe");
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::thread watcher([&server] {
      unsigned char signo = 0;
      if (read(g_signal_pipe[0], &signo, 1) != 1) return;
      std::cerr << "zorvan serve: stopping (signal " << static_cast<int>(signo) << ")\n";
      zorvan_train::trainer::Trainer::_handle_signal_interrupt(signo, nullptr);
      server.stop();
      if (read(g_signal_pipe[0], &signo, 1) == 1) _exit(kInterruptedExit);
    });
    watcher.detach();
    const bool served = server.listen();
    server.shutdown_jobs();
    return served ? 0 : 1;
  } catch (const std::exception& e) {
    print_command_error("serve", e);
    return 1;
  }
}

const CommandRegistrar kServeCommand([](CLI::App& app, int& exit_code) {
  auto options = std::make_shared<ServeOptions>();
  CLI::App* cmd = app.add_subcommand("serve", "Run the training job server (HTTP job API)");
  cmd->add_option("--listen", options->listen, "HOST:PORT to listen on (loopback unless told otherwise)")
      ->check(host_port_check())
      ->capture_default_str();
  cmd->add_option("--token-file", options->token_file,
                  "A file holding the token every request must send as 'Authorization: Bearer <token>'");
  cmd->add_option("--job-root", options->job_root, "Where jobs keep their files and the job store")
      ->capture_default_str();
  cmd->add_option("--allow-launch", options->allow_launch,
                  "A program that job configurations may start as a simulator (network.launch); repeatable");
  auto& limits = options->limits;
  cmd->add_option("--header-timeout", limits.header_timeout_s,
                  "Seconds a client has to send a request's line and headers (408 and closed after)")
      ->check(seconds_up_to(3600))
      ->capture_default_str();
  cmd->add_option("--body-timeout", limits.body_timeout_s,
                  "Seconds a client has to send a request's body after its headers (408 and closed after)")
      ->check(seconds_up_to(3600))
      ->capture_default_str();
  cmd->add_option("--max-connections", limits.max_connections,
                  "Connections held at once (503 past it); 0: as many as the open-file limit allows")
      ->check(whole_number_from_to(0, 1 << 20))
      ->capture_default_str();
  cmd->add_option("--max-client-connections", limits.max_per_client,
                  "Connections held at once from one client address (429 past it); 0: no cap of its own")
      ->check(whole_number_from_to(0, 1 << 20))
      ->capture_default_str();
  cmd->add_option("--keep-alive-requests", limits.keep_alive_max_requests, "Requests one connection may carry")
      ->check(whole_number_from_to(1, 100000))
      ->capture_default_str();
  cmd->add_option("--keep-alive-timeout", limits.keep_alive_timeout_s,
                  "Seconds a kept-alive connection may wait for its next request")
      ->check(seconds_up_to(3600))
      ->capture_default_str();
  cmd->callback([options, &exit_code] { exit_code = run_serve(*options); });
});

}  // namespace
}  // namespace zorvan_app
