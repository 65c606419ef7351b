// The classic path learns through the whole processor tree: PPO on
// environments that Worldwarden builds over the balance example served by
// `zorvan sim` in a process of its own, reached over gRPC.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "support/test_support.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/sim_status.h"
#include "zorvan_rl/algorithm.h"
#include "zorvan_rl/threading.h"
#include "zorvan_train/env/env_fixtures.h"
#include "zorvan_train/env/worldwarden.h"
#include "zorvan_train/model/brainform.h"

namespace zorvan_train::env {
namespace {

using namespace zorvan_train::env::testing;  // NOLINT: the environment fixtures

// Loads the example file as an Agent and writes it out again, so the configuration uses the text
// the Agent class produces and not the raw file.
std::string balance_agent_json() {
  auto agent = zorvan_core::Agent::load(std::filesystem::path(zorvan_test::source_dir()) / "examples" / "balance" /
                                        "balance_agent.json");
  return agent->to_json_text();
}

TEST(ClassicPathLearning, BalanceOverGrpcReaches475Within200kSteps) {
  zorvan_rl::configure_threads();
  model::register_model_classes();

  zorvan_test::TempDir dir("classic-learning");
  // Read only after start_on_free_port has returned, when the address is built; the lambda gets
  // the port to try as its own argument.
  int port = 0;
  auto sim = zorvan_test::start_on_free_port(
      "zorvan-sim", dir, port,
      [](int p) {
        return std::vector<std::string>{zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen",
                                        "127.0.0.1:" + std::to_string(p)};
      },
      std::chrono::seconds(30));
  const std::string address = "127.0.0.1:" + std::to_string(port);

  NetworkMgrFixture net({address}, "grpc");
  Worldwarden warden("learn-balance", net.handle());

  Value plexora = client_config_value(balance_agent_json(), "balance", Value::dict({{"seed", 7}}));
  // client_config_value sets the protocol to inproc, so it has to be replaced to match the gRPC
  // address and the protocol given to the network manager.
  plexora.as_dict().at("trainer").as_dict().at("target").as_dict().set("protocol", "grpc");

  zorvan_rl::PPOConfig config;
  // The client config sits in env_config under the same PLEXORA key that names the environment.
  // Four runners with four environments each make 16 environments, all served by the one simulator
  // process.
  config.environment({.env = PLEXORA, .env_config = Value::dict({{PLEXORA, plexora}})})
      .env_runners({.num_env_runners = 4, .num_envs_per_env_runner = 4})
      .training({.gamma = 0.99,
                 .lr = 5e-4,
                 .train_batch_size = 4000,
                 .model = Value::dict({{"fcnet_hiddens", Value::list({64, 64})}}),
                 .lambda_ = 0.95,
                 .clip_param = 0.2,
                 .vf_clip_param = 10000.0,
                 .vf_loss_coeff = 0.5,
                 .entropy_coeff = 0.0,
                 .use_kl_loss = false,
                 .sgd_minibatch_size = 256,
                 .num_sgd_iter = 10})
      .rl_module({.rl_module_spec = zorvan_rl::SingleAgentRLModuleSpec{.module_class = "TorchActionMask"}})
      .experimental({._enable_new_api_stack = true})
      .debugging({.seed = 7});
  auto algo = config.build();

  const auto t0 = std::chrono::steady_clock::now();
  double best = 0.0;
  int64_t steps = 0;
  // The limit is tested only between training iterations, and one iteration may sample thousands
  // of steps. With 4000 steps per iteration, 50 iterations reach 200000 exactly and the loop ends
  // there.
  while (steps < 200000) {
    Value r = algo->train();
    steps = r.at("num_env_steps_sampled").as_int();
    const double mean = r.at("episode_reward_mean").as_double();
    // A NaN mean is unequal to itself and is skipped, so best keeps the highest real mean seen so
    // far.
    if (mean == mean) best = std::max(best, mean);
    if (best >= 475.0) break;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Must come before the simulator statuses are read below, since stopping is what closes the
  // environments.
  algo->stop();
  std::printf("classic path over gRPC: best mean reward %.1f after %lld env steps in %.1f s\n", best,
              static_cast<long long>(steps), secs);
  EXPECT_GE(best, 475.0);
  EXPECT_LE(steps, 200000);

  // Stopping the algorithm closed every environment: their simulators are
  // free again.
  for (const auto& s : net.sims()) {
    if (s.status == zorvan_core::network::SimStatus::SIM_CLIENT_CONNECTED) {
      ADD_FAILURE() << s.sim_id << " is still connected";
    }
  }
  // The server process is stopped last, after the environments that used it have been closed.
  sim->stop();
}

}  // namespace
}  // namespace zorvan_train::env
