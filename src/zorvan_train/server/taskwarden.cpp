/*
 * Holds the live job records and stop marks behind one recursive lock and copies record changes to
 * a job store when one is given. Two record types are in play: the registry's own, with its
 * trainer and task handles, and the store's, which write_through fills from it field by field.
 * Construction goes the other way, building registry records from stored ones and closing those
 * that were still active. Stop marks are kept in memory only and are separate from a record's
 * status.
 */
#include "zorvan_train/server/taskwarden.h"

#include <uuid/uuid.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "zorvan_core/errors.h"

namespace zorvan_train::server {

using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

namespace {

using Uris = std::vector<std::pair<std::string, std::string>>;

// An absent list becomes null and an empty one an empty object, so uris_from can tell them apart
// when the store is read again.
Value uris_value(const std::optional<Uris>& uris) {
  if (!uris) return Value();
  Dict d;
  for (const auto& [name, uri] : *uris) d.set(name, uri);
  return Value(std::move(d));
}

std::optional<Uris> uris_from(const Value& value) {
  if (!value.is_dict()) return std::nullopt;
  Uris uris;
  // Entries whose value is not a string are skipped rather than failing the whole list.
  for (const auto& [name, uri] : value.as_dict())
    if (uri.is_string()) uris.emplace_back(name, uri.as_string());
  return uris;
}

std::string text_or(const Value& details, const char* key, const std::string& fallback) {
  const Value v = details.get(key);
  return v.is_string() ? v.as_string() : fallback;
}

}  // namespace

std::string utc_timestamp() {
  using namespace std::chrono;
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const auto secs = time_point_cast<seconds>(now);
  // Both points are cut to their unit, so the difference is the fraction of the second, 0 to
  // 999999.
  const int64_t micros = (now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so threads making time stamps at once do not share a
  // buffer. It counts years from 1900 and months from 0: March 2025 is 125 and 2, hence the
  // additions below.
  gmtime_r(&t, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Padding to six digits keeps the value right: 42 microseconds must read ".000042", not ".42".
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text + "+00:00";
}

std::string new_job_id() {
  uuid_t id;
  uuid_generate_random(id);
  // Canonical UUID text has 36 characters; the last place is for the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// A stopping job still counts as active, because its runner has not yet reported an outcome.
bool is_active_status(const std::string& status) {
  return status == kJobStarting || status == kJobRunning || status == kJobStopping;
}

Taskwarden::Taskwarden() = default;

// Takes no lock, since no other thread can know the object yet. A null ledger gives a registry in
// memory only.
Taskwarden::Taskwarden(std::shared_ptr<Taskledger> ledger, const Recount& recount) : ledger_(std::move(ledger)) {
  if (!ledger_) return;
  for (const auto& stored : ledger_->list_all()) {
    auto record = std::make_shared<JobRecord>();
    const Value details = ledger_->details(stored->job_id);
    record->job_id = stored->job_id;
    record->status = stored->status;
    record->cycles_total = stored->cycles_total;
    record->cycles_completed = stored->cycles_completed;
    // The store holds the saved count, so after loading the running and saved counts start out
    // equal.
    record->cycles_saved = stored->cycles_completed;
    record->checkpoint_uri = stored->checkpoint_uri;
    record->error = stored->error;
    record->created_at = text_or(details, "created_at", "");
    // Needs created_at from the line above: a record stored without an update time takes its
    // creation time.
    record->updated_at = text_or(details, "updated_at", record->created_at);
    record->checkpoint_uris = uris_from(details.get("checkpoint_uris"));
    record->agent_config = stored->agent_json;
    record->trainer_config = stored->trainer_config;
    order_.push_back(record->job_id);
    // Filed before the recovery below, whose changes still reach the map because it shares the
    // same object.
    _jobs[record->job_id] = record;
    // Its runner died with the old server: the job can never finish.
    if (is_active_status(record->status)) {
      record->status = kJobFailed;
      record->error = kJobLostText;
      // A crash between a checkpoint's write and its record leaves the
      // store one checkpoint behind: the checkpoints tell.
      try {
        // With a stored count of 4 and checkpoints that hold 6 cycles, both counts become 6.
        // Without a recount function, or when it returns nothing or throws a std::exception, the
        // stored values stay and the job is still marked failed.
        if (const auto held = recount ? recount(*record) : std::nullopt) {
          record->checkpoint_uris = held->checkpoint_uris;
          record->cycles_completed = record->cycles_saved = held->cycles;
        }
      } catch (const std::exception&) {
      }
      record->updated_at = utc_timestamp();
      // Storing the outcome now means the next start finds "failed" and does not take the job over
      // again.
      write_through(*record, false);
    }
  }
}

void Taskwarden::write_through(const JobRecord& record, bool insert) {
  if (!ledger_) return;
  const Value details(Dict{{"created_at", record.created_at},
                           {"updated_at", record.updated_at},
                           {"checkpoint_uris", uris_value(record.checkpoint_uris)}});
  // For an update this is the ledger's own object, changed in place, because save() writes
  // whatever that object holds. An insert needs a fresh one for add() to file.
  ledger::JobRecordPtr stored = insert ? std::make_shared<ledger::JobRecord>() : ledger_->get(record.job_id);
  if (!stored) return;
  stored->job_id = record.job_id;
  stored->status = record.status;
  // The saved count goes into the store's completed field: a job at 7 cycles whose last checkpoint
  // holds 5 is stored as 5.
  stored->cycles_completed = record.cycles_saved;
  stored->cycles_total = record.cycles_total;
  stored->checkpoint_uri = record.checkpoint_uri;
  stored->error = record.error;
  stored->agent_json = record.agent_config;
  stored->trainer_config = record.trainer_config;
  if (insert)
    ledger_->add(stored, details);
  else
    ledger_->save(record.job_id, details);
}

JobRecordPtr Taskwarden::create(int64_t cycles_total, std::shared_ptr<trainer::Trainer> trainer,
                                std::optional<Value> agent_config, std::optional<Value> trainer_config,
                                std::optional<std::string> job_id) {
  // An absent configuration and a JSON null both pass; other values must be objects. These checks
  // read only the arguments, so they run before the lock is taken.
  if (agent_config && !agent_config->is_null() && !agent_config->is_dict())
    throw zorvan_core::TypeError("agent_config must be a JSON object, got " + std::string(agent_config->kind_name()));
  if (trainer_config && !trainer_config->is_null() && !trainer_config->is_dict())
    throw zorvan_core::TypeError("trainer_config must be a JSON object, got " +
                                 std::string(trainer_config->kind_name()));
  if (cycles_total < 0) throw zorvan_core::ValueError("cycles_total must not be negative");
  // Held from the test for a taken id to the filing, so two calls cannot both claim the same id. A
  // caller that already holds the lock may call this, as it is recursive.
  auto lock = hold();
  auto record = std::make_shared<JobRecord>();
  record->job_id = job_id ? *job_id : new_job_id();
  if (_jobs.count(record->job_id))
    throw zorvan_core::ValueError("a job record already exists under the id '" + record->job_id + "'");
  record->status = kJobStarting;
  record->cycles_total = cycles_total;
  record->cycles_completed = 0;
  record->trainer = std::move(trainer);
  record->created_at = utc_timestamp();
  record->updated_at = record->created_at;
  record->agent_config = std::move(agent_config);
  record->trainer_config = std::move(trainer_config);
  // The store refuses a taken id before the registry knows the record.
  write_through(*record, true);
  order_.push_back(record->job_id);
  _jobs[record->job_id] = record;
  return record;
}

JobRecordPtr Taskwarden::get(const std::string& job_id) const {
  auto lock = hold();
  const auto it = _jobs.find(job_id);
  return it == _jobs.end() ? nullptr : it->second;
}

std::vector<JobRecordPtr> Taskwarden::list() const {
  auto lock = hold();
  std::vector<JobRecordPtr> records;
  records.reserve(order_.size());
  for (const auto& id : order_) records.push_back(_jobs.at(id));
  return records;
}

JobRecordPtr Taskwarden::active_job() const {
  auto lock = hold();
  for (const auto& id : order_) {
    const auto& record = _jobs.at(id);
    if (is_active_status(record->status)) return record;
  }
  return nullptr;
}

void Taskwarden::update(const std::string& job_id, const JobChanges& changes) {
  auto lock = hold();
  const auto it = _jobs.find(job_id);
  if (it == _jobs.end()) return;
  JobRecord& record = *it->second;
  record.updated_at = utc_timestamp();
  if (changes.status) record.status = *changes.status;
  if (changes.cycles_completed) record.cycles_completed = *changes.cycles_completed;
  if (changes.cycles_saved) record.cycles_saved = *changes.cycles_saved;
  // The outer optional says whether to change the field and the inner one is the new value: an
  // unset outer keeps the old error, while a set outer holding nothing clears it. The two
  // checkpoint fields work the same way.
  if (changes.error) record.error = *changes.error;
  if (changes.checkpoint_uri) record.checkpoint_uri = *changes.checkpoint_uri;
  if (changes.checkpoint_uris) record.checkpoint_uris = *changes.checkpoint_uris;
  // Drops only the record's share of the trainer; another owner keeps it alive.
  if (changes.release_trainer) record.trainer = nullptr;
  // Comes last so that a time stamp given by the caller wins over the one set at the top.
  if (changes.updated_at) record.updated_at = *changes.updated_at;
  write_through(record, false);
}

// Leaves updated_at alone, so a caller that wants a new time stamp sets it before calling.
void Taskwarden::persist(const std::string& job_id) {
  auto lock = hold();
  if (const auto it = _jobs.find(job_id); it != _jobs.end()) write_through(*it->second, false);
}

// Adds the id without looking for a record or changing a status. Asking twice has the same effect
// as asking once, and the mark stays until clear_stop_request removes it.
void Taskwarden::request_stop(const std::string& job_id) {
  auto lock = hold();
  _stop_requested.insert(job_id);
}

bool Taskwarden::is_stop_requested(const std::string& job_id) const {
  auto lock = hold();
  return _stop_requested.count(job_id) != 0;
}

void Taskwarden::clear_stop_request(const std::string& job_id) {
  auto lock = hold();
  _stop_requested.erase(job_id);
}

}  // namespace zorvan_train::server
