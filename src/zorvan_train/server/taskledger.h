// Taskledger: the job store. Keeps training-job records that its caller
// builds whole (id and status included), files them by id in the order the
// ids were first added, lists them, finds the running one and writes a record
// as a short JSON object.
//
// A store opened on a file keeps its records in an SQLite database there
// (prepared statements only), so the records of a job server outlive its
// process: opening the file again loads them back in their order. Changes a
// caller makes to a filed record reach the file through `save`. Every
// statement runs inside the operation that needs it; a failure of the
// database raises IOError naming the file and leaves the memory as it was
// before the operation.
//
// Records are handed out as the stored objects themselves (shared), never
// copied, and never removed. Not thread-safe: the job registry calls it under
// its own lock.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zorvan_core/value.h"

struct sqlite3;

namespace zorvan_train::server {

namespace ledger {

struct JobRecord {
  std::string job_id;
  std::string status;
  int64_t cycles_completed = 0;
  int64_t cycles_total = 0;
  std::optional<std::string> checkpoint_uri;
  std::optional<std::string> error;
  std::shared_ptr<void> task;     // the job's task handle; never stored in the file
  std::shared_ptr<void> trainer;  // the job's trainer; never stored in the file
  std::optional<zorvan_core::Value> agent_json;
  std::optional<zorvan_core::Value> trainer_config;

  // {"job_id", "status", "cycles_completed", "cycles_total", "checkpoint_uri",
  //  "error"}, absent values as null.
  zorvan_core::Value to_dict() const;
};

using JobRecordPtr = std::shared_ptr<JobRecord>;

}  // namespace ledger

class Taskledger {
 public:
  // A store in memory only.
  Taskledger();
  // A store kept in the SQLite file `path` (created with its table when
  // missing); the records already in it are loaded. IOError naming the file
  // when it cannot be opened or read.
  explicit Taskledger(const std::filesystem::path& path);
  ~Taskledger();
  Taskledger(const Taskledger&) = delete;
  Taskledger& operator=(const Taskledger&) = delete;

  // Files the record under its job_id, with `details` (a JSON object the
  // caller keeps beside the record, e.g. time stamps) when given. A record
  // already filed under that id is replaced, and the id keeps its place in
  // the order.
  void add(ledger::JobRecordPtr record, const zorvan_core::Value& details = zorvan_core::Value());
  // Writes the current fields of the record filed under `job_id` (and new
  // details when given) to the file. KeyError when no record has that id.
  void save(const std::string& job_id, const zorvan_core::Value& details = zorvan_core::Value());

  ledger::JobRecordPtr get(const std::string& job_id) const;
  std::vector<ledger::JobRecordPtr> list_all() const;
  // The first record whose status is exactly "running", or null.
  ledger::JobRecordPtr get_running_job() const;
  // The details kept with a record (null when none).
  zorvan_core::Value details(const std::string& job_id) const;

  const std::optional<std::filesystem::path>& path() const { return path_; }

 private:
  void open(const std::filesystem::path& path);
  void load();
  void write(const ledger::JobRecord& record, const zorvan_core::Value& details, bool insert);

  std::vector<std::string> order_;
  std::map<std::string, ledger::JobRecordPtr> _jobs;
  std::map<std::string, zorvan_core::Value> details_;
  std::optional<std::filesystem::path> path_;
  sqlite3* db_ = nullptr;
};

}  // namespace zorvan_train::server
