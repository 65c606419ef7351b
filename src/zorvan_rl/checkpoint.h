// Checkpoint files of the engine (no pickle): JSON descriptors plus tensors
// written with torch::save.
//
//   <algorithm dir>/checkpoint.json  {"type":"Algorithm","format_version":1,
//                                     "policy_ids":[…],"iteration":…,"counters":{…},"config":{…}}
//   <algorithm dir>/policies/<policy id>/   a policy folder
//   <policy dir>/checkpoint.json     {"type":"Policy","format_version":1,"policy_id":…,
//                                     "module_class":…,"observation_space":…,
//                                     "action_space":…,"model_config":{…}}
//   <policy dir>/weights.pt          named parameter tensors
//   <policy dir>/optimizer.pt        optional optimiser and learner state
//
// Folders are written to a temporary sibling ".<name>.tmp-<pid>-…" and
// renamed into place (an existing checkpoint is first moved to
// ".<name>.old-<pid>-…"), so a reader never sees a half-written checkpoint;
// a write that a kill interrupted is put right by recover_interrupted_write.
// A folder that is not a checkpoint of ours is never replaced. Every loader
// and writer error names the offending file. Thread-safe for distinct folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zorvan_core/value.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_rl {

inline constexpr int CHECKPOINT_FORMAT_VERSION = 1;
inline constexpr const char* CHECKPOINT_JSON = "checkpoint.json";
inline constexpr const char* WEIGHTS_FILE = "weights.pt";
inline constexpr const char* OPTIMIZER_FILE = "optimizer.pt";

// Fills a temporary sibling of `dir` with `fill(tmp)` and renames it over
// `dir` (an existing checkpoint is replaced). On failure the temporary
// folder is removed and the error passes on; file-system failures (disk
// full, no permission) become IOError naming the folder.
void write_dir_atomically(const std::filesystem::path& dir,
                          const std::function<void(const std::filesystem::path& tmp)>& fill);

// Throws IOError when `dir` may not be replaced by a checkpoint: it is not a
// folder, or a non-empty folder without a readable checkpoint.json of ours.
// A missing or empty folder is fine.
void check_replaceable(const std::filesystem::path& dir);

// Puts right a write of `dir` that a kill interrupted: when `dir` is missing
// and a ".<name>.old-*" sibling left by a dead writer holds the previous
// checkpoint, that one is moved back; ".<name>.tmp-*" siblings and, once
// `dir` exists, ".<name>.old-*" siblings of dead writers are removed.
// Siblings of live processes are left alone. Returns one line per action.
std::vector<std::string> recover_interrupted_write(const std::filesystem::path& dir);

// Creates `dir` (and its parents) when needed and proves that files can be
// created in it; IOError naming the folder and the reason otherwise.
void check_writable_dir(const std::filesystem::path& dir);

// Policy ids become folder names: throws ValueError unless `id` is one plain
// path component (not empty, ".", "..", no separators).
void check_policy_id(const std::string& id);

void write_json_file(const std::filesystem::path& file, const zorvan_core::Value& value);
// Parses a JSON file; IOError / ValueError naming the file.
zorvan_core::Value read_json_file(const std::filesystem::path& file);
// Reads <dir>/checkpoint.json and checks "type" (when `expected_type` is
// not empty) and "format_version", and of an Algorithm descriptor its
// "iteration" and "counters" (whole numbers of at least 0); errors name the
// file.
zorvan_core::Value read_checkpoint_json(const std::filesystem::path& dir,
                                        const std::string& expected_type = "");
// "Algorithm", "Policy", or "" when `dir` holds no readable descriptor.
std::string checkpoint_type(const std::filesystem::path& dir);

void save_named_tensors(const NamedTensors& tensors, const std::filesystem::path& file);
// IOError naming the file on a missing, truncated or corrupted file.
NamedTensors load_named_tensors(const std::filesystem::path& file);

}  // namespace zorvan_rl
