// The job server as a client meets it: `zorvan serve` in a child process on a
// free loopback port, driven with a real HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/test_helpers.h"
#include "support/test_support.h"
#include "zorvan_train/trainer/training_agents.h"
#include "zorvan_core/json.h"
#include "zorvan_core/skill.h"
#include "zorvan_train/server/routes.h"

namespace {

namespace fs = std::filesystem;
using zorvan_core::Value;
using zorvan_test::eventually;

// What a test sees of one HTTP answer. A status of 0 means no complete reply was parsed, which
// post_without_body() turns into an exception. Only call() fills in the two header fields; a reply
// from post_without_body() leaves them empty.
struct HttpReply {
  int status = 0;
  Value body;
  std::string allow;     // the "Allow" header
  std::string location;  // the "Location" header
};

// One `zorvan serve` process on 127.0.0.1; restartable on the same job root.
class ServeProcess {
 public:
  // Starts the server right away, so a constructed object has a port that accepts connections;
  // otherwise the constructor throws. The job root outlives the object, which lets a test build a
  // second ServeProcess on the same folder and look at what the first one stored.
  ServeProcess(fs::path job_root, std::vector<std::string> extra = {},
               std::vector<std::pair<std::string, std::string>> env = {})
      : job_root_(std::move(job_root)), extra_(std::move(extra)), env_(std::move(env)) {
    start();
  }

  // Brings the server up on a fresh port. The port is picked before the child binds it, so another
  // process can take it in between; the loop then stops the child and tries again with a new port.
  // With five attempts of up to 20 seconds each, a server that cannot start fails the test after
  // about 100 seconds.
  void start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = zorvan_test::free_port();
      std::vector<std::string> argv = {zorvan_test::zorvan_binary(), "serve", "--listen",
                                       "127.0.0.1:" + std::to_string(port_), "--job-root", job_root_.string()};
      argv.insert(argv.end(), extra_.begin(), extra_.end());
      zorvan_test::ChildOptions options;
      // The log lies beside the job root, not in it, so a test that lists the job root's entries
      // does not meet it. The test of the killed server reads its lines from here.
      options.log_file = job_root_.parent_path() / "serve.log";
      options.env = {{"ZORVAN_HISTORIAN_MONIKER", "none"}, {"ZORVAN_SIM_DEADLINE_S", "5"}};
      // The test's own variables go in after the two common ones, so each server gets both sets.
      options.env.insert(options.env.end(), env_.begin(), env_.end());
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
    // A server that does not exit in time is stopped by force, and that result is returned
    // instead, so a hang ends the wait and the child does not outlive the call.
    return code ? *code : process_->stop();
  }
  pid_t pid() const { return process_->pid(); }
  // SIGKILL, as a crash: nothing of the server runs on.
  void kill() {
    process_->signal(SIGKILL);
    // Waiting for the exit matters: a second server may start on the same job root only once this
    // one is gone, or both would work on the same records and checkpoints.
    process_->wait(std::chrono::seconds(30));
  }
  int port() const { return port_; }

  // A POST with no body and neither Content-Length nor Transfer-Encoding
  // (as `curl -X POST URL` sends it), over a plain socket.
  HttpReply post_without_body(const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The receive timeout keeps a server that never answers from hanging the test: recv() then
    // returns -1, the loop ends and the status of 0 raises the exception below.
    timeval timeout{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
    // Written by hand because an HTTP client library would normally add a Content-Length of 0 to
    // an empty POST, and the missing header is the very thing under test.
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      throw std::runtime_error("send");
    }
    std::string response;
    char buffer[4096];
    HttpReply reply;
    // The connection may stay open after the answer, so the loop cannot wait for the close; it
    // reads until the head and Content-Length bytes of body are there. A Content-Length text found
    // beyond the head belongs to the body and does not count.
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      response.append(buffer, static_cast<size_t>(n));
      const auto head_end = response.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const auto length_at = response.find("Content-Length: ");
      if (length_at == std::string::npos || length_at > head_end) continue;
      // The 16 skips "Content-Length: " itself, and stoul() stops at the carriage return after the
      // digits.
      const size_t length = std::stoul(response.substr(length_at + 16));
      // The 4 is the blank line's "\r\n\r\n". With a head that ends at offset 100 and a length of
      // 20, the reply is complete at 124 bytes.
      if (response.size() >= head_end + 4 + length) {
        // In "HTTP/1.1 404 Not Found" the first nine characters are the version and a space, so
        // the three from offset 9 are the status code.
        reply.status = std::stoi(response.substr(9, 3));
        reply.body = zorvan_core::json_loads(response.substr(head_end + 4, length));
        break;
      }
    }
    ::close(fd);
    if (reply.status == 0) throw std::runtime_error("no reply to POST " + path + ": " + response);
    return reply;
  }

  // Sends one request over a new client, so no connection is carried from one call to the next. An
  // empty token sends no Authorization header. A method other than GET and DELETE goes out as a
  // POST, and the body is sent for a POST alone. A missing reply throws, while an error status is
  // returned for the test to judge.
  HttpReply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& token = "") {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result result = method == "GET"      ? client.Get(path, headers)
                             : method == "DELETE" ? client.Delete(path, headers)
                                                  : client.Post(path, headers, body, "application/json");
    if (!result) throw std::runtime_error("no reply to " + method + " " + path);
    HttpReply reply{result->status, Value(), result->get_header_value("Allow"),
                    result->get_header_value("Location")};
    try {
      reply.body = zorvan_core::json_loads(result->body);
    } catch (const std::exception&) {
      // A reply that is not JSON is kept as a plain string, so a test's is_dict() check fails with
      // the text shown instead of an exception hiding it.
      reply.body = Value(result->body);
    }
    return reply;
  }
  HttpReply post(const std::string& path, const Value& body, const std::string& token = "") {
    return call("POST", path, zorvan_core::json_dumps(body), token);
  }
  // Returns the body whatever the status was, so an unknown id yields the error object. It sends
  // no token; the test that starts its server with a token file therefore uses call() directly.
  Value job(const std::string& id) { return call("GET", "/jobs/" + id).body; }
  // An answer without a status text, such as the error object for an unknown id, gives "". A poll
  // that waits for a named status keeps waiting on it, but a poll that waits for a status to go
  // away takes it as the end.
  std::string status(const std::string& id) {
    const Value job = this->job(id);
    return job.get("status").is_string() ? job.get("status").as_string() : "";
  }

 private:
  fs::path job_root_;
  std::vector<std::string> extra_;
  std::vector<std::pair<std::string, std::string>> env_;
  int port_ = 0;
  std::unique_ptr<zorvan_test::ChildProcess> process_;
};

// The default trainer of start_body() and the base of the variants below. It names no cycle count,
// because start_body() sets that for each request.
const Value kInprocBalance = zorvan_core::json_loads(
    R"({"target": {"protocol": "inproc", "address": "inproc://balance"}})");

// The balance agent in the full form with a tiny batch and network.
Value tiny_balance_agent() {
  // Replaces the first skill's whole skill_config instead of merging into it, so nothing of the
  // example's own settings remains. One worker, batches of 100 and a single layer of 8 units keep
  // a cycle short, which lets the tests ask for many cycles and still finish or stop in time.
  Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
  json["skills"].items()[0]["skill_config"] =
      Value::dict({{"resources", Value::dict({{"workers", 1}})},
                   {"learning", Value::dict({{"train_batch_size", 100}})},
                   {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
  return json;
}

// Builds the body of POST /jobs. The cycle count is written last, so it wins over a
// training_cycles already in the trainer given.
Value start_body(const Value& agent, int64_t cycles, Value trainer = kInprocBalance) {
  trainer["training_cycles"] = cycles;
  return Value::dict({{"agent", agent}, {"trainer", trainer}});
}

// Reads the count from the file on disk, not from the server, so a test can compare the two.
// Before the first checkpoint there is no file to read; a caller that polls for it has to catch
// the exception.
int64_t checkpoint_iteration(const fs::path& location) {
  return h12_test::read_json(location / "checkpoint.json").get("iteration").as_int();
}

// The short form reads a skill's name and teacher and nothing else: the
// keys of a full agent's skill are not its own and are left alone.
TEST(ShortAgentForm, ReadsOnlyTheNameAndTeacherOfASkill) {
  // Calls the parser directly, without a server. The text given as train_batch_size sits where a
  // number belongs, and the checkpoint location and action space differ from the defaults, so
  // reading any of them would show in the checks below or make the call fail.
  const auto agent = zorvan_train::server::_build_agent_from_simple(zorvan_core::json_loads(R"({
      "sensors": [{"name": "x", "index": "x"}],
      "skills": [{"name": "balance", "teacher": "cartpole.BalanceTeacher", "checkpoint_uri": "/elsewhere",
                  "action_space": {"type": "Discrete", "n": 2},
                  "skill_config": {"learning": {"train_batch_size": "not read"}}}]})"));
  // The node is looked up by name, and the ASSERT stops the test before a missing one is
  // dereferenced.
  const auto skill = agent->find_node("balance");
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->get_checkpoint_uri(), zorvan_core::DEFAULT_CHECKPOINT_URI);
  EXPECT_FALSE(skill->has_custom_action_space());
}

// Gives each test an empty temporary folder with the job root as a subfolder, so tokens, logs and
// folders outside the root can lie beside it. dir has to be declared before job_root, whose
// initializer uses it. A server held in a test body is destroyed before these members, hence
// before the folder goes.
class JobServerTest : public ::testing::Test {
 protected:
  zorvan_test::TempDir dir{"serve"};
  fs::path job_root = dir.path() / "jobs";
};

// Follows one job from the request to its files. The short form does not read a skill_config, so
// this job cannot be shrunk like the tiny agent's, which is why it gets a longer limit.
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
  EXPECT_EQ(started.location, "/jobs/" + id);

  // The flag is set by any poll that meets "running" and then stays set, since the last poll sees
  // only the final status. The poll also ends on "failed", so a broken job is reported at once
  // with its JSON and not after four minutes.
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
  // The creation time is part of the job list alone: the detail must lack it here, and the list
  // entry must have it further down.
  EXPECT_FALSE(job.contains("created_at"));
  // Each skill's checkpoint has its own folder, named after the skill, below the job's id.
  const fs::path location = job_root / id / "checkpoints" / "balance";
  EXPECT_TRUE(fs::exists(location / "checkpoint.json"));
  EXPECT_TRUE(fs::exists(location / "balance.onnx"));

  const Value listed = server.call("GET", "/jobs").body;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.at(0).get("job_id"), Value(id));
  EXPECT_TRUE(listed.at(0).get("created_at").is_string());
}

// Goes through stop, restart, refused restarts and a new server on the same root. Fifty cycles
// leave room for the stop to land midway, and the wait for the first completed cycle makes sure
// there is progress to go on from.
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
  // Read only after the status is "stopped", when the count no longer moves. Everything after it
  // is reckoned from this number, since how far the job came differs from run to run.
  const int64_t done = server->job(first).get("cycles_completed").as_int();
  EXPECT_LT(done, 50);
  const int64_t stopped_iteration = checkpoint_iteration(job_root / first / "checkpoints" / "balance");
  EXPECT_EQ(stopped_iteration, done) << "the stopped job counts what its checkpoint holds";

  // train_cycles is the new total, not a number to add. With 4 cycles done the request says 6, so
  // 2 remain, and the new job must end at 6 of 6 with a checkpoint iteration of 6.
  const HttpReply restarted =
      server->post("/jobs/" + first + "/restart", Value::dict({{"train_cycles", done + 2}}));
  ASSERT_EQ(restarted.status, 202) << zorvan_core::json_dumps(restarted.body);
  EXPECT_EQ(restarted.body.get("status"), Value("starting"));
  const std::string second = restarted.body.get("job_id").as_string();
  // A restart makes a new job with its own id and folder. The old job keeps its record and its
  // checkpoint, which is checked once the new one has trained.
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

  // Nothing remains to train: no body, one that is not JSON, other keys, or
  // a "train_cycles" of null, 0 or false keep the job's total; a lower or
  // negative one is the total the message names.
  const std::string all = std::to_string(done + 2);
  // With 4 cycles done before the restart, the second job stands at 6 of 6, so each of these
  // bodies must be answered "No cycles remaining (completed 6/6)".
  for (const char* body : {"", "x", R"({"note": "x"})", R"({"train_cycles": null})", R"({"train_cycles": 0})",
                           R"({"train_cycles": false})"}) {
    SCOPED_TRACE(body);
    const HttpReply none = server->call("POST", "/jobs/" + second + "/restart", body);
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body.get("error"), Value("No cycles remaining (completed " + all + "/" + all + ")"));
  }
  // Here the given number takes the place of the total: the same job answers "completed 6/1" and
  // "completed 6/-5".
  for (const char* given : {"1", "-5"}) {
    SCOPED_TRACE(given);
    const HttpReply lower =
        server->call("POST", "/jobs/" + second + "/restart", std::string(R"({"train_cycles": )") + given + "}");
    EXPECT_EQ(lower.body.get("error"), Value("No cycles remaining (completed " + all + "/" + given + ")"));
  }

  // The old server has to exit first. The assignment below constructs the new ServeProcess before
  // it destroys the old one, so without this call two servers would run on one job root.
  EXPECT_EQ(server->interrupt(), 0);
  server = std::make_unique<ServeProcess>(job_root);
  const Value listed = server->call("GET", "/jobs").body;
  ASSERT_EQ(listed.size(), 2u) << zorvan_core::json_dumps(listed);
  // The list keeps the order in which the jobs were made, across the server's restart too.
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
  // Both sections are shrunk, since a selector is trained like a skill and would otherwise run
  // with the example's own sizes.
  for (const char* section : {"skills", "skill_selectors"})
    for (auto& node : agent[section].items()) node["skill_config"] = tiny;
  const HttpReply started = server.post("/jobs", start_body(agent, 2));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string id = started.body.get("job_id").as_string();
  // Holds the count each time a poll finds it changed, so 0, 1, 2 passes the sorted check and 0,
  // 1, 0 does not. A count that started anew with the next skill would show here.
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
  // The three nodes checked below train 2 cycles each, 6 in all, yet the job reports 2 of 2.
  EXPECT_EQ(job.get("cycles_completed"), Value(2));
  EXPECT_EQ(job.get("cycles_total"), Value(2));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress never goes back";
  for (const char* skill : {"drift_left", "drift_right", "center"})
    EXPECT_TRUE(fs::exists(job_root / id / "checkpoints" / skill / "checkpoint.json")) << skill;
}

// A table of refused requests, run against one server that requires a token. The first cases meet
// a running job; the first case marked idle stops it, and it is not started again, so the busy
// cases must stay ahead of the idle ones.
TEST_F(JobServerTest, RefusesBadRequestsInTheErrorForm) {
  const std::string token = "s3cret-token";
  const fs::path token_file = dir.path() / "token";
  // The temporary stream is closed at the end of this statement, so the token is on disk before
  // the server starts. The newline after it must not count as part of the token, or the first
  // request below would get 401.
  std::ofstream(token_file) << token << "\n";
  ServeProcess server(job_root, {"--token-file", token_file.string()});
  const Value agent = tiny_balance_agent();

  // A job keeps the server busy while the first cases run.
  const HttpReply busy = server.post("/jobs", start_body(agent, 50), token);
  ASSERT_EQ(busy.status, 202) << zorvan_core::json_dumps(busy.body);
  const std::string active = busy.body.get("job_id").as_string();

  // Three otherwise valid requests, each with one forbidden setting: a checkpoint folder outside
  // the job root, a command to launch, and a working directory that climbs out of the job's
  // folder.
  Value outside = agent;
  outside["skills"].items()[0]["checkpoint_uri"] = (dir.path() / "elsewhere").string();
  Value launch = kInprocBalance;
  launch["network"] = Value::dict({{"launch", Value::list({"/bin/sh", "-c", "echo hi"})}});
  Value workdir = kInprocBalance;
  workdir["active_working_directory"] = "../../escape";
  // Two MiB of spaces is over the limit and also no JSON, sent while a job runs. The expected 413
  // therefore shows that the size is judged before the content and before the busy check.
  const std::string huge(2 * 1024 * 1024, ' ');

  // One request and its expected refusal. The table also fixes which check comes first: while
  // busy, broken JSON is still 400, but "[1, 2]" gets 409, and only an idle server answers that it
  // is no object.
  struct Case {
    const char* what;
    std::string method, path, body;
    bool with_token;
    bool idle;  // run after the busy job has stopped
    int status;
    std::string error;  // prefix of "error"
    // A key that must hold a text in the reply, such as the id the request named; null where none
    // is expected.
    const char* id_key;
  } cases[] = {
      {"invalid JSON while busy", "POST", "/jobs", "{not json", true, false, 400, "Invalid JSON body", nullptr},
      {"JSON that is not an object while busy", "POST", "/jobs", "[1, 2]", true, false, 409,
       "A job is already running", "active_job_id"},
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
      {"JSON that is not an object", "POST", "/jobs", "[1, 2]", true, true, 400,
       "Request body must be a JSON object", nullptr},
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
      {"negative cycle count", "POST", "/jobs", R"({"agent": {}, "trainer": {"training_cycles": -1}})", true, true,
       400, "'training_cycles' must be", nullptr},
      {"network.launch", "POST", "/jobs", zorvan_core::json_dumps(start_body(agent, 1, launch)), true, true, 400,
       "'network.launch' is not allowed", nullptr},
      {"working directory outside the job's folder", "POST", "/jobs",
       zorvan_core::json_dumps(start_body(agent, 1, workdir)), true, true, 400, "'active_working_directory' must",
       nullptr},
      {"checkpoint location outside the job root", "POST", "/jobs",
       zorvan_core::json_dumps(start_body(outside, 1)), true, true, 400, "the checkpoint_uri of skill 'balance'",
       nullptr},
      {"restart body that is not an object", "POST", "/jobs/" + active + "/restart", "[1]", true, true, 400,
       "Request body must be a JSON object", "job_id"},
      {"restart with a negative cycle count", "POST", "/jobs/" + active + "/restart", R"({"train_cycles": -3})",
       true, true, 400, "No cycles remaining (completed ", "job_id"},
      {"restart with a fraction of a cycle", "POST", "/jobs/" + active + "/restart", R"({"train_cycles": 2.5})",
       true, true, 400, "'train_cycles' must be a whole number", "job_id"},
      {"restart with fewer cycles than completed", "POST", "/jobs/" + active + "/restart",
       R"({"train_cycles": 1})", true, true, 400, "No cycles remaining (completed ", "job_id"},
      {"restart with a cycle count that is no number", "POST", "/jobs/" + active + "/restart",
       R"({"train_cycles": "many"})", true, true, 400, "'train_cycles' must be a whole number", "job_id"},
      {"a cycle count that is no number", "POST", "/jobs", R"({"agent": {}, "trainer": {"training_cycles": "5"}})",
       true, true, 400, "'training_cycles' must be", nullptr},
      {"a trainer that is no object", "POST", "/jobs", R"({"agent": {}, "trainer": [1]})", true, true, 400,
       "'trainer' must be a JSON object", nullptr},
      {"a simulator port out of range", "POST", "/jobs",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
                                                        R"({"target": {"address": "127.0.0.1:88000"}})"))),
       true, true, 500, "Failed to create trainer: ", nullptr},
      {"a wrong method on the job list", "DELETE", "/jobs", "", true, true, 405, "Method DELETE is not allowed",
       nullptr},
      {"a wrong method on a job", "POST", "/jobs/" + active, "{}", true, true, 405, "Method POST is not allowed",
       nullptr},
      {"a wrong method on a stop", "GET", "/jobs/" + active + "/stop", "", true, true, 405,
       "Method GET is not allowed", nullptr},
  };
  bool stopped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Runs once, at the first idle case. Waiting for "stopped" is needed because a job that is
    // still stopping counts as active and would turn the expected answers into 409.
    if (c.idle && !stopped) {
      ASSERT_EQ(server.call("POST", "/jobs/" + active + "/stop", "", token).status, 202);
      ASSERT_TRUE(eventually(
          [&] { return server.call("GET", "/jobs/" + active, "", token).body.get("status") == Value("stopped"); },
          std::chrono::seconds(120)));
      stopped = true;
    }
    // The case is picked by its description: only "wrong token" sends a false one, and another
    // case without a token sends no header at all. Changing that text would quietly make it a
    // second "no token" case.
    const std::string used = c.with_token ? token : (std::string(c.what) == "wrong token" ? "not-it" : "");
    const HttpReply reply = server.call(c.method, c.path, c.body, used);
    EXPECT_EQ(reply.status, c.status) << zorvan_core::json_dumps(reply.body);
    // A 405 must name the methods that are allowed in its Allow header.
    if (c.status == 405) { EXPECT_FALSE(reply.allow.empty()); }
    ASSERT_TRUE(reply.body.is_dict()) << zorvan_core::json_dumps(reply.body);
    const Value error = reply.body.get("error");
    ASSERT_TRUE(error.is_string());
    // rfind() with position 0 can match only at the start, so this compares a prefix and leaves
    // the variable rest of the message open.
    EXPECT_EQ(error.as_string().rfind(c.error, 0), 0u) << error.as_string();
    if (c.id_key) { EXPECT_TRUE(reply.body.get(c.id_key).is_string()) << c.id_key; }
    if (c.status == 409) { EXPECT_EQ(reply.body.get("active_job_id"), Value(active)); }
  }
  // None of the refused requests left a record.
  const Value listed = server.call("GET", "/jobs", "", token).body;
  // The one entry is the busy job itself; a refused start or restart that had still stored a job
  // would raise the number.
  EXPECT_EQ(listed.size(), 1u) << zorvan_core::json_dumps(listed);
}

// Every body case of the job API, in the order the server meets them: a
// busy phase (a job is active) and an idle one. Each case states its status
// and error, and for a request that makes a job, what that job does: its
// total, and how it ends when left to run (or it is stopped at once, which
// a job still "starting" accepts).
TEST_F(JobServerTest, EveryBodyCaseGetsItsStatusAndItsJob) {
  ServeProcess server(job_root);
  EXPECT_EQ(server.call("GET", "/jobs").body, Value(zorvan_core::List{})) << "no jobs: an empty list";

  // Cycles long enough that a stopping job stays "stopping" for a moment.
  Value slow = tiny_balance_agent();
  // Twenty times the batch of the tiny agent. The cases after the stop need the job to be still
  // "stopping", and the stop has to wait for work under way.
  slow["skills"].items()[0]["skill_config"]["learning"]["train_batch_size"] = 2000;
  Value busy_body = start_body(slow, 50);
  busy_body["name"] = "run-1";  // a member the start does not read
  const HttpReply busy = server.post("/jobs", busy_body);
  ASSERT_EQ(busy.status, 202) << zorvan_core::json_dumps(busy.body);
  const std::string busy_id = busy.body.get("job_id").as_string();
  // At least one finished cycle is needed later too: the idle case that restarts this job with a
  // total of 1 expects "No cycles remaining", which holds only if the count is 1 or more.
  ASSERT_TRUE(eventually([&] { return server.job(busy_id).get("cycles_completed").as_int() >= 1; },
                         std::chrono::seconds(120)));

  const std::string agent = zorvan_core::json_dumps(tiny_balance_agent());
  const std::string inproc = R"("target": {"protocol": "inproc", "address": "inproc://balance"})";
  // Joins raw JSON texts, not values, so a case can put null or an object with odd members in
  // either place.
  const auto with_agent = [&](const std::string& agent_json, const std::string& trainer) {
    return R"({"agent": )" + agent_json + R"(, "trainer": )" + trainer + "}";
  };
  // A short-form agent with members that are not read, among them a learning rate that is no
  // number and a checkpoint folder elsewhere. The job must still complete its 2 cycles in its own
  // folder.
  const std::string ignored_keys = R"({"name": "run-2", "agent": {"name": "a",
      "sensors": [{"name": "x", "index": "x", "scale": 2}, {"name": "x_dot", "index": "x_dot"},
                  {"name": "theta", "index": "theta"}, {"name": "theta_dot", "index": "theta_dot"}],
      "skills": [{"name": "balance", "teacher": "cartpole.BalanceTeacher", "note": "x",
                  "checkpoint_uri": "/elsewhere", "skill_config": {"learning": {"lr": "fast"}}}]},
      "trainer": {"training_cycles": 2, )" + inproc + "}}";

  // A total of -1 means that no new job is expected, which holds for the refusals and for the
  // accepted stop. With a total set, the request must be answered 202 and the job is followed to
  // its end.
  struct Case {
    const char* what;
    const char* method;
    std::string path;  // "{busy}" and "{done}" stand for those jobs' ids
    std::string body;
    int status;
    std::string error;  // prefix of "error"; "" for a new job
    // A new job (202): its total, and how it ends when left to run (null:
    // it is stopped at once).
    int64_t total = -1;
    const char* ends = nullptr;
    int64_t completed = -1;  // its count at the end (-1: not checked)
    bool or_failed = false;   // stopped at once, it may also end "failed"
  } busy_cases[] = {
      {"a start body that is not JSON, while busy", "POST", "/jobs", "{x", 400, "Invalid JSON body"},
      {"an empty object while busy", "POST", "/jobs", "{}", 409, "A job is already running"},
      {"a body that is no object while busy", "POST", "/jobs", "[1, 2]", 409, "A job is already running"},
      {"members the start does not read, while busy", "POST", "/jobs",
       with_agent(agent, R"({"training_cycles": 1})").insert(1, R"("note": "x", )"), 409, "A job is already running"},
      {"a restart while busy", "POST", "/jobs/{busy}/restart", "", 409, "A job is already running"},
      {"a restart body that is not JSON, while busy", "POST", "/jobs/{busy}/restart", "x", 409,
       "A job is already running"},
      {"a restart of 0 cycles while busy", "POST", "/jobs/{busy}/restart", R"({"train_cycles": 0})", 409,
       "A job is already running"},
      {"a restart of no job while busy", "POST", "/jobs/nope/restart", "", 404, "Job not found"},
      {"a stop with a body, which it does not read", "POST", "/jobs/{busy}/stop", R"({"reason": "x"})", 202, ""},
      {"a start while the job is stopping", "POST", "/jobs", with_agent(agent, "{}"), 409,
       "A job is already running"},
      {"a second stop", "POST", "/jobs/{busy}/stop", "", 409, "Job is not running (status="},
  };
  // The order matters. The cases that name {done} need the job which the ignored-keys case
  // completes, so they come after it, and the restarts of the busy job rely on its total of 50.
  Case idle_cases[] = {
      {"an empty object", "POST", "/jobs", "{}", 400, "Missing 'agent' in request body"},
      {"a null agent", "POST", "/jobs", R"({"agent": null})", 400, "Missing 'agent' in request body"},
      {"a null trainer", "POST", "/jobs", with_agent(agent, "null"), 500, "Failed to create trainer: "},
      {"a body that is no object", "POST", "/jobs", "[1]", 400, "Request body must be a JSON object"},
      {"a stop of a stopped job", "POST", "/jobs/{busy}/stop", "", 409, "Job is not running (status=stopped)"},
      {"a restart body that is not JSON is none", "POST", "/jobs/{busy}/restart", "x", 202, "", 50},
      {"a restart of 0 cycles keeps the total", "POST", "/jobs/{busy}/restart", R"({"train_cycles": 0})", 202, "",
       50},
      {"a restart of null cycles keeps the total", "POST", "/jobs/{busy}/restart", R"({"train_cycles": null})", 202,
       "", 50},
      {"a restart of false cycles keeps the total", "POST", "/jobs/{busy}/restart", R"({"train_cycles": false})",
       202, "", 50},
      {"a restart reads only train_cycles", "POST", "/jobs/{busy}/restart", R"({"train_cycles": 60, "note": "x"})",
       202, "", 60},
      {"a restart below the count", "POST", "/jobs/{busy}/restart", R"({"train_cycles": 1})", 400,
       "No cycles remaining (completed "},
      {"a restart body that is no object", "POST", "/jobs/{busy}/restart", "[1]", 400,
       "Request body must be a JSON object"},
      {"an empty agent goes to training, which has nothing to train", "POST", "/jobs",
       with_agent("{}", "{" + inproc + "}"), 202, "", 100, "failed"},
      // A count the start passes on as it is; the trainer refuses to train 0.
      {"no cycles to train", "POST", "/jobs", with_agent(agent, R"({"training_cycles": 0, )" + inproc + "}"), 202,
       "", 0, "failed", 0},
      {"no cycle count: 100", "POST", "/jobs", with_agent(agent, "{" + inproc + "}"), 202, "", 100},
      // An empty trainer configuration trains against a gRPC simulator at
      // 127.0.0.1:1337, which this test does not start: stopped, or failed
      // when the simulator is not there.
      {"no trainer: an empty one and 100 cycles", "POST", "/jobs", R"({"agent": )" + agent + "}", 202, "", 100,
       nullptr, -1, true},
      {"keys nothing reads, in the body and the short form", "POST", "/jobs", ignored_keys, 202, "", 2, "completed",
       2},
      {"a stop of a completed job", "POST", "/jobs/{done}/stop", "", 409, "Job is not running (status=completed)"},
      {"a restart of a completed job", "POST", "/jobs/{done}/restart", "", 400, "No cycles remaining (completed 2/2)"},
      {"a restart for more cycles", "POST", "/jobs/{done}/restart", R"({"train_cycles": 3})", 202, "", 3,
       "completed", 3},
  };

  // Both are changed by run() through its reference capture: done_id when the 2-cycle job ends,
  // and jobs with each new job. The count starts at 1 for the busy job.
  std::string done_id;
  size_t jobs = 1;
  // Sends one case and checks its answer, then the job it made. An ASSERT in here leaves only this
  // call, so the following cases still run; a job left active by a failed case can then make them
  // fail as well.
  const auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    std::string path = c.path;
    for (const auto& [token, id] : {std::pair<std::string, std::string>{"{busy}", busy_id}, {"{done}", done_id}})
      if (const auto at = path.find(token); at != std::string::npos) path.replace(at, token.size(), id);
    // Taken before the request, so it is a lower bound for the count a restarted job begins with.
    const int64_t busy_count = server.job(busy_id).get("cycles_completed").as_int();
    const HttpReply reply = server.call(c.method, path, c.body);
    ASSERT_EQ(reply.status, c.status) << zorvan_core::json_dumps(reply.body);
    if (c.status != 202) {
      const std::string error = reply.body.get("error").is_string() ? reply.body.get("error").as_string() : "";
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      // The prefix "A job" tells the busy refusal from "Job is not running", which is a 409 as
      // well; only for the busy one is the active job's id checked.
      if (c.status == 409 && c.error.rfind("A job", 0) == 0) {
        EXPECT_EQ(reply.body.get("active_job_id"), Value(busy_id));
      }
      EXPECT_EQ(server.call("GET", "/jobs").body.size(), jobs) << "no job was made";
      return;
    }
    if (c.total < 0) return;  // the stop
    ++jobs;
    EXPECT_EQ(reply.body.get("status"), Value("starting"));
    const std::string id = reply.body.get("job_id").as_string();
    const Value job = server.job(id);
    EXPECT_EQ(job.get("cycles_total"), Value(c.total));
    // Applies to restarts of the busy job alone. The new job must show at least the cycles already
    // done, not start from 0.
    if (path.find("/restart") != std::string::npos && path.find(busy_id) != std::string::npos) {
      EXPECT_GE(job.get("cycles_completed").as_int(), busy_count) << "a restart counts on";
    }
    // Jobs with totals such as 50 or 100 are not trained to the end; the stop also shows that a
    // job this young accepts one.
    if (!c.ends) {
      const HttpReply stop = server.call("POST", "/jobs/" + id + "/stop");
      EXPECT_EQ(stop.status, 202) << zorvan_core::json_dumps(stop.body);
    }
    ASSERT_TRUE(eventually(
        [&] {
          const std::string s = server.status(id);
          // An empty status would pass here too, but the comparison of the final status below then
          // fails the case.
          return s != "starting" && s != "running" && s != "stopping";
        },
        std::chrono::seconds(240)));
    const Value end = server.job(id);
    if (!(c.or_failed && end.get("status") == Value("failed"))) {
      EXPECT_EQ(end.get("status"), Value(c.ends ? c.ends : "stopped")) << zorvan_core::json_dumps(end);
    }
    if (c.completed >= 0) { EXPECT_EQ(end.get("cycles_completed"), Value(c.completed)); }
    // The total of 2 is what marks the ignored-keys case, so no other case in the table may use it
    // without also replacing done_id.
    if (c.total == 2) {
      done_id = id;
      EXPECT_TRUE(fs::exists(job_root / id / "checkpoints" / "balance" / "checkpoint.json"))
          << "the checkpoint_uri the short form does not read left the job in its own folder";
    }
  };
  for (const auto& c : busy_cases) run(c);
  // The idle cases expect a server without an active job. The stop was sent within the busy cases,
  // and this waits until it has taken effect.
  ASSERT_TRUE(eventually([&] { return server.status(busy_id) == "stopped"; }, std::chrono::seconds(120)));
  for (const auto& c : idle_cases) run(c);

  // The restarted job is unchanged, and its detail carries no creation time.
  const Value old = server.job(done_id);
  // Compares the whole object, so an additional member fails as well as a changed one. The restart
  // to 3 cycles went to a new job and must leave this one at 2 of 2.
  EXPECT_EQ(old, Value::dict({{"job_id", done_id}, {"status", "completed"}, {"cycles_completed", 2},
                              {"cycles_total", 2}, {"error", Value()}}));
  EXPECT_EQ(server.call("GET", "/jobs").body.size(), jobs);
}

// Children of `parent` (by /proc).
std::vector<pid_t> children_of(pid_t parent) {
  // Scans the numeric entries of /proc and reads each parent id from its stat file. Only direct
  // children are found, not their children.
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are counted from the last one. From "812 (a) b) S 77 ..." the text after it is "S 77 ...",
    // giving state S and parent 77. A process that ended during the scan leaves an empty line and
    // is skipped.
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

// Checks that Ctrl-C cleans up after a job with launched simulators. The option --allow-launch
// admits this one binary, since a launch command is otherwise refused with 400. Five hundred
// cycles keep the job running when the signal comes.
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
  // Collected while the server lives. Once it has exited, its surviving children get another
  // parent and could no longer be found by its pid.
  const std::vector<pid_t> simulators = children_of(server->pid());
  // With an empty list the loop below would check nothing and the test would pass without having
  // seen a simulator.
  ASSERT_FALSE(simulators.empty()) << "the job's simulators run as children of the server";

  EXPECT_EQ(server->interrupt(), 0);
  for (const pid_t pid : simulators)
    EXPECT_TRUE(eventually([&] { return zorvan_test::process_gone(pid); }, std::chrono::seconds(10))) << pid;

  server = std::make_unique<ServeProcess>(job_root);
  const Value job = server->job(id);
  // An interrupted job is stored as "stopped", unlike the job of a killed server, which a later
  // test finds as "failed".
  EXPECT_EQ(job.get("status"), Value("stopped")) << zorvan_core::json_dumps(job);
}

// Every path a request names lies inside that job's own folder, and what
// can be checked before training is: each case is 400 with the reason, no
// job is created, and nothing is written outside the job root.
TEST_F(JobServerTest, PathsOutsideTheJobAndUncheckedRequestsAreRefusedBeforeAnyJob) {
  ServeProcess server(job_root);
  // Made by hand, without a record in the server, so the job list must still be empty at the end
  // while the folder serves as a target the requests must not reach.
  const fs::path other = job_root / "0b7e2c4e-other-job";  // another job's folder
  fs::create_directories(other / "checkpoints");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // A path through this link looks as if it lay beside the job root but leads into it, so
  // comparing the text of paths is not enough to judge it.
  fs::create_symlink(job_root, dir.path() / "link-to-root");
  const Value agent = tiny_balance_agent();
  const auto with_uri = [&](const std::string& uri) {
    Value a = agent;
    a["skills"].items()[0]["checkpoint_uri"] = uri;
    return zorvan_core::json_dumps(start_body(a, 1));
  };
  // Lays the given members over the usual trainer. A member replaces the one of the same name as a
  // whole, so a "target" given here leaves nothing of the inproc one.
  const auto with_trainer = [&](const char* json) {
    Value trainer = kInprocBalance;
    const Value settings = zorvan_core::json_loads(json);
    for (const auto& [key, value] : settings.as_dict()) trainer[key] = value;
    return zorvan_core::json_dumps(start_body(agent, 1, trainer));
  };
  const auto with_agent = [&](const char* json) {
    return zorvan_core::json_dumps(start_body(zorvan_core::json_loads(json), 1));
  };
  // The bytes are put in after the JSON text is made, so they reach the server as they are. 0xC3
  // opens a two-byte UTF-8 sequence, and 0x28, an ordinary "(", cannot continue it.
  std::string invalid_utf8 = with_agent(R"({"skills": [{"name": "s", "teacher": "cartpole.BalanceTeacher"}]})");
  invalid_utf8.replace(invalid_utf8.find("\"s\""), 3, "\"\xC3\x28\"");

  // The error is searched for anywhere in the message, and the status is 400 unless a case says
  // otherwise. Relative paths count from the job's folder: from job_root/ID, ".." is the job root,
  // and "a/../../.." ends one level above it.
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // a piece of "error"
    int status = 400;
  } cases[] = {
      {"checkpoint_uri is the job root", with_uri(job_root.string()), "the checkpoint_uri of skill 'balance'"},
      {"checkpoint_uri is another job's folder", with_uri((other / "checkpoints").string()),
       "the checkpoint_uri of skill 'balance'"},
      {"checkpoint_uri climbs into another job", with_uri("../0b7e2c4e-other-job/checkpoints"),
       "the checkpoint_uri of skill 'balance'"},
      {"checkpoint_uri through a symlink to the root", with_uri((dir.path() / "link-to-root" / "x").string()),
       "the checkpoint_uri of skill 'balance'"},
      {"checkpoint_uri outside", with_uri(outside.string()), "the checkpoint_uri of skill 'balance'"},
      {"working directory climbs out", with_trainer(R"({"active_working_directory": "a/../../.."})"),
       "'active_working_directory'"},
      {"working directory elsewhere", with_trainer(("{\"active_working_directory\": \"" + outside.string() + "\"}").c_str()),
       "'active_working_directory'"},
      {"V2 checkpoint folder outside",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
           "{\"target\": {\"type\": \"v2\", \"v2\": {\"sim_env\": \"balance\", \"checkpoint_dir\": \"" +
           outside.string() + "\"}}}"))),
       "'target.v2.checkpoint_dir'"},
      {"V2 learning rate that is no number",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
           R"({"target": {"type": "v2", "v2": {"sim_env": "balance", "ppo_config": {"learning_rate": "abc"}}}})"))),
       "learning_rate"},
      {"V2 simulator nobody registered",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
           R"({"target": {"type": "v2", "v2": {"sim_env": "moon"}}})"))),
       "target.v2.sim_env"},
      {"V2 cycles of no samples",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
           R"({"target": {"type": "v2", "v2": {"sim_env": "balance", "ppo_training_samples": 0}}})"))),
       "ppo_training_samples"},
      {"V2 checkpoint folder is the job root",
       zorvan_core::json_dumps(start_body(agent, 1, zorvan_core::json_loads(
           R"({"target": {"type": "v2", "v2": {"sim_env": "balance", "checkpoint_dir": ".."}}})"))),
       "'target.v2.checkpoint_dir'"},
      {"video file climbs out", with_trainer(R"({"post_processing": {"record": {"avi_file_name": "../../x.avi"}}})"),
       "post_processing.record.avi_file_name"},
      // An absolute name is joined under the job's output folder, so only a
      // name that climbs can leave it.
      {"benchmark file climbs out",
       with_trainer(R"({"post_processing": {"benchmark": {"file_name": "/../../../b.json"}}})"),
       "post_processing.benchmark.file_name"},
      // What the Trainer's construction refuses is its 500.
      {"unknown trainer key", with_trainer(R"({"targett": 1})"), "Failed to create trainer: ", 500},
      {"unknown target type", with_trainer(R"({"target": {"type": "moon"}})"), "Failed to create trainer: ", 500},
      {"unknown record key", with_trainer(R"({"post_processing": {"record": {"fps": 3}}})"),
       "Failed to create trainer: ", 500},
      {"a teacher path that climbs", with_agent(R"({"skills": [{"name": "s", "teacher": "../../etc/passwd"}]})"),
       "Failed to parse agent: "},
      {"a full agent with an unknown teacher",
       with_agent(R"({"id": "a", "skills": [{"name": "s", "teacher": "nowhere.Teacher"}]})"),
       "Failed to parse agent: "},
      {"invalid UTF-8", invalid_utf8, "Invalid JSON body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply reply = server.call("POST", "/jobs", c.body);
    EXPECT_EQ(reply.status, c.status) << zorvan_core::json_dumps(reply.body);
    ASSERT_TRUE(reply.body.is_dict() && reply.body.get("error").is_string()) << zorvan_core::json_dumps(reply.body);
    EXPECT_NE(reply.body.get("error").as_string().find(c.error), std::string::npos) << reply.body.get("error").as_string();
  }
  // The replies alone do not prove that nothing happened, so the list, the two target folders and
  // the job root are each looked at afterwards.
  EXPECT_EQ(server.call("GET", "/jobs").body, Value(zorvan_core::List{})) << "no job was created";
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(fs::is_empty(other / "checkpoints"));
  // Apart from the folder made above, only the database may be there. The prefix match also admits
  // the files SQLite keeps beside it, such as those ending in -wal and -shm.
  for (const auto& entry : fs::directory_iterator(job_root))
    EXPECT_TRUE(entry.path() == other || entry.path().filename().string().rfind("jobs.sqlite3", 0) == 0)
        << "a job folder was left: " << entry.path();
}

// The README's job request, as written: the built-in balance simulator,
// named by its inproc:// address alone.
TEST_F(JobServerTest, TheReadmeJobRunsAsWritten) {
  ServeProcess server(job_root);
  // Parsed and written out again, so the members are the example file's own, sent without any of
  // the test's shortcuts for a faster run.
  const std::string body = zorvan_core::json_dumps(h12_test::read_json(h12_test::example("balance/job.json")));
  const HttpReply started = server.call("POST", "/jobs", body);
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string id = started.body.get("job_id").as_string();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = server.status(id);
        return s == "completed" || s == "failed";
      },
      std::chrono::seconds(300)));
  const Value job = server.job(id);
  EXPECT_EQ(job.get("status"), Value("completed")) << zorvan_core::json_dumps(job);
  // Compared with each other and not with a number, so the example's cycle count can change
  // without touching this test.
  EXPECT_EQ(job.get("cycles_completed"), job.get("cycles_total"));
  EXPECT_TRUE(fs::exists(job_root / id / "checkpoints" / "balance" / "balance.onnx"));
}

// A V2 job reports every cycle through the runner and ends "completed";
// its checkpoints stay in the job's folder.
TEST_F(JobServerTest, AV2JobReportsItsCyclesAndCompletes) {
  ServeProcess server(job_root);
  // One simulator, 200 samples a cycle and a layer of 8 units keep the two cycles short. No
  // checkpoint_dir is given, so the last check sees where the default folder lies.
  const Value trainer = zorvan_core::json_loads(R"({"target": {"type": "v2", "v2": {
      "sim_env": "balance", "num_sims": 1, "ppo_training_samples": 200,
      "ppo_config": {"fcnet_hiddens": [8]}}}, "env": {"name": "balance", "init": {"seed": 1}}})");
  const HttpReply started = server.post("/jobs", start_body(tiny_balance_agent(), 2, trainer));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string id = started.body.get("job_id").as_string();
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = server.status(id);
        return s == "completed" || s == "failed";
      },
      std::chrono::seconds(300)));
  const Value job = server.job(id);
  EXPECT_EQ(job.get("status"), Value("completed")) << zorvan_core::json_dumps(job);
  EXPECT_EQ(job.get("cycles_completed"), Value(2));
  EXPECT_EQ(job.get("cycles_total"), Value(2));
  EXPECT_TRUE(fs::exists(job_root / id / "v2_checkpoints" / "logs")) << "the V2 folder defaults inside the job";
}

// The server is killed mid-job (a crash: no shutdown of its own). Restarted
// on the same job root, the job's stored count is the cycle its newest
// checkpoint holds (checkpoints every third cycle, so the running count was
// ahead of it), and the job restarts from that checkpoint: the count starts
// there and the first cycle continues it. Stop and restart come without a
// body.
TEST_F(JobServerTest, AKilledServersJobRestartsFromItsNewestCheckpoint) {
  // With no minimum interval, the frequency of 3 alone decides when a checkpoint is written. Both
  // servers get these settings.
  const std::vector<std::pair<std::string, std::string>> every_cycle = {{"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "0"},
                                                                        {"ZORVAN_CHECKPOINT_FREQUENCY", "3"}};
  auto server = std::make_unique<ServeProcess>(job_root, std::vector<std::string>{}, every_cycle);
  // Both routes must accept a POST without any length header and get as far as the job lookup; an
  // answer about the missing body would not be 404.
  EXPECT_EQ(server->post_without_body("/jobs/no-such-job/stop").status, 404);
  EXPECT_EQ(server->post_without_body("/jobs/no-such-job/restart").status, 404);
  const HttpReply started = server->post("/jobs", start_body(tiny_balance_agent(), 200));
  ASSERT_EQ(started.status, 202) << zorvan_core::json_dumps(started.body);
  const std::string first = started.body.get("job_id").as_string();
  const fs::path first_checkpoint = job_root / first / "checkpoints" / "balance";
  // The checkpoint file is absent until the third cycle, so a failed read counts as "not yet" and
  // the poll goes on. Killing the server earlier would leave nothing to restart from.
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return checkpoint_iteration(first_checkpoint) >= 3;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(180)));
  server->kill();

  server = std::make_unique<ServeProcess>(job_root, std::vector<std::string>{}, every_cycle);
  EXPECT_EQ(server->status(first), "failed") << "its runner died with the server";
  // If the kill came after cycle 8, the newest checkpoint holds 6, and the new server must report
  // 6: cycles 7 and 8 are lost and may not be counted.
  EXPECT_EQ(server->job(first).get("cycles_completed"), Value(checkpoint_iteration(first_checkpoint)))
      << "the stored count is the checkpoint's";
  const HttpReply restarted = server->post_without_body("/jobs/" + first + "/restart");
  ASSERT_EQ(restarted.status, 202) << zorvan_core::json_dumps(restarted.body);
  const std::string second = restarted.body.get("job_id").as_string();
  // (read after the restart, which puts right a write the kill cut short)
  const int64_t held = checkpoint_iteration(first_checkpoint);
  EXPECT_GE(held, 3);
  // At least, not exactly: the new job is already training and may have finished a cycle before
  // this request.
  EXPECT_GE(server->job(second).get("cycles_completed").as_int(), held) << "the count starts at the checkpoint's";
  EXPECT_EQ(server->job(second).get("cycles_total"), Value(200));
  // Progress beyond the checkpoint is needed before the stop, or the comparison of the two
  // checkpoints below would have nothing to show.
  ASSERT_TRUE(eventually([&] { return server->job(second).get("cycles_completed").as_int() > held; },
                         std::chrono::seconds(180)))
      << zorvan_core::json_dumps(server->job(second));
  const HttpReply stopping = server->post_without_body("/jobs/" + second + "/stop");
  EXPECT_EQ(stopping.status, 202) << zorvan_core::json_dumps(stopping.body);
  ASSERT_TRUE(eventually([&] { return server->status(second) == "stopped"; }, std::chrono::seconds(120)));
  const fs::path second_checkpoint = job_root / second / "checkpoints" / "balance";
  const int64_t reached = checkpoint_iteration(second_checkpoint);
  EXPECT_GT(reached, held) << "training went on from the checkpoint";
  // Holds for a stop at any cycle, although regular checkpoints come only every third one: the
  // count and the file must agree when the job has stopped.
  EXPECT_EQ(server->job(second).get("cycles_completed"), Value(reached)) << "the stopped job's count is its checkpoint's";
  EXPECT_TRUE(fs::exists(second_checkpoint / "balance.onnx")) << "a stopped job keeps its ONNX file";
  std::ifstream log_file(dir.path() / "serve.log");
  const std::string log((std::istreambuf_iterator<char>(log_file)), std::istreambuf_iterator<char>());
  // With a checkpoint at 6 the line reads "cycles_completed=6, remaining=194", as the total stays
  // 200 when the restart has no body.
  EXPECT_NE(log.find("] Restart from job " + first + " (cycles_completed=" + std::to_string(held) + ", remaining=" +
                     std::to_string(200 - held) + ")"),
            std::string::npos);
  EXPECT_NE(log.find("Found checkpoint, continuing training..."), std::string::npos) << "the new job restored it";
}

}  // namespace
