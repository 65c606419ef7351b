// Taskwarden: the job registry of the job server. Keeps the record of every
// training job the server has started (in creation order) and the set of
// jobs for which a graceful stop was requested. It starts and stops nothing:
// the start and restart handlers create records, the training job runner
// reports progress and outcome, the stop handler marks jobs for stopping.
//
// Job ids are random version-4 UUIDs in canonical text; time stamps are UTC in
// ISO 8601 extended form with microseconds ("2025-03-14T09:26:53.589793+00:00",
// the fraction left out at an exact second).
//
// With a job store (Taskledger) every record is written through to it when it
// is created and after every update, and the registry starts with the jobs
// the store already holds; a job that was still active when its server ended
// is taken over as "failed" with an error saying so (its runner is gone), its
// count and checkpoint locations what its checkpoints hold (as `recount`
// reads them, when given).
// The store keeps a job's saved count (`cycles_saved`), written with its
// checkpoints, not its running count.
//
// Threads: every operation locks the registry. Records are the stored objects
// themselves; a caller that reads or changes a record's fields, or needs a
// test and a creation to be one step (one active job at a time), holds
// `hold()` around it. The lock is recursive, so operations may be called
// while it is held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_train/server/taskledger.h"

namespace zorvan_train::trainer {
class Trainer;
}

namespace zorvan_train::server {

// The handle of the thread that runs a job (see routes.h).
struct JobTask;

inline constexpr const char* kJobStarting = "starting";
inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobStopping = "stopping";
inline constexpr const char* kJobCompleted = "completed";
inline constexpr const char* kJobFailed = "failed";
inline constexpr const char* kJobStopped = "stopped";

// The error of a job taken over from the store that was active when its
// server ended.
inline constexpr const char* kJobLostText = "The job server stopped while this job was active";

struct JobRecord {
  std::string job_id;
  std::string status;
  int64_t cycles_total = 0;
  int64_t cycles_completed = 0;
  std::optional<std::string> checkpoint_uri;
  std::shared_ptr<trainer::Trainer> trainer;
  std::shared_ptr<JobTask> task;
  std::optional<std::string> error;
  std::string created_at;
  std::string updated_at;
  // Skill name -> checkpoint location, in the agent's skill order.
  std::optional<std::vector<std::pair<std::string, std::string>>> checkpoint_uris;
  std::optional<zorvan_core::Value> agent_config;
  std::optional<zorvan_core::Value> trainer_config;
  // The cycles the job's checkpoints hold: the count the job store keeps,
  // so that after a crash the stored count is what a restart can continue
  // from (cycles_completed runs ahead of it between checkpoints).
  int64_t cycles_saved = 0;
};

using JobRecordPtr = std::shared_ptr<JobRecord>;

// The named fields of one update; unset ones are left as they are.
struct JobChanges {
  std::optional<std::string> status{};
  std::optional<int64_t> cycles_completed{};
  std::optional<std::optional<std::string>> error{};
  std::optional<std::optional<std::string>> checkpoint_uri{};
  std::optional<std::optional<std::vector<std::pair<std::string, std::string>>>> checkpoint_uris{};
  std::optional<int64_t> cycles_saved{};
  bool release_trainer = false;  // drops the record's trainer
  std::optional<std::string> updated_at{};
};

// The current time stamp in the registry's format.
std::string utc_timestamp();
// A new random version-4 UUID in canonical text.
std::string new_job_id();

class Taskwarden {
 public:
  // What the checkpoints of a lost job hold: their locations and the
  // cycles in them, or nothing when it cannot tell.
  struct SavedProgress {
    std::vector<std::pair<std::string, std::string>> checkpoint_uris;
    int64_t cycles = 0;
  };
  using Recount = std::function<std::optional<SavedProgress>(const JobRecord&)>;

  Taskwarden();
  explicit Taskwarden(std::shared_ptr<Taskledger> ledger, const Recount& recount = {});

  // Holds the registry's lock for a multi-step operation.
  std::unique_lock<std::recursive_mutex> hold() const { return std::unique_lock(mutex_); }

  // A record in "starting" with a new id and time stamp. `agent_config` and
  // `trainer_config` must be JSON objects when given (TypeError naming the
  // argument); `cycles_total` must not be negative (ValueError). `job_id`,
  // when given, is an id made earlier with new_job_id (the server prepares
  // the job's folder before the record exists); a taken id is refused.
  JobRecordPtr create(int64_t cycles_total, std::shared_ptr<trainer::Trainer> trainer,
                      std::optional<zorvan_core::Value> agent_config = std::nullopt,
                      std::optional<zorvan_core::Value> trainer_config = std::nullopt,
                      std::optional<std::string> job_id = std::nullopt);
  JobRecordPtr get(const std::string& job_id) const;
  std::vector<JobRecordPtr> list() const;
  // The first record in "starting", "running" or "stopping", or null.
  JobRecordPtr active_job() const;
  // Refreshes updated_at, then sets the given fields; nothing when no
  // record has the id.
  void update(const std::string& job_id, const JobChanges& changes);
  // Writes a record that a caller changed directly through to the store.
  void persist(const std::string& job_id);

  void request_stop(const std::string& job_id);
  bool is_stop_requested(const std::string& job_id) const;
  void clear_stop_request(const std::string& job_id);

 private:
  void write_through(const JobRecord& record, bool insert);

  mutable std::recursive_mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, JobRecordPtr> _jobs;
  std::set<std::string> _stop_requested;
  std::shared_ptr<Taskledger> ledger_;
};

bool is_active_status(const std::string& status);

}  // namespace zorvan_train::server
