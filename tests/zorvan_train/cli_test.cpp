// `zorvan train`, `zorvan validate` and `zorvan package` as a user runs them:
// the built binary in a child process, its exit status and its output.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_servers.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "trainer/training_agents.h"
#include "zorvan_core/json.h"
#include "zorvan_rl/policy.h"
#include "zorvan_train/model/brainform.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;

struct RunResult {
  int status = -1;
  std::string output;  // stdout and stderr
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::seconds(300),
                std::vector<std::pair<std::string, std::string>> env = {}) {
    args.insert(args.begin(), zorvan_test::zorvan_binary());
    zorvan_test::ChildOptions options;
    options.log_file = dir.path() / ("run-" + std::to_string(runs++) + ".log");
    options.env = {{"ZORVAN_SIM_DEADLINE_S", "5"}, {"ZORVAN_HISTORIAN_MONIKER", "none"}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.unset_env = {"KUBERNETES_SERVICE_HOST"};
    zorvan_test::ChildProcess child(args, options);
    RunResult r;
    const auto code = child.wait(timeout);
    r.status = code ? *code : child.stop();
    r.output = read_text(*options.log_file);
    return r;
  }
  // The balance agent, small enough to train in seconds.
  std::string tiny_balance(int64_t cycles = 2) {
    Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
    json["skills"].items()[0]["skill_config"] = Value::dict(
        {{"learning", Value::dict({{"train_batch_size", 200}, {"training_cycles", cycles}})},
         {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
    const std::string path = dir.file("tiny_balance.json");
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  }
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
  }

  zorvan_test::TempDir dir{"cli"};
  int runs = 0;
};

TEST_F(CliTest, UsageErrorsExitTwoWithTheCommandsUsageLine) {
  const std::string agent = tiny_balance();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {"a missing required option", {"train"}, "Usage: zorvan train [OPTIONS]"},
      {"an option the command does not have", {"validate", "--agent", agent, "--bogus"},
       "Usage: zorvan validate [OPTIONS]"},
      {"a value out of range", {"train", "--agent", agent, "--cycles", "0"}, "Usage: zorvan train [OPTIONS]"},
      {"a value that is no number", {"package", "--agent", agent, "--steps", "x"}, "Usage: zorvan package [OPTIONS]"},
      {"an unknown command", {"trian"}, "Usage: zorvan [OPTIONS] [SUBCOMMAND]"},
      {"the skill node with an option it does not have", {"skill", "--bogus"}, "Usage: zorvan skill [OPTIONS]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run(c.args, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.usage), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": error: "), std::string::npos) << r.output;
  }
  EXPECT_EQ(run({"train", "--help"}, std::chrono::seconds(60)).status, 0);
}

TEST_F(CliTest, TrainOnTheKubernetesTargetSubmitsOneJobWithItsConfigMap) {
  zorvan_test::KubeApiServer server({.token = "tok"});
  const auto kubeconfig = server.write_kubeconfig(dir.path() / "kubeconfig", "tok");
  const std::string agent = tiny_balance();
  const RunResult r = run({"train", "--agent", agent, "--cycles", "3", "--config",
                           R"({"target": {"type": "kubernetes", "kubernetes": {"namespace": "train", )"
                           R"("image": "zorvan:test", "service_account": "trainer"}}})"},
                          std::chrono::seconds(60), {{"KUBECONFIG", kubeconfig.string()}});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Job was submitted on Kubernetes"), std::string::npos) << r.output;
  const auto jobs = server.created("/apis/batch/v1/namespaces/train/jobs");
  const auto maps = server.created("/api/v1/namespaces/train/configmaps");
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_TRUE(server.created("/api/v1/namespaces/train/secrets").empty());
  const Value& pod = jobs[0].at("spec").at("template").at("spec");
  EXPECT_EQ(pod.at("serviceAccountName"), Value("trainer"));
  EXPECT_EQ(pod.at("containers").at(0).at("image"), Value("zorvan:test"));
  EXPECT_EQ(pod.at("containers").at(0).at("args").at(6), Value("3"));
  EXPECT_EQ(pod.at("volumes").at(0).at("configMap").at("name"), maps[0].at("metadata").at("name"));
  // The pod trains the same agent on the same simulator, in its own folders.
  const Value carried_agent = zorvan_core::json_loads(maps[0].at("data").at("agent.json").as_string());
  EXPECT_EQ(carried_agent.at("id"), h12_test::read_json(agent).at("id"));
  EXPECT_EQ(zorvan_core::json_dumps(carried_agent).find(dir.path().string()), std::string::npos)
      << "a local path went to the pod";
  const Value carried = zorvan_core::json_loads(maps[0].at("data").at("trainer.json").as_string());
  EXPECT_EQ(carried.at("target").at("type"), Value("kubernetes_job"));
  EXPECT_EQ(carried.at("target").at("address"), Value("inproc://balance"));
  EXPECT_EQ(carried.get("active_working_directory", Value("")), Value("")) << "the pod's own working directory";

  // With a secret in the configuration: a Secret, and the secret nowhere in the Job.
  const RunResult s = run({"train", "--agent", agent, "--config",
                           R"({"target": {"type": "kubernetes", "kubernetes": {"namespace": "train"}}, )"
                           R"("trainer": {"dependencies": [{"type": "pip", "url": "https://u:s3cret@pkgs.local/x.whl"}]}})"},
                          std::chrono::seconds(60), {{"KUBECONFIG", kubeconfig.string()}});
  ASSERT_EQ(s.status, 0) << s.output;
  EXPECT_EQ(s.output.find("s3cret"), std::string::npos) << "a secret in the output";
  ASSERT_EQ(server.created("/api/v1/namespaces/train/secrets").size(), 1u);
  ASSERT_EQ(server.created("/apis/batch/v1/namespaces/train/jobs").size(), 2u);
  for (const auto& job : server.created("/apis/batch/v1/namespaces/train/jobs"))
    EXPECT_EQ(zorvan_core::json_dumps(job).find("s3cret"), std::string::npos);

  // No cluster to reach: a clear error naming the kubeconfig, exit 1.
  const RunResult missing = run({"train", "--agent", agent, "--config", R"({"target": {"type": "kubernetes"}})"},
                                std::chrono::seconds(60), {{"KUBECONFIG", dir.file("nowhere")}});
  EXPECT_EQ(missing.status, 1) << missing.output;
  EXPECT_NE(missing.output.find(dir.file("nowhere")), std::string::npos) << missing.output;
}

TEST_F(CliTest, BadInputsExitNonZeroNamingTheProblem) {
  const std::string agent = tiny_balance();
  const int port = zorvan_test::free_port();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string named;  // must appear in the output
  } cases[] = {
      {"missing agent file", {"train", "--agent", dir.file("nothing.json")}, dir.file("nothing.json")},
      {"agent file that is not JSON", {"train", "--agent", write("broken.json", "{\"id\": ")}, "broken.json"},
      {"unknown agent key",
       {"train", "--agent", write("typo.json", "{\"id\": \"x\", \"skils\": []}")},
       "skils"},
      {"unknown configuration key",
       {"train", "--agent", agent, "--config", write("config.json", "{\"targett\": {}}")},
       "targett"},
      {"unknown built-in simulator", {"train", "--agent", agent, "--env", "nowhere"}, "nowhere"},
      {"unreachable simulator",
       {"train", "--agent", agent, "--sim-address", "127.0.0.1:" + std::to_string(port)},
       "127.0.0.1:" + std::to_string(port)},
      {"validate on an unreachable simulator",
       {"validate", "--agent", agent, "--sim-address", "127.0.0.1:" + std::to_string(port)},
       "127.0.0.1:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = run(c.args, std::chrono::seconds(60));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
  }
}

TEST_F(CliTest, TrainLeavesACheckpointAndAnOnnxFileThatOnnxRuntimeRuns) {
  const std::string agent = tiny_balance();
  const fs::path workdir = dir.path() / "work";
  const RunResult trained = run({"train", "--agent", agent, "--workdir", workdir.string(), "--eval-episodes", "1"});
  ASSERT_EQ(trained.status, 0) << trained.output;
  const fs::path location = workdir / "checkpoints" / "balance";
  const fs::path onnx = location / "balance.onnx";
  EXPECT_NE(trained.output.find("Checkpoint of 'balance': " + location.string()), std::string::npos);
  EXPECT_NE(trained.output.find("ONNX file of 'balance': " + onnx.string()), std::string::npos);
  EXPECT_NE(trained.output.find("[balance][Skill] Training (1/2): \xCE\x94t: "), std::string::npos)
      << "per-cycle progress" << trained.output;
  EXPECT_NE(trained.output.find("Evaluation of 'balance' over 1 episodes"), std::string::npos);
  ASSERT_TRUE(fs::exists(onnx));

  const RunResult validated = run({"validate", "--agent", agent, "--workdir", workdir.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_NE(validated.output.find("is valid and can be trained"), std::string::npos);

  const RunResult packaged = run({"package", "--agent", agent, "--workdir", workdir.string(), "--steps", "3"});
  ASSERT_EQ(packaged.status, 0) << packaged.output;
  EXPECT_NE(packaged.output.find("Packaged skill 'balance' (Skill)"), std::string::npos);
  EXPECT_NE(packaged.output.find("step 2: action "), std::string::npos) << packaged.output;

  // ONNX Runtime, as an outside consumer, gives the trained policy's outputs.
  std::optional<std::string> node;
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((fs::path(d) / "node").c_str(), X_OK) == 0) node = (fs::path(d) / "node").string();
  const fs::path check_dir = fs::path(zorvan_test::source_dir()) / "tests" / "onnx_check";
  if (!node || !fs::exists(check_dir / "node_modules" / "onnxruntime-node"))
    GTEST_SKIP() << "node or onnxruntime-node is not installed";
  const auto policy =
      zorvan_train::model::select_policy(zorvan_rl::Policy::from_checkpoint(location), "balance", location.string(), false);
  auto& module = *policy->model();
  torch::manual_seed(4);
  const torch::Tensor obs = torch::rand({1, 4}) - 0.5;
  const torch::Tensor mask = torch::ones({1, 2}, torch::kFloat64);
  zorvan_rl::ForwardBatch batch;
  batch.obs = zorvan_rl::TensorMap{{"observation", obs}};
  torch::NoGradGuard no_grad;
  const torch::Tensor logits = module.forward_inference(batch).action_dist_inputs;
  zorvan_rl::ForwardBatch values_batch;
  values_batch.obs = obs;
  const torch::Tensor value = module.compute_values(values_batch);
  auto tensor_json = [](const torch::Tensor& t, const char* type) {
    const torch::Tensor c = t.to(torch::kFloat64).reshape({-1}).contiguous();
    Value data = Value::list(), dims = Value::list();
    for (int64_t i = 0; i < c.numel(); ++i) data.as_list().push_back(c[i].item<double>());
    for (auto d : t.sizes()) dims.as_list().push_back(static_cast<int64_t>(d));
    return Value::dict({{"type", type}, {"dims", dims}, {"data", data}});
  };
  const std::string feeds = write("feeds.json", zorvan_core::json_dumps(Value::list({Value::dict(
                                                    {{"observation", tensor_json(obs, "float32")},
                                                     {"action_mask", tensor_json(mask, "float64")}})})));
  const std::string out = dir.file("out.json");
  zorvan_test::ChildOptions options;
  options.log_file = dir.path() / "node.log";
  zorvan_test::ChildProcess child({*node, (check_dir / "run_model.js").string(), onnx.string(), feeds, out}, options);
  ASSERT_EQ(child.wait(std::chrono::seconds(120)), 0) << read_text(dir.path() / "node.log");
  const Value result = zorvan_core::json_loads(read_text(out)).at("results").at(0);
  const Value& got_logits = result.at("action_dist_inputs").at("data");
  ASSERT_EQ(got_logits.size(), 2u);
  for (int64_t i = 0; i < 2; ++i)
    EXPECT_NEAR(got_logits.at(i).as_double(), logits[0][i].item<double>(), 1e-5 + 1e-3 * std::abs(got_logits.at(i).as_double()));
  EXPECT_NEAR(result.at("vf_preds").at("data").at(0).as_double(), value.reshape({-1})[0].item<double>(), 1e-4);
}

// Every shipped example trains, evaluates and exits 0 as a user runs it:
// `zorvan train` on its built-in simulator, with small learning settings so
// that a cycle takes moments.
TEST_F(CliTest, EveryShippedExampleTrainsAndEvaluates) {
  struct Case {
    const char* agent_file;
    const char* env;
    std::vector<std::string> trained;  // skills that must leave a checkpoint
  } cases[] = {
      {"balance/balance_agent.json", "balance", {"balance"}},
      {"masked/masked_agent.json", "masked", {}},
      {"selector/selector_agent.json", "balance", {}},
      {"selector/programmed_selector_agent.json", "balance", {}},
      {"multiagent/multiagent_set_agent.json", "multiagent", {"pair"}},
      {"multiagent/multiagent_population_agent.json", "multiagent", {"swarm"}},
  };
  // Every shipped agent is in the table.
  size_t shipped = 0;
  for (const auto& entry : fs::recursive_directory_iterator(h12_test::example("")))
    if (entry.path().extension() == ".json" && entry.path().filename().string().find("_agent") != std::string::npos)
      ++shipped;
  EXPECT_EQ(shipped, std::size(cases));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_file);
    Value json = h12_test::read_json(h12_test::example(c.agent_file));
    for (const char* section : {"skills", "skill_selectors", "skills_coordinated"}) {
      if (!json.contains(section)) continue;
      for (Value& node : json[section].items()) {
        if (node.contains("controller")) continue;
        node["skill_config"] = Value::dict(
            {{"resources", Value::dict({{"workers", 1}})},
             {"learning", Value::dict({{"train_batch_size", 64}, {"training_cycles", 1}})},
             {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
      }
    }
    const std::string name = fs::path(c.agent_file).stem().string();
    const std::string agent = write(name + ".json", zorvan_core::json_dumps(json));
    const fs::path workdir = dir.path() / name;
    const RunResult r =
        run({"train", "--agent", agent, "--env", c.env, "--workdir", workdir.string(), "--eval-episodes", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Evaluation of '"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("no checkpoint written"), std::string::npos) << r.output;
    // Coordinated progress lines report each policy's extremes.
    EXPECT_EQ(r.output.find("Max: None"), std::string::npos) << r.output;
    for (const auto& skill : c.trained) {
      SCOPED_TRACE(skill);
      EXPECT_TRUE(fs::exists(workdir / "checkpoints" / skill / "checkpoint.json")) << r.output;
    }
  }
}

TEST_F(CliTest, TrainsOnAnExternalGrpcSimulator) {
  int port = 0;
  auto sim = zorvan_test::start_on_free_port(
      "sim", dir, port,
      [](int p) {
        return std::vector<std::string>{zorvan_test::zorvan_binary(), "sim", "--env", "balance", "--listen",
                                        "127.0.0.1:" + std::to_string(p)};
      },
      std::chrono::seconds(30));
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const RunResult r = run({"train", "--agent", tiny_balance(1), "--sim-address", address, "--workdir",
                           (dir.path() / "grpc").string(), "--eval-episodes", "1"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(dir.path() / "grpc" / "checkpoints" / "balance" / "balance.onnx"));
  sim->stop();
}

TEST_F(CliTest, AnInterruptClosesTheRunAndExits130) {
  const std::string agent = tiny_balance(1000);
  zorvan_test::ChildOptions options;
  const fs::path log = dir.path() / "interrupted.log";
  options.log_file = log;
  zorvan_test::ChildProcess child({zorvan_test::zorvan_binary(), "train", "--agent", agent, "--workdir",
                                   (dir.path() / "work").string()},
                                  options);
  ASSERT_TRUE(zorvan_test::eventually([&] { return read_text(log).find("Training (2/1000)") != std::string::npos; },
                                      std::chrono::seconds(120)))
      << read_text(log);
  child.signal(SIGINT);
  const auto code = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value()) << "the run did not end";
  EXPECT_EQ(*code, 130);
  const std::string text = read_text(log);
  EXPECT_NE(text.find("Interrupt caught, cleaning up..."), std::string::npos);
  EXPECT_NE(text.find("Closing the trainer..."), std::string::npos);
  EXPECT_EQ(text.find("Training (1000/1000)"), std::string::npos);
}

}  // namespace
