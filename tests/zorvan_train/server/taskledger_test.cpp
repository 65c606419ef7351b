// The job store and the job registry: filing order, the running / active
// job, the short JSON form, replacement under a taken id, records that outlive
// their process in the SQLite file; the agent description of a request, and
// restarts of stored jobs that cannot be continued.
#include "zorvan_train/server/taskledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_helpers.h"
#include "zorvan_core/json.h"
#include "support/process_run.h"
#include "support/test_support.h"
#include "zorvan_train/server/routes.h"
#include "zorvan_train/server/taskwarden.h"

namespace {

using namespace zorvan_train::server;
using zorvan_core::Value;

// Builds an otherwise default record with ten cycles in total. The caller shares ownership of it
// with the store, so a test can file a record and go on changing the same object afterwards.
ledger::JobRecordPtr record(const std::string& id, const std::string& status) {
  auto r = std::make_shared<ledger::JobRecord>();
  r->job_id = id;
  r->status = status;
  r->cycles_total = 10;
  return r;
}

TEST(TaskledgerTest, FilesInOrderFindsTheRunningJobAndReplacesUnderATakenId) {
  // Built without a path, this store starts empty and the test opens no file for it.
  Taskledger store;
  EXPECT_TRUE(store.list_all().empty());
  store.add(record("a", "starting"));
  store.add(record("b", "stopping"));
  // This lookup matches the status "running" alone. It is narrower than the registry's
  // active_job(), which also returns a job that is still "starting".
  EXPECT_EQ(store.get_running_job(), nullptr) << "starting and stopping are not running";
  store.add(record("c", "running"));
  EXPECT_EQ(store.get_running_job()->job_id, "c");
  EXPECT_EQ(store.get("nothing"), nullptr);

  // Held in a variable because the checks below compare shared pointers, that is, addresses: the
  // store has to hand back this very object and not an equal copy.
  const auto further = record("a", "failed");
  store.add(further);
  EXPECT_EQ(store.get("a"), further) << "the further record replaces the first";
  // An assertion that ends the test, since the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(store.list_all().size(), 3u);
  EXPECT_EQ(store.list_all()[0], further) << "and keeps its place";
  EXPECT_EQ(store.list_all()[1]->job_id, "b");
  EXPECT_EQ(store.list_all()[2]->job_id, "c");
}

// Two ids, then a further record under the first: two records, the further
// one first; the file holds the same after a reopen.
TEST(TaskledgerTest, AReplacedRecordKeepsItsPlaceInTheFile) {
  zorvan_test::TempDir dir("ledger");
  const auto path = dir.path() / "jobs.sqlite3";
  {
    // The inner scope closes this store before the file is opened again, so the second store can
    // know nothing but what was written to disk.
    Taskledger store(path);
    store.add(record("one", "running"));
    store.add(record("two", "running"));
    auto further = record("one", "completed");
    further->cycles_completed = 7;
    // The second argument is a dictionary of details filed beside the record. It is not part of
    // the JobRecord and is read back by id through details().
    store.add(further, Value::dict({{"created_at", "t1"}}));
  }
  Taskledger store(path);
  ASSERT_EQ(store.list_all().size(), 2u);
  // Order is what a plain delete and insert would lose: "one" would then come after "two". The
  // replacement has to take over the position of the row it replaces.
  EXPECT_EQ(store.list_all()[0]->job_id, "one");
  EXPECT_EQ(store.list_all()[0]->status, "completed");
  EXPECT_EQ(store.list_all()[0]->cycles_completed, 7);
  EXPECT_EQ(store.details("one").get("created_at"), Value("t1"));
  EXPECT_EQ(store.list_all()[1]->job_id, "two");
}

TEST(TaskledgerTest, ToDictHoldsSixKeysWithNullsAndNoConfigurations) {
  auto r = record("a", "running");
  // Both configurations are filled in so that their absence from the output means something.
  // Comparing the dumped text also fixes the order of the keys and shows that unset optional
  // fields appear as null instead of being dropped.
  r->agent_json = Value::dict({{"skills", Value::list()}});
  r->trainer_config = Value::dict();
  EXPECT_EQ(zorvan_core::json_dumps(r->to_dict()),
            R"({"job_id": "a", "status": "running", "cycles_completed": 0, "cycles_total": 10, )"
            R"("checkpoint_uri": null, "error": null})");
}

TEST(TaskledgerTest, AFileKeepsRecordsAndTheirChangesForTheNextProcess) {
  zorvan_test::TempDir dir("ledger");
  const auto path = dir.path() / "jobs.sqlite3";
  {
    Taskledger store(path);
    auto r = record("a", "running");
    // Text with a quote and an SQL statement in it must come back unchanged. Pasted into a
    // statement as it stands, the quote would end the string literal and the rest would be read as
    // SQL.
    r->agent_json = Value::dict({{"id", "x'); DROP TABLE jobs; --"}});
    store.add(r);
    store.add(record("b", "completed"));
    // These changes are made on the shared record after it was filed, so the file does not have
    // them yet. save() takes just the id and writes the record's present state, which works
    // because the store holds the same object.
    r->cycles_completed = 4;
    r->error = "it's broken";
    store.save("a", Value::dict({{"created_at", "t0"}}));
  }
  Taskledger store(path);
  // The mask drops file type and special bits, leaving the nine permission bits. Equality then
  // means read and write for the owner and nothing for group or others (0600).
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(store.list_all().size(), 2u);
  // Count, error and details were all set after add(), so finding them here shows that save()
  // reached the file.
  const auto a = store.get("a");
  EXPECT_EQ(a->cycles_completed, 4);
  EXPECT_EQ(a->error, std::optional<std::string>("it's broken"));
  EXPECT_EQ(a->agent_json->get("id"), Value("x'); DROP TABLE jobs; --"));
  EXPECT_EQ(store.details("a").get("created_at"), Value("t0"));
  EXPECT_EQ(store.list_all()[1]->job_id, "b");
}

TEST(TaskwardenTest, CreatesStartingRecordsWithUuidsAndTimestamps) {
  Taskwarden registry;
  const auto a = registry.create(5, nullptr);
  const auto b = registry.create(7, nullptr, Value::dict(), Value::dict());
  // The fixed 4 and the class [89ab] are the version and variant digits of a random (version 4)
  // UUID. regex_match must cover the whole string, so extra characters before or after fail too.
  EXPECT_TRUE(std::regex_match(a->job_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << a->job_id;
  EXPECT_NE(a->job_id, b->job_id);
  EXPECT_EQ(a->status, "starting");
  EXPECT_EQ(a->cycles_completed, 0);
  // A fresh record has to carry one and the same time in both fields. Two separate clock readings
  // could differ in their microseconds.
  EXPECT_EQ(a->created_at, a->updated_at);
  // The fraction is optional in the pattern, so a time without one passes as well, but the offset
  // must be written as +00:00.
  EXPECT_TRUE(std::regex_match(a->created_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << a->created_at;
  EXPECT_EQ(registry.active_job(), a) << "the earlier of two active records";

  // Once the earlier job has ended, the search moves on to b. The update of an unknown id on the
  // next line must neither throw nor create a record, which the list size of 2 further down
  // confirms.
  registry.update(a->job_id, JobChanges{.status = std::string("completed")});
  registry.update("no-such-id", JobChanges{.status = std::string("failed")});
  EXPECT_EQ(registry.active_job(), b);
  // The registry takes the status as given and does not correct its case, so b drops out of the
  // active jobs although its text differs by one capital letter.
  registry.update(b->job_id, JobChanges{.status = std::string("Running")});
  EXPECT_EQ(registry.active_job(), nullptr) << "statuses compare case-sensitively";
  EXPECT_EQ(registry.list().size(), 2u);

  // A configuration that is given must be a dictionary. The message has to name the argument, so
  // that a caller can tell which of the two configurations was refused.
  EXPECT_NE(zorvan_test::error_of([&] { registry.create(1, nullptr, Value::list()); }).find("agent_config"),
            std::string::npos);
  // Stop requests are kept by id and need no job record: "ghost" was never created. Clearing twice
  // checks that removing a request that is already gone does no harm.
  registry.request_stop("ghost");
  EXPECT_TRUE(registry.is_stop_requested("ghost"));
  registry.clear_stop_request("ghost");
  registry.clear_stop_request("ghost");
  EXPECT_FALSE(registry.is_stop_requested("ghost"));
}

// The store keeps what a crash cannot take: a job's count as its
// checkpoints hold it, not the cycles it ran past them.
TEST(TaskwardenTest, JobsOfAnEndedServerComeBackWithTheirSavedCountsAndActiveOnesAsFailed) {
  zorvan_test::TempDir dir("warden");
  const auto path = dir.path() / "jobs.sqlite3";
  std::string done, lost, recounted;
  {
    Taskwarden registry(std::make_shared<Taskledger>(path));
    done = registry.create(3, nullptr, Value::dict({{"skills", Value::list()}}))->job_id;
    // Two counts are set here: cycles_completed is the running count of the live registry,
    // cycles_saved the one that lasts in the store. They agree for a job that ended normally.
    registry.update(done, JobChanges{.status = std::string("completed"), .cycles_completed = 3,
                                     .checkpoint_uris = std::optional(std::vector<std::pair<std::string, std::string>>{
                                         {"balance", "/jobs/x/checkpoints/balance"}}),
                                     .cycles_saved = 3});
    // Pointers to the two strings let one loop give both jobs the same history, so the different
    // counts after the reopen can come only from the callback.
    for (std::string* id : {&lost, &recounted}) {
      *id = registry.create(9, nullptr)->job_id;
      registry.update(*id, JobChanges{.status = std::string("running"), .cycles_saved = 4});
      // This moves the running count from 4 to 5 without a new saved count. The fifth cycle is
      // therefore known to this registry alone and is lost with it.
      registry.update(*id, JobChanges{.cycles_completed = 5});
      EXPECT_EQ(registry.get(*id)->cycles_completed, 5) << "the running count is the registry's";
    }
  }
  // The second registry opens the same file and is given a callback that can report what a job's
  // checkpoints hold. For one job it answers with a checkpoint list and a count of 6.
  Taskwarden registry(std::make_shared<Taskledger>(path),
                      [&](const JobRecord& job) -> std::optional<Taskwarden::SavedProgress> {
                        // its checkpoint was written after the store's count
                        if (job.job_id == recounted) return Taskwarden::SavedProgress{{{"balance", "/ck"}}, 6};
                        // No answer leaves the stored values in force, so the lost job keeps its
                        // saved count of 4.
                        return std::nullopt;
                      });
  ASSERT_EQ(registry.list().size(), 3u);
  const auto d = registry.get(done);
  EXPECT_EQ(d->status, "completed");
  EXPECT_EQ(d->cycles_completed, 3);
  // Asserted before it is dereferenced, since the list is optional and an empty one must not be
  // read.
  ASSERT_TRUE(d->checkpoint_uris);
  EXPECT_EQ(d->checkpoint_uris->at(0).second, "/jobs/x/checkpoints/balance");
  EXPECT_EQ(d->agent_config, std::optional(Value::dict({{"skills", Value::list()}})));
  const auto l = registry.get(lost);
  EXPECT_EQ(l->status, "failed");
  EXPECT_EQ(l->error, std::optional<std::string>(kJobLostText));
  // The saved 4 comes back and not the 5 that the ended registry had counted.
  EXPECT_EQ(l->cycles_completed, 4);
  // The callback's 6 wins over both the stored 4 and the 5 once held in memory, and its checkpoint
  // list is taken over with it.
  EXPECT_EQ(registry.get(recounted)->cycles_completed, 6);
  EXPECT_EQ(registry.get(recounted)->checkpoint_uris,
            std::optional(std::vector<std::pair<std::string, std::string>>{{"balance", "/ck"}}));
  // Both interrupted jobs were stored as running. Had they kept that status, one of them would be
  // returned here although no process works on it.
  EXPECT_EQ(registry.active_job(), nullptr);
}

// Restarts of stored jobs that no request could have made: each is refused
// as the API says, and no job is made.
TEST(RestartJobTest, StoredJobsThatCannotBeContinuedAreRefused) {
  zorvan_test::TempDir dir("restart");
  JobApp app;
  app.settings.job_root = dir.path() / "jobs";
  app.taskwarden = std::make_shared<Taskwarden>();
  struct Case {
    const char* what;
    std::optional<Value> agent_config;
    int status;
    const char* error;
    bool job_id;  // the reply names the job in the path
  } cases[] = {
      {"no agent configuration", std::nullopt, 400, "No agent config stored for this job; cannot restart", true},
      {"a teacher this build does not have",
       zorvan_core::json_loads(R"({"skills": [{"name": "s", "teacher": "nowhere.Teacher"}]})"), 500,
       "Failed to prepare restart: No module named 'nowhere'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto old = app.taskwarden->create(5, nullptr, c.agent_config, Value::dict());
    // The job is ended first, so that an active job cannot be the reason for the refusal.
    app.taskwarden->update(old->job_id, JobChanges{.status = std::string("completed")});
    // Counted after the case's own job was made. Jobs pile up over the loop, so the comparison is
    // with this number and not with a fixed one.
    const size_t jobs = app.taskwarden->list().size();
    Request request;
    // The request holds a plain pointer to the local app, which therefore has to outlive it.
    request.app = &app;
    request.job_id = old->job_id;
    const Reply reply = restart_job(request);
    EXPECT_EQ(reply.status, c.status);
    // rfind with position 0 looks for a match at the very start, so this tests for a prefix and
    // leaves room for further text in the reply.
    EXPECT_EQ(reply.data.get("error").as_string().rfind(c.error, 0), 0u) << reply.data.get("error").as_string();
    EXPECT_EQ(reply.data.contains("job_id"), c.job_id);
    EXPECT_EQ(app.taskwarden->list().size(), jobs) << "no job was made";
  }
}

// The agent description of a job request, case by case as the API defines
// it: the full form goes whole to the agent reader, the short form reads its
// own keys and leaves every other one alone.
TEST(BuildAgentFromSimpleTest, ShortFormAndItsRefusals) {
  const auto agent = _build_agent_from_simple(zorvan_core::json_loads(
      R"({"sensors": [{"name": "c", "index": 2}, {"name": "a", "index": 0}, {"name": "b", "index": 1},
                      {"name": "free"}, {"name": "null", "index": null}],
          "skills": [{"name": "balance", "teacher": "cartpole.BalanceTeacher"}]})"));
  ASSERT_EQ(agent->sensors().size(), 5u);
  // The sensors are listed with indexes 2, 0 and 1 so that list position and index differ: the
  // first sensor has to read element 2, which is 30, and not element 0.
  const Value obs = Value::list({10, 20, 30});
  EXPECT_EQ(agent->sensors()[0]->compute(obs), Value(30));
  EXPECT_EQ(agent->sensors()[1]->compute(obs), Value(10)) << "an index of 0 reads element 0";
  EXPECT_EQ(agent->sensors()[2]->compute(obs), Value(20));
  // A missing index and a null one both mean "not mapped", which must stay distinct from an index
  // of 0.
  EXPECT_FALSE(agent->sensors()[3]->is_mapped());
  EXPECT_FALSE(agent->sensors()[4]->is_mapped());
  EXPECT_EQ(agent->sensors()[3]->description(), "");
  ASSERT_EQ(agent->skills().size(), 1u);

  // Descriptions that build, and what the agent holds.
  const Value full = zorvan_core::json_loads(
      zorvan_test::read_text(std::filesystem::path(zorvan_test::source_dir()) / "examples/balance/balance_agent.json"));
  // Two variants of the full form: one has no "id" key at all, the other has the key with a null
  // value. The first is checked below the loop to be read as the short form.
  Value full_without_id = full;
  full_without_id.as_dict().erase("id");
  Value full_null_id = full;
  full_null_id["id"] = Value();
  struct Built {
    const char* what;
    Value json;
    size_t sensors, skills;
  } built[] = {
      {"the full form, handed whole to the agent reader", full, 4, 1},
      {"the full form with a null id", full_null_id, 4, 1},
      {"an empty object", Value::dict(), 0, 0},
      {"sensors null", zorvan_core::json_loads(R"({"sensors": null})"), 0, 0},
      {"sensors empty", zorvan_core::json_loads(R"({"sensors": []})"), 0, 0},
      {"keys the short form does not read",
       zorvan_core::json_loads(R"({"name": "run-1", "description": {"any": 1},
            "sensors": [{"name": "x", "index": 0, "scale": 2}],
            "skills": [{"name": "s", "teacher": "cartpole.BalanceTeacher", "note": "x",
                        "skill_config": {"learning": {"lr": "fast"}}, "checkpoint_uri": "/elsewhere"}]})"),
       1, 1},
  };
  // The last row carries a learning rate that is text and a checkpoint path that is not used. That
  // it builds at all shows these keys are passed over rather than checked.
  for (const auto& c : built) {
    SCOPED_TRACE(c.what);
    const auto a = _build_agent_from_simple(c.json);
    EXPECT_EQ(a->sensors().size(), c.sensors);
    EXPECT_EQ(a->skills().size(), c.skills);
  }
  // Without its id the full agent is read as the short form, whose sensor
  // entries carry no "index".
  EXPECT_FALSE(_build_agent_from_simple(full_without_id)->sensors().front()->is_mapped());

  // Null "skills" is an error although null "sensors" counted as none above. The teacher is
  // checked before the name, so a skill lacking both is reported as 'None'; with a valid teacher
  // the missing name itself is the error. The teacher is split at its last dot: "a.b.C" looks for
  // module "a.b", while "NoDot" leaves an empty module name.
  struct Case {
    const char* json;
    const char* error;  // part of the message
  } cases[] = {
      {R"([1])", "agent_json"},
      {R"({"skills": null})", "'skills' must be a list"},
      {R"({"skills": [{"teacher": ""}]})", "Skill 'None' missing 'teacher'"},
      {R"({"skills": [{"name": "s"}]})", "Skill 's' missing 'teacher'"},
      {R"({"skills": [{"name": "s", "teacher": false}]})", "Skill 's' missing 'teacher'"},
      {R"({"skills": [{"name": "s", "teacher": "NoDot"}]})", "Empty module name"},
      {R"({"skills": [{"name": "s", "teacher": "a.b.C"}]})", "No module named 'a.b'"},
      {R"({"skills": [{"name": "s", "teacher": "os.system"}]})", "No module named 'os'"},
      {R"({"skills": [{"name": "s", "teacher": "cartpole.Nope"}]})", "has no attribute 'Nope'"},
      {R"({"skills": [{"teacher": "cartpole.BalanceTeacher"}]})", "'name'"},
      {R"({"sensors": [{"index": 0}]})", "'name'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The streamed part runs only when the expectation fails, so the second call costs nothing in
    // a passing run.
    EXPECT_NE(zorvan_test::error_of([&] { _build_agent_from_simple(zorvan_core::json_loads(c.json)); }).find(c.error),
              std::string::npos)
        << zorvan_test::error_of([&] { _build_agent_from_simple(zorvan_core::json_loads(c.json)); });
  }
}

}  // namespace
