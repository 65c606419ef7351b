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
// Folders are written to a temporary sibling and renamed into place, so a
// reader never sees a half-written checkpoint. Every loader error names the
// offending file. Thread-safe for distinct folders.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "zorvan_core/value.h"
#include "zorvan_rl/rl_module.h"

namespace zorvan_rl {

inline constexpr int CHECKPOINT_FORMAT_VERSION = 1;
inline constexpr const char* CHECKPOINT_JSON = "checkpoint.json";
inline constexpr const char* WEIGHTS_FILE = "weights.pt";
inline constexpr const char* OPTIMIZER_FILE = "optimizer.pt";

// Fills a temporary sibling of `dir` with `fill(tmp)` and renames it over
// `dir` (an existing folder is replaced). On failure the temporary folder
// is removed and the error passes on.
void write_dir_atomically(const std::filesystem::path& dir,
                          const std::function<void(const std::filesystem::path& tmp)>& fill);

// Policy ids become folder names: throws ValueError unless `id` is one plain
// path component (not empty, ".", "..", no separators).
void check_policy_id(const std::string& id);

void write_json_file(const std::filesystem::path& file, const zorvan_core::Value& value);
// Parses a JSON file; IOError / ValueError naming the file.
zorvan_core::Value read_json_file(const std::filesystem::path& file);
// Reads <dir>/checkpoint.json and checks "type" (when `expected_type` is
// not empty) and "format_version"; errors name the file.
zorvan_core::Value read_checkpoint_json(const std::filesystem::path& dir,
                                        const std::string& expected_type = "");
// "Algorithm", "Policy", or "" when `dir` holds no readable descriptor.
std::string checkpoint_type(const std::filesystem::path& dir);

void save_named_tensors(const NamedTensors& tensors, const std::filesystem::path& file);
// IOError naming the file on a missing, truncated or corrupted file.
NamedTensors load_named_tensors(const std::filesystem::path& file);

}  // namespace zorvan_rl
