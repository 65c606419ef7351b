/*
 * Writes and reads checkpoint folders, keeping the old checkpoint until its replacement is
 * complete. A writer fills a hidden sibling folder, moves the old checkpoint aside and renames the
 * new one into place. Sibling names carry the writer's pid, by which recover_interrupted_write
 * later recognises what a dead process left behind and restores or removes it. A folder counts as
 * a checkpoint only if its checkpoint.json names a type; replacement and recovery both rest on
 * that test. The JSON and tensor helpers report problems as errors that name the file.
 */
#include "zorvan_rl/checkpoint.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"

namespace zorvan_rl {

namespace fs = std::filesystem;
using zorvan_core::Value;

namespace {

// Gives for example "4711-0-9f3c": pid, per-process counter, random hex. The pid must stay first
// and be followed by a dash, because writer_pid parses it back from there.
std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  std::ostringstream o;
  o << getpid() << "-" << counter++ << "-" << std::hex << rd();
  return o.str();
}

}  // namespace

// The id must be a single plain folder name: a separator, "." or ".." would lead to another
// folder, and an embedded NUL would cut the path short in system calls.
void check_policy_id(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || id.find('\0') != std::string::npos)
    throw zorvan_core::ValueError("Invalid policy id for a checkpoint folder: '" + id + "'");
}

namespace {

// A trailing slash leaves a path without a filename: "runs/ck/" becomes "runs/ck" here, so that
// sibling names can be built from "ck".
fs::path target_of(const fs::path& dir) { return dir.has_filename() ? dir : dir.parent_path(); }

// A bare name such as "ck" has an empty parent path, which stands for the current folder.
fs::path parent_of(const fs::path& target) {
  return target.parent_path().empty() ? fs::path(".") : target.parent_path();
}

// The pid of a ".<name>.tmp-<pid>-…" / ".<name>.old-<pid>-…" sibling, or 0
// when `entry` is not one of `target`'s.
pid_t writer_pid(const std::string& entry, const std::string& target_name, const char* kind) {
  // For target "ck" and kind ".tmp-" the head is ".ck.tmp-"; the entry ".ck.tmp-4711-0-9f3c"
  // leaves "4711-0-9f3c", where strtol stops at the first dash and yields 4711.
  const std::string head = "." + target_name + kind;
  if (entry.compare(0, head.size(), head) != 0) return 0;
  const std::string rest = entry.substr(head.size());
  char* end = nullptr;
  const long pid = std::strtol(rest.c_str(), &end, 10);
  if (end == rest.c_str() || *end != '-' || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests whether the process exists. EPERM means it exists but
// belongs to another user, so it counts as alive.
bool process_alive(pid_t pid) { return pid == getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

bool is_empty_dir(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

[[noreturn]] void throw_write_error(const fs::path& dir, const std::string& reason) {
  throw zorvan_core::IOError("Cannot write checkpoint " + dir.string() + ": " + reason);
}

}  // namespace

// Accepts a missing target, an empty folder or an existing checkpoint; everything else is refused,
// so that a mistyped location does not wipe unrelated files.
void check_replaceable(const fs::path& dir) {
  const fs::path target = target_of(dir);
  std::error_code ec;
  // Does not follow symbolic links, so a link is refused as "not a folder" even when it points to
  // one.
  const auto status = fs::symlink_status(target, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status))
    throw zorvan_core::IOError("Refusing to write a checkpoint to " + target.string() +
                               ": it exists and is not a folder");
  if (is_empty_dir(target)) return;
  if (checkpoint_type(target).empty())
    throw zorvan_core::IOError("Refusing to replace " + target.string() +
                               ": the folder holds files but no checkpoint.json of a checkpoint, so it is not a "
                               "checkpoint this system wrote; move its files away or choose another checkpoint "
                               "location");
}

// Returns one message for each folder restored, removed or not removable. Siblings of live
// processes, this one included, are left alone because their writes may still be running.
std::vector<std::string> recover_interrupted_write(const fs::path& dir) {
  std::vector<std::string> done;
  const fs::path target = target_of(dir);
  const fs::path parent = parent_of(target);
  const std::string name = target.filename().string();
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return done;
  std::vector<fs::path> tmps, olds;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    const std::string entry_name = entry.path().filename().string();
    if (pid_t pid = writer_pid(entry_name, name, ".tmp-"); pid && !process_alive(pid)) tmps.push_back(entry.path());
    if (pid_t pid = writer_pid(entry_name, name, ".old-"); pid && !process_alive(pid)) olds.push_back(entry.path());
  }
  // This step must come before the clean-up below, which would otherwise delete the moved-aside
  // copy while no checkpoint stands at the target.
  if (!fs::exists(target, ec)) {
    // Killed between moving the old checkpoint aside and moving the new one
    // in: the old one is complete, the new one may not be.
    for (auto it = olds.begin(); it != olds.end(); ++it) {
      if (checkpoint_type(*it).empty()) continue;
      fs::rename(*it, target, ec);
      if (ec) throw zorvan_core::IOError("Cannot restore " + it->string() + " to " + target.string() + ": " +
                                         ec.message());
      done.push_back("restored the checkpoint " + target.string() + " from " + it->string() +
                     ", which an interrupted write had moved aside");
      // Taken off the list so the clean-up does not report it as removed. The erase invalidates
      // the iterator, hence the break right after it.
      olds.erase(it);
      break;
    }
  }
  for (const auto& leftovers : {tmps, olds})
    for (const auto& p : leftovers) {
      // A leftover that cannot be removed is only reported, since it does not stop the target from
      // being used.
      fs::remove_all(p, ec);
      if (ec)
        done.push_back("could not remove " + p.string() + " left by an interrupted checkpoint write: " + ec.message());
      else
        done.push_back("removed " + p.string() + " left by an interrupted checkpoint write");
    }
  return done;
}

// Creates the folder if needed and tests it by really writing a file, which also reveals a
// read-only or full file system that permission bits would not show.
void check_writable_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw zorvan_core::IOError("Cannot create the folder " + dir.string() + ": " + ec.message());
  if (!fs::is_directory(dir, ec)) throw zorvan_core::IOError(dir.string() + " is not a folder");
  const fs::path probe = dir / (".zorvan-write-probe-" + unique_suffix());
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) throw zorvan_core::IOError("The folder " + dir.string() + " is not writable: " + std::strerror(errno));
    out << "probe";
    // Closing flushes the buffered text, so a failed write is seen by the check that follows.
    out.close();
    if (!out) {
      fs::remove(probe, ec);
      throw zorvan_core::IOError("The folder " + dir.string() + " is not writable: " + std::strerror(errno));
    }
  }
  fs::remove(probe, ec);
}

// fill receives the temporary folder and must write everything there. If it throws, that folder is
// removed and the target stays as it was. Errors of zorvan_core pass through unchanged, while
// other standard exceptions become an IOError naming the target.
void write_dir_atomically(const fs::path& dir, const std::function<void(const fs::path&)>& fill) {
  const fs::path target = target_of(dir);
  const fs::path parent = parent_of(target);
  check_replaceable(target);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw_write_error(target, "cannot create " + parent.string() + ": " + ec.message());
  // Placed in the target's own parent so that the final step can be a plain rename within one
  // folder, and so that recover_interrupted_write finds it there.
  const fs::path tmp = parent / ("." + target.filename().string() + ".tmp-" + unique_suffix());
  try {
    fs::create_directories(tmp);
    fill(tmp);
    if (fs::exists(target)) {
      // A non-empty folder cannot be renamed over; move the old one aside first.
      const fs::path old = parent / ("." + target.filename().string() + ".old-" + unique_suffix());
      // Between this rename and the next one nothing exists at the target. A process killed here
      // leaves the ".old-" folder, which recover_interrupted_write moves back.
      fs::rename(target, old);
      try {
        fs::rename(tmp, target);
      } catch (...) {
        // The new folder could not be moved in, so the old checkpoint returns to its place before
        // the error goes on.
        fs::rename(old, target);
        throw;
      }
      // The new checkpoint is already in place, so a failure to delete the old one is ignored;
      // recovery can remove it once this process has ended.
      fs::remove_all(old, ec);
    } else {
      fs::rename(tmp, target);
    }
  } catch (const fs::filesystem_error& e) {
    fs::remove_all(tmp, ec);
    throw_write_error(target, e.code().message() + " (" + e.path1().string() + ")");
  } catch (const zorvan_core::Error&) {
    fs::remove_all(tmp, ec);
    throw;
  } catch (const std::exception& e) {
    fs::remove_all(tmp, ec);
    throw_write_error(target, e.what());
  }
}

void write_json_file(const fs::path& file, const Value& value) {
  // Truncates the file in place, so a failed write can leave it partial. Within a fill callback
  // the damage stays in the temporary folder, which is then removed.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw zorvan_core::IOError("Cannot write " + file.string() + ": " + std::strerror(errno));
  out << zorvan_core::json_dumps(value, {.indent = 2});
  out.close();
  // A full disk shows here, when the buffered text is flushed.
  if (!out) throw zorvan_core::IOError("Cannot write " + file.string() + ": " + std::strerror(errno));
}

// A file that cannot be opened is an IOError, while one that opens but does not parse is a
// ValueError.
Value read_json_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw zorvan_core::IOError("Checkpoint file " + file.string() + " is missing or unreadable");
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    return zorvan_core::json_loads(ss.str());
  } catch (const std::exception& e) {
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " is corrupted: " + e.what());
  }
}

namespace {

// Accepts a null pointer, so the result of find() can be passed directly; a missing key is then
// simply not a count.
bool is_count(const Value* v) { return v && v->is_int() && v->as_int() >= 0; }

// The cycle count and counters a run continues from: a damaged value must
// stop the run, not restart the count from the beginning.
void check_algorithm_progress(const Value& v, const fs::path& file) {
  const Value* iteration = v.find("iteration");
  if (!is_count(iteration))
    throw zorvan_core::ValueError("Checkpoint file " + file.string() +
                                  " has an \"iteration\" that is not a whole number of at least 0: " +
                                  (iteration ? zorvan_core::json_dumps(*iteration) : std::string("missing")));
  const Value* counters = v.find("counters");
  // Counters may be absent, unlike the iteration, but when present each one must be valid.
  if (!counters) return;
  if (!counters->is_dict())
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has \"counters\" that are not a JSON object");
  for (const auto& [name, count] : counters->as_dict())
    if (!is_count(&count))
      throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has a counter \"" + name +
                                    "\" that is not a whole number of at least 0: " + zorvan_core::json_dumps(count));
}

}  // namespace

// An empty expected_type accepts every type. The format version must match exactly, and only
// "Algorithm" checkpoints have their iteration and counters checked.
Value read_checkpoint_json(const fs::path& dir, const std::string& expected_type) {
  const fs::path file = dir / CHECKPOINT_JSON;
  Value v = read_json_file(file);
  if (!v.is_dict()) throw zorvan_core::ValueError("Checkpoint file " + file.string() + " is not a JSON object");
  const Value* type = v.find("type");
  if (!type || !type->is_string())
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has no \"type\"");
  if (!expected_type.empty() && type->as_string() != expected_type)
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " describes a " + type->as_string() +
                                  ", not a " + expected_type);
  const Value* version = v.find("format_version");
  if (!version || !version->is_int() || version->as_int() != CHECKPOINT_FORMAT_VERSION)
    throw zorvan_core::ValueError("Checkpoint file " + file.string() + " has an unsupported format_version");
  if (type->as_string() == "Algorithm") check_algorithm_progress(v, file);
  return v;
}

// Returns an empty string instead of throwing when the file is missing, unreadable or has no text
// type. The format version is not checked, so a checkpoint of another version still counts as one
// and can be replaced.
std::string checkpoint_type(const fs::path& dir) {
  try {
    Value v = read_json_file(dir / CHECKPOINT_JSON);
    if (const Value* t = v.find("type"); t && t->is_string()) return t->as_string();
  } catch (const std::exception&) {
  }
  return "";
}

// Stores tensors under their position and the names as a separate list: for ("a.weight", A) and
// ("a.bias", B) the archive holds p0 = A, p1 = B and names = ["a.weight", "a.bias"]. This keeps
// the order of the input.
void save_named_tensors(const NamedTensors& tensors, const fs::path& file) {
  torch::serialize::OutputArchive archive;
  c10::List<std::string> names;
  for (size_t i = 0; i < tensors.size(); ++i) {
    names.push_back(tensors[i].first);
    // Detached and copied to the CPU where needed, so the file carries no autograd history and
    // does not depend on the device that held the tensor.
    archive.write("p" + std::to_string(i), tensors[i].second.detach().to(torch::kCPU).contiguous());
  }
  archive.write("names", c10::IValue(names));
  try {
    archive.save_to(file.string());
  } catch (const c10::Error& e) {
    throw zorvan_core::IOError("Cannot write " + file.string() + ": " + e.what_without_backtrace());
  }
}

// Reads the name list first, then p0, p1 and so on by index, so the result has the order in which
// the tensors were saved.
NamedTensors load_named_tensors(const fs::path& file) {
  if (!fs::exists(file)) throw zorvan_core::IOError("Checkpoint file " + file.string() + " is missing");
  NamedTensors out;
  try {
    torch::serialize::InputArchive archive;
    archive.load_from(file.string());
    c10::IValue names;
    if (!archive.try_read("names", names) || !names.isList())
      throw zorvan_core::ValueError("Checkpoint file " + file.string() + " holds no parameter names");
    auto list = names.toList();
    for (size_t i = 0; i < list.size(); ++i) {
      torch::Tensor t;
      if (!archive.try_read("p" + std::to_string(i), t))
        throw zorvan_core::ValueError("Checkpoint file " + file.string() + " lacks parameter " +
                                      list.get(i).toStringRef());
      out.emplace_back(list.get(i).toStringRef(), t);
    }
  } catch (const zorvan_core::Error&) {
    // Rethrown as it is, so the precise messages above are not wrapped as "truncated or corrupted"
    // by the next handler.
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    // The what() of a c10::Error can include a long backtrace; this keeps just the message.
    if (auto* ce = dynamic_cast<const c10::Error*>(&e)) what = ce->what_without_backtrace();
    throw zorvan_core::IOError("Checkpoint file " + file.string() + " is truncated or corrupted: " + what);
  }
  return out;
}

}  // namespace zorvan_rl
