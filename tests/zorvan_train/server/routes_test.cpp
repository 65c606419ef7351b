// The job server as a client meets it: `zorvan serve` in a child process on a
// free loopback port, driven with a real HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_train/trainer/training_agents.h"
#include "zorvan_core/json.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::eventually;

struct HttpReply {
  int status = 0;
  Value body;
};

// One `zorvan serve` process on 127.0.0.1; restartable on the same job root.
class ServeProcess {
 public:
  ServeProcess(fs::path job_root, std::vector<std::string> extra = {})
      : job_root_(std::move(job_root)), extra_(std::move(extra)) {
    start();
  }

  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = zorvan_test::free_port();
      std::vector<std::string> argv = {zorvan_test::zorvan_binary(), "serve", "--listen",
                                       "127.0.0.1:" + std::to_string(port_), "--job-root", job_root_.string()};
      argv.insert(argv.end(), extra_.begin(), extra_.end());
      zorvan_test::ChildOptions options;
      options.log_file = job_root_.parent_path() / "serve.log";
      options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}, {"ZORVAN_SIM_DEADLINE_S", "5"}};
      process_ = std::make_unique<zorvan_test::ChildProcess>(argv, options);
      if (zorvan_test::wait_for_port(port_, std::chrono::seconds(20))) return;
      process_->stop();
    }
    throw std::runtime_error("zorvan serve did not come up");
  }
  // SIGINT (as Ctrl-C) and the exit status.
  int interrupt(std::chrono::seconds within = std::chrono::seconds(120)) {
    process_->signal(SIGINT);
    const auto code = process_->wait(within);
    return code ? *code : process_->stop();
  }
  pid_t pid() const { return process_->pid(); }

  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result result = method == "GET" ? client.Get(path, headers)
                                             : client.Post(path, headers, body, "application/json");
    if (!result) throw std::runtime_error("no reply to " + method + " " + path);
    HttpReply reply{result->status, Value()};
    try {
      reply.body = zorvan_core::json_loads(result->body);
    } catch (const std::exception&) {
      reply.body = Value(result->body);
    }
    return reply;
  }
  HttpReply post(const std::string& path, const Value& body, const std::string& token = "") {
    return call("POST", path, zorvan_core::json_dumps(body), token);
  }
  Value job(const std::string& id) { return call("GET", "/jobs/" + id).body; }
  std::string status(const std::string& id) {
    const Value job = this->job(id);
    return job.get("status").is_string() ? job.get("status").as_string() : "";
  }

 private:
  fs::path job_root_;
  std::vector<std::string> extra_;
  int port_ = 0;
  std::unique_ptr<zorvan_test::ChildProcess> process_;
};

const Value kInprocBalance = zorvan_core::json_loads(
    R"({"target": {"protocol": "inproc", "address": "inproc://balance"}})");

// The balance agent in the full form with a tiny batch and network.
Value tiny_balance_agent() {
  Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
  json["skills"].items()[0]["skill_config"] =
      Value::dict({{"resources", Value::dict({{"workers", 1}})},
                   {"learning", Value::dict({{"train_batch_size", 100}})},
                   {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  return json;
}

Value start_body(const Value& agent, int64_t cycles, Value trainer = kInprocBalance) {
  trainer["training_cycles"] = cycles;
  return Value::dict({{"agent", agent}, {"trainer", trainer}});
}

int64_t checkpoint_iteration(const fs::path& location) {
  return h12_test::read_json(location / "checkpoint.json").get("iteration").as_int();
}

class JobServerTest : public ::testing::Test {
 protected:
  zorvan_test::TempDir dir{"serve"};
  fs::path job_root = dir.path() / "jobs";
};

TEST_F(JobServerTest, ShortFormJobRunsToCompletionAndLeavesItsFilesUnderTheJobRoot) {
  ServeProcess server(job_root);
  EXPECT_EQ(server.call("GET", "/jobs").body, Value(zorvan_core::List{}));
  const Value agent = zorvan_core::json_loads(R"({
      "sensors": [{"name": "x", "index": "x"}, {"name": "x_dot", "index": "x_dot"},
                  {"name": "theta", "index": "theta"}, {"name": "theta_dot", "index": "theta_dot"}],
      "skills": [{"name": "balance", "teacher": "cartpole.BalanceTeacher"}]})");
  const HttpReply started = server.post("/jobs", start_body(agent, 3));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  EXPECT_EQ(started.body.get("status"), Value("starting"));
  const std::string id = started.body.get("job_id").as_string();
  EXPECT_EQ(id.size(), 36u);

  bool seen_running = false;
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = server.status(id);
        seen_running = seen_running || s == "running";
        return s == "completed" || s == "failed";
      },
      std::chrono::seconds(240)));
  const Value job = server.job(id);
  ASSERT_EQ(job.get("status"), Value("completed")) << zorvan_core::json_dumps(job);
  EXPECT_TRUE(seen_running);
  EXPECT_EQ(job.get("cycles_completed"), Value(3));
  EXPECT_EQ(job.get("cycles_total"), Value(3));
  EXPECT_TRUE(job.get("error").is_null());
  EXPECT_FALSE(job.contains("created_at"));
  const fs::path location = job_root / id / "checkpoints" / "balance";
  EXPECT_TRUE(fs::exists(location / "checkpoint.json"));
  EXPECT_TRUE(fs::exists(location / "balance.onnx"));

  const Value listed = server.call("GET", "/jobs").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).get("job_id"), Value(id));
  EXPECT_TRUE(listed.at(0).get("created_at").is_string());
}

TEST_F(JobServerTest, StoppedJobRestartsFromItsCheckpointAndARestartedServerListsBothJobs) {
  auto server = std::make_unique<ServeProcess>(job_root);
  const HttpReply started = server->post("/jobs", start_body(tiny_balance_agent(), 50));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string first = started.body.get("job_id").as_string();
  ASSERT_TRUE(eventually([&] { return server->job(first).get("cycles_completed").as_int() >= 1; },
                         std::chrono::seconds(120)));

  const HttpReply stopping = server->call("POST", "/jobs/" + first + "/stop");
  EXPECT_EQ(stopping.status, 202);
  EXPECT_EQ(stopping.body, Value::dict({{"job_id", first}, {"status", "stopping"}}));
  const HttpReply again = server->call("POST", "/jobs/" + first + "/stop");
  if (again.status == 409) {  // unless the job stopped in between
    EXPECT_EQ(again.body.get("error").as_string().rfind("Job is not running (status=", 0), 0u);
  }
  ASSERT_TRUE(eventually([&] { return server->status(first) == "stopped"; }, std::chrono::seconds(120)));
  const int64_t done = server->job(first).get("cycles_completed").as_int();
  EXPECT_LT(done, 50);
  const int64_t stopped_iteration = checkpoint_iteration(job_root / first / "checkpoints" / "balance");
  EXPECT_GE(stopped_iteration, done);

  const HttpReply restarted =
      server->post("/jobs/" + first + "/restart", Value::dict({{"train_cycles", done + 2}}));
  ASSERT_EQ(restarted.status, 202) << zorvan_core::json_dumps(restarted.body);
  EXPECT_EQ(restarted.body.get("status"), Value("starting"));
  const std::string second = restarted.body.get("job_id").as_string();
  ASSERT_NE(second, first);
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = server->status(second);
        return s == "completed" || s == "failed";
      },
      std::chrono::seconds(120)));
  const Value job = server->job(second);
  ASSERT_EQ(job.get("status"), Value("completed")) << zorvan_core::json_dumps(job);
  EXPECT_EQ(job.get("cycles_completed"), Value(done + 2));
  EXPECT_EQ(job.get("cycles_total"), Value(done + 2));
  const fs::path continued = job_root / second / "checkpoints" / "balance";
  EXPECT_EQ(checkpoint_iteration(continued), stopped_iteration + 2) << "training went on from the checkpoint";
  EXPECT_EQ(checkpoint_iteration(job_root / first / "checkpoints" / "balance"), stopped_iteration)
      << "the first job's files are its own";

  // Nothing remains to train.
  const HttpReply none = server->call("POST", "/jobs/" + second + "/restart");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body.get("error"),
            Value("No cycles remaining (completed " + std::to_string(done + 2) + "/" + std::to_string(done + 2) + ")"));

  EXPECT_EQ(server->interrupt(), 0);
  server = std::make_unique<ServeProcess>(job_root);
  const Value listed = server->call("GET", "/jobs").body;
  ASSERT_EQ(listed.size(), 2u) << zorvan_core::json_dumps(listed);
  EXPECT_EQ(listed.at(0).get("job_id"), Value(first));
  EXPECT_EQ(listed.at(0).get("status"), Value("stopped"));
  EXPECT_EQ(listed.at(1).get("job_id"), Value(second));
  EXPECT_EQ(listed.at(1).get("status"), Value("completed"));
}

// Cycle counts are per skill: every learned node of the selector agent
// trains the job's cycles, and the job's count reaches its total when the
// last of them has.
TEST_F(JobServerTest, AJobOfSeveralSkillsCountsCyclesPerSkill) {
  ServeProcess server(job_root);
  Value agent = h12_test::read_json(h12_test::example("selector/selector_agent.json"));
  const Value tiny = Value::dict({{"resources", Value::dict({{"workers", 1}})},
                                  {"learning", Value::dict({{"train_batch_size", 100}})},
                                  {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  for (const char* section : {"skills", "skill_selectors"})
    for (auto& node : agent[section].items()) node["skill_config"] = tiny;
  const HttpReply started = server.post("/jobs", start_body(agent, 2));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string id = started.body.get("job_id").as_string();
  std::vector<int64_t> seen;
  ASSERT_TRUE(eventually(
      [&] {
        const Value job = server.job(id);
        const int64_t n = job.get("cycles_completed").as_int();
        if (seen.empty() || seen.back() != n) seen.push_back(n);
        return !job.get("status").is_string() || (job.get("status") != Value("starting") &&
                                                  job.get("status") != Value("running"));
      },
      std::chrono::seconds(240)));
  const Value job = server.job(id);
  ASSERT_EQ(job.get("status"), Value("completed")) << zorvan_core::json_dumps(job);
  EXPECT_EQ(job.get("cycles_completed"), Value(2));
  EXPECT_EQ(job.get("cycles_total"), Value(2));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress never goes back";
  for (const char* skill : {"drift_left", "drift_right", "center"})
    EXPECT_TRUE(fs::exists(job_root / id / "checkpoints" / skill / "checkpoint.json")) << skill;
}

TEST_F(JobServerTest, RefusesBadRequestsInTheErrorForm) {
  const std::string token = "s3cret-token";
  const fs::path token_file = dir.path() / "token";
  std::ofstream(token_file) << token << "\n";
  ServeProcess server(job_root, {"--token-file", token_file.string()});
  const Value agent = tiny_balance_agent();

  // A job keeps the server busy while the first cases run.
  const HttpReply busy = server.post("/jobs", start_body(agent, 50), token);
  ASSERT_EQ(busy.status, 202) << zorvan_core::json_dumps(busy.body);
  const std::string active = busy.body.get("job_id").as_string();

  Value outside = agent;
  outside["skills"].items()[0]["checkpoint_uri"] = (dir.path() / "elsewhere").string();
  Value launch = kInprocBalance;
  launch["network"] = Value::dict({{"launch", Value::list({"/bin/sh", "-c", "echo hi"})}});
  Value workdir = kInprocBalance;
  workdir["active_working_directory"] = "../../escape";
  const std::string huge(2 * 1024 * 1024, ' ');

  struct Case {
    const char* what;
    std::string method, path, body;
    bool with_token;
    bool idle;  // run after the busy job has stopped
    int status;
    std::string error;  // prefix of "error"
    const char* id_key;
  } cases[] = {
      {"invalid JSON while busy", "POST", "/jobs", "{not json", true, false, 400, "Invalid JSON body", nullptr},
      {"JSON that is not an object", "POST", "/jobs", "[1, 2]", true, false, 400,
       "Request body must be a JSON object", nullptr},
      {"a second job while busy", "POST", "/jobs", "{}", true, false, 409, "A job is already running",
       "active_job_id"},
      {"no token", "GET", "/jobs", "", false, false, 401, "Unauthorized", nullptr},
      {"wrong token", "GET", "/jobs", "", false, false, 401, "Unauthorized", nullptr},
      {"body over 1 MiB", "POST", "/jobs", huge, true, false, 413, "Request body too large", nullptr},
      {"unknown job", "GET", "/jobs/no-such-job", "", true, false, 404, "Job not found", "job_id"},
      {"stop of an unknown job", "POST", "/jobs/no-such-job/stop", "", true, false, 404, "Job not found", "job_id"},
      {"restart of an unknown job while busy", "POST", "/jobs/no-such-job/restart", "", true, false, 404,
       "Job not found", "job_id"},
      {"missing agent", "POST", "/jobs", "{}", true, true, 400, "Missing 'agent' in request body", nullptr},
      {"unknown teacher", "POST", "/jobs",
       zorvan_core::json_dumps(
           Value::dict({{"agent", zorvan_core::json_loads(R"({"skills": [{"name": "s", "teacher": "os.system"}]})")}})),
       true, true, 400, "Failed to parse agent: ", nullptr},
      {"bad trainer key", "POST", "/jobs",
       zorvan_core::json_dumps(Value::dict({{"agent", agent}, {"trainer", Value::dict({{"targett", 1}})}})), true,
       true, 500, "Failed to create trainer: ", nullptr},
      {"fractional cycle count", "POST", "/jobs",
       R"({"agent": {}, "trainer": {"training_cycles": 2.5}})", true, true, 400, "'training_cycles' must be",
       nullptr},
      {"no cycles to train", "POST", "/jobs", R"({"agent": {}, "trainer": {"training_cycles": 0}})", true, true,
       400, "'training_cycles' must be", nullptr},
      {"negative cycle count", "POST", "/jobs", R"({"agent": {}, "trainer": {"training_cycles": -1}})", true, true,
       400, "'training_cycles' must be", nullptr},
      {"network.launch", "POST", "/jobs", zorvan_core::json_dumps(start_body(agent, 1, launch)), true, true, 400,
       "'network.launch' is not allowed", nullptr},
      {"working directory outside the job's folder", "POST", "/jobs",
       zorvan_core::json_dumps(start_body(agent, 1, workdir)), true, true, 400, "'active_working_directory' must",
       nullptr},
      {"checkpoint location outside the job root", "POST", "/jobs",
       zorvan_core::json_dumps(start_body(outside, 1)), true, true, 400, "the checkpoint location", nullptr},
      {"restart body that is not an object", "POST", "/jobs/" + active + "/restart", "[1]", true, true, 400,
       "Request body must be a JSON object", "job_id"},
      {"restart with a negative cycle count", "POST", "/jobs/" + active + "/restart", R"({"train_cycles": -3})",
       true, true, 400, "'train_cycles' must be", "job_id"},
  };
  bool stopped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.idle && !stopped) {
      ASSERT_EQ(server.call("POST", "/jobs/" + active + "/stop", "", token).status, 202);
      ASSERT_TRUE(eventually(
          [&] { return server.call("GET", "/jobs/" + active, "", token).body.get("status") == Value("stopped"); },
          std::chrono::seconds(120)));
      stopped = true;
    }
    const std::string used = c.with_token ? token : (std::string(c.what) == "wrong token" ? "not-it" : "");
    const HttpReply reply = server.call(c.method, c.path, c.body, used);
    EXPECT_EQ(reply.status, c.status) << zorvan_core::json_dumps(reply.body);
    ASSERT_TRUE(reply.body.is_dict()) << zorvan_core::json_dumps(reply.body);
    const Value error = reply.body.get("error");
    ASSERT_TRUE(error.is_string());
    EXPECT_EQ(error.as_string().rfind(c.error, 0), 0u) << error.as_string();
    if (c.id_key) { EXPECT_TRUE(reply.body.get(c.id_key).is_string()) << c.id_key; }
    if (c.status == 409) { EXPECT_EQ(reply.body.get("active_job_id"), Value(active)); }
  }
  // None of the refused requests left a record.
  const Value listed = server.call("GET", "/jobs", "", token).body;
  EXPECT_EQ(listed.size(), 1u) << zorvan_core::json_dumps(listed);
}

// Children of `parent` (by /proc).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

TEST_F(JobServerTest, InterruptEndsTheActiveJobStoppedAndLeavesNoSimulatorRunning) {
  const std::string binary = zorvan_test::zorvan_binary();
  auto server = std::make_unique<ServeProcess>(job_root, std::vector<std::string>{"--allow-launch", binary});
  Value trainer = zorvan_core::json_loads(R"({"target": {"protocol": "grpc"}})");
  trainer["network"] = Value::dict(
      {{"launch", Value::list({binary, "sim", "--env", "balance", "--listen", "{address}", "--exit-with-parent"})}});
  const HttpReply started = server->post("/jobs", start_body(tiny_balance_agent(), 500, trainer));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string id = started.body.get("job_id").as_string();
  ASSERT_TRUE(eventually([&] { return server->job(id).get("cycles_completed").as_int() >= 1; },
                         std::chrono::seconds(120)))
      << zorvan_core::json_dumps(server->job(id));
  const std::vector<pid_t> simulators = children_of(server->pid());
  ASSERT_FALSE(simulators.empty()) << "the job's simulators run as children of the server";

  EXPECT_EQ(server->interrupt(), 0);
  for (const pid_t pid : simulators)
    EXPECT_TRUE(eventually([&] { return zorvan_test::process_gone(pid); }, std::chrono::seconds(10))) << pid;

  server = std::make_unique<ServeProcess>(job_root);
  const Value job = server->job(id);
  EXPECT_EQ(job.get("status"), Value("stopped")) << zorvan_core::json_dumps(job);
}

}  // namespace
