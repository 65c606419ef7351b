// `zorvan serve`: the job server. Listens on 127.0.0.1 unless --listen names
// another host (and warns then); with --token-file every request needs the
// token as a bearer token. Jobs keep their files and the job store under
// --job-root. SIGINT / SIGTERM stop accepting requests, end the active job at
// its next cycle boundary ("stopped", its simulators released) and exit 0; a
// second signal exits at once (status 130).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>

#include "cmd_train.h"
#include "commands.h"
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
};

// "HOST:PORT" (IPv6 hosts in brackets).
std::pair<std::string, int> split_listen(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw zorvan_core::ValueError("--listen must be HOST:PORT, got '" + text + "'");
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1) throw std::invalid_argument("trailing text");
  } catch (const std::exception&) {
    throw zorvan_core::ValueError("--listen must be HOST:PORT, got '" + text + "'");
  }
  if (port < 1 || port > 65535) throw zorvan_core::ValueError("--listen port must be 1..65535, got '" + text + "'");
  return {host, port};
}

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
    std::tie(server_options.host, server_options.port) = split_listen(options.listen);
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
      ->capture_default_str();
  cmd->add_option("--token-file", options->token_file,
                  "A file holding the token every request must send as 'Authorization: Bearer <token>'");
  cmd->add_option("--job-root", options->job_root, "Where jobs keep their files and the job store")
      ->capture_default_str();
  cmd->add_option("--allow-launch", options->allow_launch,
                  "A program that job configurations may start as a simulator (network.launch); repeatable");
  cmd->callback([options, &exit_code] { exit_code = run_serve(*options); });
});

}  // namespace
}  // namespace zorvan_app
