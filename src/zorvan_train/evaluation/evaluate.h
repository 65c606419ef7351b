// Evaluation of an agent against simulators: benchmark episodes (the teacher's
// view of every step, as typed step records), benchmark runs over the top
// skill's scenarios (the benchmark file's layout), recorded episodes (video
// frames) and the post-processing entry that writes the video and the
// benchmark file after training.
//
// Every episode asks the network manager of its context for a simulator of
// its own and hands it back when the episode ends, also on failure, so a
// benchmark of many episodes never holds more than one simulator at a time.
//
// The functions run on the caller's thread and drive the simulator client and
// the processor they create from there; they share no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zorvan_core/knackmill_context.h"
#include "zorvan_core/ndarray.h"
#include "zorvan_core/scenario.h"
#include "zorvan_core/trainer_config.h"
#include "zorvan_core/value.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/config/tickcard.h"

namespace zorvan_train::evaluation {

// An episode ended by an interrupt (simulator calls interrupted, see
// zorvan_core::sim::interrupt_calls): between two steps, or as the error of
// a simulator call the interrupt cancelled. Not a std::exception, so that
// handlers of ordinary errors, post-processing's among them, let it pass.
struct EpisodeInterrupted {};

// One benchmark episode's steps: TeacherStepData for a skill acting alone,
// CoordinatedTeacherStepData for a coordinated set or population.
using Dataset =
    std::variant<std::vector<config::TeacherStepData>, std::vector<config::CoordinatedTeacherStepData>>;
size_t dataset_size(const Dataset& dataset);

// A record's JSON-mode dump (arrays in actions as NumPy text, tuples as
// lists), every field present, absent ones null.
zorvan_core::Value dump_step(const config::TeacherStepData& record);
zorvan_core::Value dump_step(const config::CoordinatedTeacherStepData& record);

// Plays one episode of the context's skill without exploration on a new
// simulator, for at most `benchmark_config.num_steps_per_episode` steps or
// until the simulator reports termination, and returns one record per step.
//  - The context must carry the network-manager handle
//    (NetworkMgrActor::Handle); `target_config` is required (its protocol
//    picks the client); ValueError naming what is missing otherwise.
//  - `scenario` is sent to the simulator before its spaces are read.
//  - For a coordinated population the population amounts (name -> amount)
//    are merged into `env_init` (in place when given) before the simulator
//    is made with it.
//  - The agent's simulator spaces, and the skill's action space (a
//    selector's: Discrete over its children), are set from the simulator.
// Every error passes to the caller; the simulator is handed back to the
// network manager in every case.
Dataset inference_episode_benchmark(const zorvan_core::KnackmillContext& skill_context,
                                    const zorvan_core::BenchmarkConfig& benchmark_config = {},
                                    const std::optional<zorvan_core::Scenario>& scenario = std::nullopt,
                                    const zorvan_core::TrainerTargetConfig* target_config = nullptr,
                                    zorvan_core::Dict* env_init = nullptr);

// Benchmarks the agent's top skill: `num_episodes_per_scenario` episodes of
// every scenario (repeatable: uniform ranges are fixed at their midpoint),
// and per scenario the mean, median, population standard deviation, maximum
// and minimum of every state value over all its steps:
//   {top skill name: {"scenario-0": {"scenario_data": <scenario JSON or "">,
//                                    "episode-0": [<step>, ...], ...,
//                                    "aggregate": {"mean": {...}, "medians": {...},
//                                                  "std_dev": {...}, "max": {...},
//                                                  "min": {...}}}, ...}}
// A state key whose statistics cannot be computed (texts, maps, ragged
// lists) is logged ("unable to compute mean of <key> -- exception <error>")
// and left out. Other errors pass to the caller.
zorvan_core::Value benchmark(const zorvan_core::AgentPtr& agent, const actor::NetworkMgrActor::Handle& network_mgr,
                             const zorvan_core::BenchmarkConfig& benchmark_config,
                             const zorvan_core::TrainerTargetConfig* target_config);

// A video frame (rows x columns x 3, uint8, blue-green-red) from a render:
// an RGB image array is converted to BGR (the render is left untouched);
// a text is drawn in white on a black 480 x 640 frame, one line per line
// feed, starting at (10, 50) and 20 pixels apart. ValueError for an array
// OpenCV cannot convert.
zorvan_core::NdArray create_frame_from_obs(const zorvan_core::NdArray& obs);
zorvan_core::NdArray create_frame_from_obs(const std::string& text);
// A render of either kind as a frame (as above); any other value comes back
// unchanged.
zorvan_core::Value create_frame_from_obs(const zorvan_core::Value& obs);

// Records one episode of the context's skill with exploration: one frame per
// simulator step, at most `record_config.max_frames`; a later render that is
// no image is kept as it came (create_frame_from_obs) and the recording goes
// on. A simulator that renders nothing yet (no render mode chosen) is asked
// for "rgb_array" frames first, so every recording sets up rendering alike.
// Null when the simulator's first render is not an image. IOError "The
// simulator does not support rendering" when it cannot render; ValueError
// for a first frame that is not rows x columns x channels. The simulator is
// handed back in every case.
std::optional<std::vector<zorvan_core::Value>> inference_episode_record(
    const zorvan_core::KnackmillContext& skill_context, const std::optional<zorvan_core::RecordConfig>& record_config,
    const std::optional<zorvan_core::Scenario>& scenario, const zorvan_core::TrainerTargetConfig* target_config);

// The same for the agent's top skill.
std::optional<std::vector<zorvan_core::Value>> record(const zorvan_core::AgentPtr& agent,
                                                      const actor::NetworkMgrActor::Handle& network_mgr,
                                                      const std::optional<zorvan_core::RecordConfig>& record_config,
                                                      const std::optional<zorvan_core::Scenario>& scenario,
                                                      const zorvan_core::TrainerTargetConfig* target_config);

// The "aggregate" of a scenario from its state values (state key -> the
// list of the key's values): mean, median, population standard deviation,
// minimum and maximum, each stored as soon as it is computed; a key whose
// statistics fail is logged ("unable to compute mean of ...") and keeps
// what was stored before (the mean, median and deviation of nothing are
// NaN, its minimum fails).
zorvan_core::Value _aggregate(const zorvan_core::Dict& collected);

// A configured output file name as a path inside `output_dir`: the
// directory, "/" and the name, joined as text; a name with separators names
// a file in a sub-folder (created when the file is written), and a leading
// "/" stays under the directory too ("/run.avi" is "<dir>//run.avi"). A
// name that is empty, names a folder, or leaves the output directory through
// ".." is refused with ValueError naming `setting`.
std::filesystem::path output_file_path(const std::filesystem::path& output_dir, const std::string& file_name,
                                       const std::string& setting);

// The video file: MJPG at 24 fps, the first frame's size; missing parent
// folders are created. IndexError for an empty recording, ValueError for a
// frame that is no image, IOError when the file cannot be written.
void write_video_file(const std::filesystem::path& path, const std::vector<zorvan_core::Value>& frames);
// The benchmark file: the result as JSON on one line (Python's json.dumps
// form), replacing an earlier file; missing parent folders are created.
void write_benchmark_file(const std::filesystem::path& path, const zorvan_core::Value& benchmark_json);
// Prints an error's trace (its type and text, then every error nested in it)
// to stderr.
void print_trace(const std::exception& error);

// After training: creates `output_dir` (with its parents), records the top
// skill to an MJPG video at 24 fps when `postprocess_config.record` is set
// (written when its avi_file_name is), benchmarks it to a JSON file when
// `postprocess_config.benchmark` is set. A failure inside either output is
// logged ("Error during recording" / "Error during benchmarking" and the
// error's text) and the next output still runs; errors before them (the
// directory) pass to the caller. Without a network manager both outputs
// fail and are logged. An interrupt is no failure: EpisodeInterrupted
// leaves postprocess at once, unlogged.
void postprocess(const zorvan_core::AgentPtr& agent, const std::optional<actor::NetworkMgrActor::Handle>& network_mgr,
                 const zorvan_core::PostProcessingConfig& postprocess_config,
                 const zorvan_core::TrainerTargetConfig& target_config, const std::filesystem::path& output_dir);

}  // namespace zorvan_train::evaluation
