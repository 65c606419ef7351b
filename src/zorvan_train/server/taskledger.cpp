/*
 * Mirrors job records between in-memory maps and one SQLite table. Opening a file creates the
 * table if needed and then loads its rows; later changes go through a single write step that turns
 * a record into one INSERT or UPDATE. When a record is filed or its details change, the database
 * is written first and the maps after it, so a statement that throws leaves the maps untouched. A
 * store built without a path has no database handle, and its writes return at once.
 */
#include "zorvan_train/server/taskledger.h"

#include <sqlite3.h>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"

namespace zorvan_train::server {

using zorvan_core::Dict;
using zorvan_core::Value;
using ledger::JobRecord;
using ledger::JobRecordPtr;

namespace {

// An absent text becomes JSON null, so a reader can tell it from an empty string.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// One prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  // When preparation fails, SQLite leaves stmt_ null and the constructor throws, so the destructor
  // does not run and there is nothing to finalise.
  Statement(sqlite3* db, const char* sql, const std::string& file) : db_(db), file_(file) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail("prepare");
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would hold the same stmt_ and finalise it a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, so a temporary such as the
  // result of json_text may be gone before step() runs. Parameter numbers start at 1, while the
  // column numbers of text() and integer() start at 0.
  void bind(int index, const std::string& text) {
    check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  }
  void bind(int index, int64_t number) { check(sqlite3_bind_int64(stmt_, index, number)); }
  void bind(int index, const std::optional<std::string>& text) {
    if (text)
      bind(index, *text);
    else
      check(sqlite3_bind_null(stmt_, index));
  }
  // True while rows come; false when done.
  bool step() {
    // Any result other than a row or the end throws, including a broken UNIQUE rule and a lock
    // that outlasts the busy timeout.
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail("step");
  }
  std::optional<std::string> text(int column) const {
    // The type is tested before the text is fetched, because fetching may convert the column. NULL
    // comes back as nullopt and stays distinct from an empty text.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The length is asked for after sqlite3_column_text, so it counts the bytes of that same text;
    // the bytes are copied because SQLite's buffer lasts only until the next step or the
    // finalising.
    return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) fail("bind");
  }
  [[noreturn]] void fail(const char* what) const {
    throw zorvan_core::IOError("job store '" + file_ + "': " + what + " failed: " + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string file_;
};

// An absent value is stored as SQL NULL, but a present JSON null as the text "null"; json_value
// keeps the two apart when it reads them back.
std::optional<std::string> json_text(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  return zorvan_core::json_dumps_compact(*value);
}

std::optional<Value> json_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return zorvan_core::json_loads(*text);
}

}  // namespace

Value JobRecord::to_dict() const {
  return Value(Dict{{"job_id", job_id},
                    {"status", status},
                    {"cycles_completed", cycles_completed},
                    {"cycles_total", cycles_total},
                    {"checkpoint_uri", optional_text(checkpoint_uri)},
                    {"error", optional_text(error)}});
}

Taskledger::Taskledger() = default;

Taskledger::Taskledger(const std::filesystem::path& path) {
  open(path);
  load();
}

Taskledger::~Taskledger() {
  if (db_) sqlite3_close(db_);
}

void Taskledger::open(const std::filesystem::path& path) {
  // Set before anything else because load() and write() dereference path_ to name the file in
  // their errors.
  path_ = path;
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. SQLite usually
    // hands out a handle even when opening fails, and that handle must be closed too.
    const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    throw zorvan_core::IOError("job store '" + path.string() + "': cannot open: " + message);
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails.
  sqlite3_busy_timeout(db_, 5000);
  // Job records hold trainer configurations, which may carry credentials
  // (a Redis URL with a password): the file is for its owner only.
  std::error_code ec;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  // seq carries the filing order across restarts: inserts get rising numbers and updates leave
  // them alone. UNIQUE on job_id makes the database itself refuse a second row for an id.
  Statement create(db_,
                   "CREATE TABLE IF NOT EXISTS jobs ("
                   " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " job_id TEXT NOT NULL UNIQUE,"
                   " status TEXT NOT NULL,"
                   " cycles_completed INTEGER NOT NULL,"
                   " cycles_total INTEGER NOT NULL,"
                   " checkpoint_uri TEXT,"
                   " error TEXT,"
                   " agent_json TEXT,"
                   " trainer_config TEXT,"
                   " details TEXT)",
                   path.string());
  create.step();
}

void Taskledger::load() {
  Statement rows(db_,
                 "SELECT job_id, status, cycles_completed, cycles_total, checkpoint_uri, error, agent_json,"
                 " trainer_config, details FROM jobs ORDER BY seq",
                 path_->string());
  while (rows.step()) {
    auto record = std::make_shared<JobRecord>();
    record->job_id = rows.text(0).value_or("");
    record->status = rows.text(1).value_or("");
    record->cycles_completed = rows.integer(2);
    record->cycles_total = rows.integer(3);
    record->checkpoint_uri = rows.text(4);
    record->error = rows.text(5);
    // One row whose JSON cannot be parsed ends the whole load, so the store does not open with
    // part of its records; the error names the job.
    try {
      record->agent_json = json_value(rows.text(6));
      record->trainer_config = json_value(rows.text(7));
      details_[record->job_id] = json_value(rows.text(8)).value_or(Value());
    } catch (const std::exception& e) {
      throw zorvan_core::IOError("job store '" + path_->string() + "': the record of job " + record->job_id +
                                 " is damaged: " + e.what());
    }
    order_.push_back(record->job_id);
    // std::move is only a cast here; the pointer is given up inside the assignment, after
    // record->job_id has been read as the key.
    _jobs[record->job_id] = std::move(record);
  }
}

void Taskledger::write(const JobRecord& record, const Value& details, bool insert) {
  if (!db_) return;
  // Null details are stored as SQL NULL, which load() turns back into a null Value.
  const std::optional<std::string> details_text =
      details.is_null() ? std::nullopt : std::optional(zorvan_core::json_dumps_compact(details));
  // Both statements number the row's columns alike, job_id first.
  Statement stmt(db_,
                 insert ? "INSERT INTO jobs (job_id, status, cycles_completed, cycles_total, checkpoint_uri, error,"
                          " agent_json, trainer_config, details) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
                        : "UPDATE jobs SET status = ?2, cycles_completed = ?3, cycles_total = ?4, checkpoint_uri = ?5,"
                          " error = ?6, agent_json = ?7, trainer_config = ?8, details = ?9 WHERE job_id = ?1",
                 path_->string());
  stmt.bind(1, record.job_id);
  stmt.bind(2, record.status);
  stmt.bind(3, record.cycles_completed);
  stmt.bind(4, record.cycles_total);
  stmt.bind(5, record.checkpoint_uri);
  stmt.bind(6, record.error);
  stmt.bind(7, json_text(record.agent_json));
  stmt.bind(8, json_text(record.trainer_config));
  stmt.bind(9, details_text);
  // One step completes either statement, as neither returns rows. With no open transaction, SQLite
  // commits it as a unit of its own.
  stmt.step();
}

void Taskledger::add(JobRecordPtr record, const Value& details) {
  if (!record) throw zorvan_core::ValueError("Taskledger.add needs a record");
  // Decides between INSERT and UPDATE. With A and B filed, adding A again updates A's row and
  // keeps its seq, so the order is A, B both now and after a reload.
  const bool taken = _jobs.count(record->job_id) != 0;
  // A record under a taken id replaces the one filed there, in its place.
  write(*record, details, !taken);
  if (!taken) order_.push_back(record->job_id);
  details_[record->job_id] = details;
  _jobs[record->job_id] = std::move(record);
}

void Taskledger::save(const std::string& job_id, const Value& details) {
  const auto it = _jobs.find(job_id);
  if (it == _jobs.end()) throw zorvan_core::KeyError("no job record is filed under the id '" + job_id + "'");
  // Null details mean "keep what is there": the UPDATE sets every column, so the kept details must
  // be passed again or the column would be cleared.
  const Value& kept = details.is_null() ? details_[job_id] : details;
  // The caller has already changed the shared record, so this writes its fields as they stand now.
  write(*it->second, kept, false);
  if (!details.is_null()) details_[job_id] = details;
}

JobRecordPtr Taskledger::get(const std::string& job_id) const {
  const auto it = _jobs.find(job_id);
  return it == _jobs.end() ? nullptr : it->second;
}

std::vector<JobRecordPtr> Taskledger::list_all() const {
  std::vector<JobRecordPtr> records;
  records.reserve(order_.size());
  // at() relies on every id in order_ having an entry in _jobs; load() and add() fill both.
  for (const auto& id : order_) records.push_back(_jobs.at(id));
  return records;
}

JobRecordPtr Taskledger::get_running_job() const {
  for (const auto& id : order_) {
    const auto& record = _jobs.at(id);
    if (record->status == "running") return record;
  }
  return nullptr;
}

Value Taskledger::details(const std::string& job_id) const {
  // Looks up with find, since operator[] would create an entry and cannot be used in a const
  // method.
  const auto it = details_.find(job_id);
  return it == details_.end() ? Value() : it->second;
}

}  // namespace zorvan_train::server
