// A V2 job of the job server outlives a crash of the server: `zorvan serve`
// killed with SIGKILL mid-job, started again on the same job root, and the
// job restarted; it continues from the newest checkpoint it wrote, counting
// on from the cycles that checkpoint holds, which is the count the server
// stored for it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_core/json.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using namespace std::chrono_literals;

// Runs the real server binary as a child process and talks to it over HTTP. Both starts within a
// test use the same job root, which is how the second server finds the work of the first.
class V2JobServer : public ::testing::Test {
 protected:
  // Called again after the kill, this replaces the child process and may settle on another port.
  // The other helpers read the port member at every request, so they follow along.
  void start_server() {
    server = zorvan_test::start_on_free_port("serve", dir, port, [&](int p) {
      return std::vector<std::string>{zorvan_test::zorvan_binary(), "serve", "--listen",
                                      "127.0.0.1:" + std::to_string(p), "--job-root", job_root.string()};
    }, 20s);
  }
  // Throws only if there is no reply or its body is not JSON. An HTTP error status is no
  // exception: it goes to the status pointer if one is given, and the body is parsed just the
  // same.
  Value call(const std::string& method, const std::string& path, const Value& body = Value(),
             int* status = nullptr) {
    // A new client for every request, so no connection to a killed server is ever reused.
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Result result = method == "GET" ? client.Get(path)
                                             : client.Post(path, zorvan_core::json_dumps(body), "application/json");
    if (!result) throw std::runtime_error("no reply to " + method + " " + path);
    if (status) *status = result->status;
    return zorvan_core::json_loads(result->body);
  }
  Value job(const std::string& id) { return call("GET", "/jobs/" + id); }
  int64_t cycles(const std::string& id) {
    const Value c = job(id).get("cycles_completed");
    // A count that is missing or null becomes -1, which fails the ">= 3" test of the waiting loop
    // instead of throwing.
    return c.is_int() ? c.as_int() : -1;
  }
  // The training cycle the skill's checkpoint of a job holds (-1: none yet).
  int64_t checkpoint_cycle(const std::string& id) {
    const fs::path progress = job_root / id / "checkpoints" / "balance" / "v2_progress.json";
    if (!fs::exists(progress)) return -1;
    return zorvan_core::json_loads(zorvan_test::read_text(progress)).get("cycle").as_int();
  }

  // The order of the members matters. job_root is computed from dir, so dir comes first; server
  // comes last and is destroyed first, before the directory it works in.
  zorvan_test::TempDir dir{"v2-job"};
  fs::path job_root = dir.path() / "jobs";
  int port = 0;
  std::unique_ptr<zorvan_test::ChildProcess> server;
};

TEST_F(V2JobServer, AJobContinuesFromItsCheckpointAfterTheServerWasKilled) {
  // Has to equal "training_cycles" in the trainer description below.
  constexpr int64_t kTotal = 12;
  const Value agent = zorvan_core::json_loads(
      zorvan_test::read_text(fs::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json"));
  const Value trainer = zorvan_core::json_loads(R"({
      "training_cycles": 12,
      "target": {"type": "v2", "v2": {"sim_env": "balance", "num_sims": 2, "ppo_training_samples": 300,
                 "ppo_config": {"fcnet_hiddens": [16, 16], "num_sgd_iter": 2, "learning_rate": 0.001}}},
      "env": {"name": "balance", "init": {"seed": 5}}})");
  start_server();
  int status = 0;
  const Value started = call("POST", "/jobs", Value::dict({{"agent", agent}, {"trainer", trainer}}), &status);
  ASSERT_EQ(status, 202) << zorvan_core::json_dumps(started);
  const std::string first = started.get("job_id").as_string();
  // A failed job ends the wait too, so that a broken run does not sit out the full 240 seconds.
  ASSERT_TRUE(zorvan_test::eventually([&] { return cycles(first) >= 3 || job(first).get("status") == Value("failed"); },
                                      240s))
      << zorvan_test::read_text(dir.path() / "serve.log");
  ASSERT_LT(cycles(first), kTotal) << "the job ended before the crash";

  // SIGKILL cannot be caught, so the server gets no chance to save anything on its way out. What
  // is on disk was written while the job ran.
  server->signal(SIGKILL);
  // The process must be gone before the checkpoint is read, or a further cycle could still change
  // it.
  ASSERT_TRUE(server->wait(30s).has_value());
  // May be more than 3, since training went on between the last poll and the kill.
  const int64_t held = checkpoint_cycle(first);
  ASSERT_GE(held, 3) << "the checkpoint of every cycle counted is on disk";

  start_server();
  const Value lost = job(first);
  EXPECT_EQ(lost.get("status"), Value("failed")) << zorvan_core::json_dumps(lost);
  const int64_t counted = lost.get("cycles_completed").as_int();
  EXPECT_EQ(counted, held) << "the stored count is the cycle the checkpoint holds";

  const Value restarted = call("POST", "/jobs/" + first + "/restart", Value::dict(), &status);
  ASSERT_EQ(status, 202) << zorvan_core::json_dumps(restarted);
  const std::string second = restarted.get("job_id").as_string();
  ASSERT_TRUE(zorvan_test::eventually(
      [&] {
        // Both end states stop the wait; the assertion after it tells them apart and prints the
        // server's log.
        const Value s = job(second).get("status");
        return s == Value("completed") || s == Value("failed");
      },
      300s));
  const Value done = job(second);
  const std::string log = zorvan_test::read_text(dir.path() / "serve.log");
  ASSERT_EQ(done.get("status"), Value("completed")) << zorvan_core::json_dumps(done) << log;
  // The restarted job reports the whole total, the cycles taken over from the checkpoint included.
  EXPECT_EQ(done.get("cycles_completed"), Value(kTotal));
  // The expected path lies in the second job's directory, not the first's: the restarted job
  // continues from a checkpoint under its own name.
  EXPECT_NE(log.find("Continuing skill 'balance' from its checkpoint at " +
                     (job_root / second / "checkpoints" / "balance").string() + " (training cycle " +
                     std::to_string(held) + ")"),
            std::string::npos)
      << log;
  // It trained the cycles that were left, numbered on from the checkpoint.
  EXPECT_EQ(checkpoint_cycle(second), held + (kTotal - counted));
}

}  // namespace
