/*
 * Runs one skill of an agent: turns simulator sensors into the policy's observation, picks an
 * action with the loaded policy, and lets the teacher shape the action and score the step. A step
 * goes through prepare, policy action and finish; the single and the batched path share these
 * stages. The observation space depends on sensor space, filter keys, action space and mask, so
 * the setters derive it again. A selector owns child cells and forwards the step to the chosen
 * one, while a controller skill bypasses the policy. `init` has to run before stepping; the policy
 * arrives later through a model load.
 */
#include "zorvan_train/v2/knackcell.h"

#include <c10/util/Exception.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/network/network_util.h"
#include "zorvan_core/network/remote_clients.h"
#include "zorvan_core/pyfmt.h"
#include "zorvan_core/settings.h"
#include "zorvan_core/space_utils.h"
#include "zorvan_rl/distributions.h"
#include "zorvan_train/knackmills/knackmills.h"
#include "zorvan_train/knackmills/remote_impl.h"
#include "zorvan_train/utils/space_utils.h"

namespace zorvan_train::v2 {

namespace fs = std::filesystem;
namespace su = zorvan_core::space_utils;
using zorvan_core::DType;
using zorvan_core::Error;
using zorvan_core::NdArray;
using zorvan_core::Shape;
using zorvan_core::SpaceKind;
using zorvan_core::ValueError;

namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_train.v2.knackcell">(); }

const char* py_bool(bool b) { return b ? "True" : "False"; }

// The error's own text; libtorch's C++ backtrace goes to the debug log.
std::string error_text(const std::exception& e) {
  if (const auto* c10 = dynamic_cast<const c10::Error*>(&e)) {
    log()->debug("libtorch backtrace: {}", c10->what());
    return c10->what_without_backtrace();
  }
  return e.what();
}

std::string names_text(const std::vector<std::string>& names) {
  List out;
  for (const auto& n : names) out.emplace_back(n);
  return zorvan_core::py_repr(Value(std::move(out)));
}

Value names_value(const std::vector<std::string>& names) {
  List out;
  for (const auto& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

std::string space_text(const SpacePtr& space) { return space ? space->to_string() : "None"; }

// Texts of the sensor-processing trace (debug level only).
std::string key_list_text(const Value& v) {
  if (!v.is_dict()) return "not a dict";
  List keys;
  for (const auto& [k, item] : v.as_dict()) keys.emplace_back(k);
  return zorvan_core::py_repr(Value(std::move(keys)));
}

std::string type_text(const Value& v) { return std::string(v.kind_name()); }

std::string first_chars(const std::string& text, size_t n) { return text.substr(0, n); }

// [(key, type, size)] over a map: the size is the shape, else the length,
// else the start of the value's text (or "no shape" for `shape_only`).
std::string content_text(const Value& v, bool shape_only) {
  // A value that is not a map prints the same as an empty map, so the trace never fails on odd
  // input.
  if (!v.is_dict()) return "[]";
  std::string out = "[";
  bool first = true;
  for (const auto& [k, item] : v.as_dict()) {
    std::string size;
    if (item.is_array())
      size = zorvan_core::py_shape_repr(item.as_array().shape());
    else if (shape_only)
      size = "'no shape'";
    else if (item.is_sequence() || item.is_dict() || item.is_string())
      size = std::to_string(item.is_dict() ? item.as_dict().size() : item.is_string() ? item.as_string().size()
                                                                                     : item.items().size());
    else
      size = zorvan_core::py_repr(Value(first_chars(zorvan_core::py_str(item), 100)));
    // One entry holds the quoted key, the kind and the size; an array of shape (3,) under "pos"
    // starts with ('pos' and ends with (3,)).
    out += std::string(first ? "" : ", ") + "(" + zorvan_core::py_repr(Value(k)) + ", '" + std::string(item.kind_name()) +
           "', " + size + ")";
    first = false;
  }
  return out + "]";
}

std::string head_text(const NdArray& flat, size_t n) {
  std::vector<double> values = flat.to_doubles();
  // Only the first `n` values reach the text, which keeps a wide observation from flooding the
  // debug log.
  if (values.size() > n) values.resize(n);
  List out;
  for (double x : values) out.emplace_back(x);
  return zorvan_core::py_repr(Value(std::move(out)));
}

bool contains_name(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}


// A double as an integer index, refusing NaN and values no int64 holds.
int64_t checked_integer(double x, const char* what) {
  if (std::isnan(x)) throw ValueError(std::string("Cannot use NaN as ") + what);
  // The bounds lie just inside the int64 range (about 9.22e18), because casting a double beyond it
  // is undefined behaviour in C++. Infinities are caught by the same comparison. Truncation goes
  // toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (x >= 9.2e18 || x <= -9.2e18) throw ValueError(std::string("Value out of range for ") + what);
  return static_cast<int64_t>(std::trunc(x));
}

// Any numeric leaf structure as a flat vector of doubles.
std::vector<double> flat_doubles(const Value& action) {
  std::vector<double> out;
  if (action.is_null()) throw zorvan_core::TypeError("Cannot fit a null action to an action space");
  if (action.is_array()) return action.as_array().to_doubles();
  if (action.is_sequence()) {
    // Nested lists are walked depth first, so [[1, 2], [3]] comes out as 1, 2, 3. The nesting
    // itself is lost here; `shape_of` recovers it when it is regular.
    for (const auto& item : action.items()) {
      auto part = flat_doubles(item);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  out.push_back(action.as_double());
  return out;
}

// The shape of a nested list as an array, rows first; none when it is ragged.
std::optional<Shape> nested_shape(const Value& value) {
  if (value.is_array()) return value.as_array().shape();
  if (!value.is_sequence()) return Shape{};
  const auto& items = value.items();
  Shape inner;
  // The first item sets the inner shape and later items have to match it. [[1, 2], [3, 4]] gives
  // (2, 2); [[1, 2], [3]] gives none; an empty list gives (0).
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<Shape> part = nested_shape(items[i]);
    if (!part || (i > 0 && *part != inner)) return std::nullopt;
    inner = std::move(*part);
  }
  Shape out{static_cast<int64_t>(items.size())};
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// The shape an array made from the action has: an array's own, a nested
// list's rows and columns (ragged lists count as flat), a scalar's none.
Shape shape_of(const Value& action, size_t count) {
  if (!action.is_array() && !action.is_sequence()) return {};
  std::optional<Shape> shape = nested_shape(action);
  // The nested shape is used only when its product equals the number of flat values. The ragged
  // [[1, 2], [3]] has no such shape, so its three values become a plain row of shape (3).
  if (shape) {
    int64_t size = 1;
    for (int64_t d : *shape) size *= d;
    if (size == static_cast<int64_t>(count)) return *shape;
  }
  return {static_cast<int64_t>(count)};
}

// The action as an array of `dtype` in its own shape, values unchanged
// (fractions truncated toward zero for an integer type).
NdArray converted_array(const Value& action, DType dtype) {
  std::vector<double> flat = flat_doubles(action);
  NdArray out(dtype, shape_of(action, flat.size()));
  const bool integer = !zorvan_core::dtype_is_float(dtype);
  for (size_t i = 0; i < flat.size(); ++i) {
    double x = flat[i];
    // Checked before it is stored, so a NaN or an oversized value raises an error instead of an
    // undefined conversion.
    if (integer) x = static_cast<double>(checked_integer(x, "an integer action element"));
    out.set(static_cast<int64_t>(i), x);
  }
  return out;
}

// Values into an array of `dtype`, each clipped to [lo(i), hi(i)] first, so
// an integer element type never sees an out-of-range or NaN double.
template <typename Lo, typename Hi>
NdArray clipped_array(const std::vector<double>& values, Shape shape, DType dtype, Lo lo, Hi hi) {
  NdArray out(dtype, std::move(shape));
  const bool integer = !zorvan_core::dtype_is_float(dtype);
  for (size_t i = 0; i < values.size(); ++i) {
    double x = values[i];
    // The bounds are asked for by flat index, so each element can have limits of its own.
    const double l = lo(i), h = hi(i);
    // NaN has no integer form, hence the error for integer types. For a float type it skips the
    // clipping and is stored as NaN.
    if (integer && std::isnan(x)) throw ValueError("Cannot convert NaN to an integer action element");
    if (!std::isnan(x)) x = std::min(std::max(x, l), h);
    // Truncation follows the clipping: with limits 0 and 5, 7.9 becomes 5 and 4.7 becomes 4.
    if (integer) x = std::trunc(x);
    out.set(static_cast<int64_t>(i), x);
  }
  return out;
}

// The weight fingerprint: SHA-256 over name + raw bytes in name order.
std::string weights_hash_short(const zorvan_rl::PolicyPtr& policy) {
  try {
    zorvan_rl::NamedTensors weights = policy->get_weights();
    std::vector<std::string> keys;
    for (const auto& [name, tensor] : weights) keys.push_back(name);
    // Sorted names make the digest independent of the order in which the policy lists its weights.
    std::sort(keys.begin(), keys.end());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The fingerprint only feeds a log line, so a failure here gives "unknown" and cannot stop a
    // model from being installed.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return "unknown";
    for (const auto& key : keys) {
      EVP_DigestUpdate(ctx.get(), key.data(), key.size());
      torch::Tensor t;
      for (const auto& [name, tensor] : weights)
        if (name == key) t = tensor.contiguous().cpu();
      // The digest reads raw memory, which is why the tensor was made contiguous and moved to the
      // CPU above. Ten float32 values, for example, contribute 40 bytes.
      EVP_DigestUpdate(ctx.get(), t.data_ptr(), t.numel() * t.element_size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length < 8) return "unknown";
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Eight of the 32 digest bytes are kept, which gives a text of 16 hex characters.
    for (int i = 0; i < 8; ++i) {
      out.push_back(hex[digest[i] >> 4]);
      out.push_back(hex[digest[i] & 15]);
    }
    return out;
  } catch (const std::exception&) {
    return "unknown";
  }
}

// Compares whole path components, so "/data/ck" is no parent of "/data/ck2", as a text prefix test
// would claim. The root counts as inside itself. Both paths have to be in canonical form already,
// since ".." and symbolic links are not resolved here.
bool is_subpath(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool is_url(const std::string& uri, const char* scheme) {
  const size_t n = std::strlen(scheme);
  if (uri.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return false;
  return true;
}

// A path component for downloaded files and policy folders: one name that
// cannot leave its folder.
bool safe_component(const std::string& name) {
  // The empty name and the two dot names refer to a folder itself or its parent. Both kinds of
  // slash are refused whatever the platform, and a NUL would end the name early in C file calls.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string read_text_file(const fs::path& file) {
  // A file that cannot be opened reads as an empty text; no error is raised at this point.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The metadata of a checkpoint.json, or null when the text is no checkpoint
// metadata (not JSON, or no known "type").
Value checkpoint_meta(const std::string& text) {
  try {
    Value meta = zorvan_core::json_loads(text);
    if (!meta.is_dict() || !meta.get("type").is_string()) return Value();
    const std::string& type = meta.at("type").as_string();
    // Other JSON, such as a list or a map of another type, gives null. `download_checkpoint` takes
    // that as a sign that the URL names a folder and not the metadata file.
    return type == "Policy" || type == "Algorithm" ? meta : Value();
  } catch (const std::exception&) {
    return Value();
  }
}

// A checkpoint served over http(s). `folder_url` ends with "/"; `query`
// (empty or starting with "?") is kept on every file fetched, so a URL
// naming a revision fetches every file of that revision.
class CheckpointFetch {
 public:
  CheckpointFetch(std::string folder_url, std::string query, const zorvan_core::network::DownloadOptions& options)
      : folder_url_(std::move(folder_url)), query_(std::move(query)), options_(options) {}

  // checkpoint.json and the files it names, into the folder `into`.
  void whole_folder(const fs::path& into) {
    fs::create_directories(into);
    // The metadata has to arrive first, because it says which other files belong to the
    // checkpoint.
    fetch("checkpoint.json", into / "checkpoint.json");
    companions(checkpoint_meta(read_text_file(into / "checkpoint.json")), into);
  }

  // The files a checkpoint.json (already in `into`) names: a policy's
  // weights, or each policy folder of an algorithm checkpoint.
  void companions(const Value& meta, const fs::path& into) {
    if (meta.is_null())
      throw ValueError("the checkpoint.json at " + zorvan_core::mask_url(folder_url_) + " is no checkpoint metadata");
    // A policy checkpoint has its weights directly beside the metadata, whereas an algorithm
    // checkpoint keeps one subfolder per policy.
    if (meta.at("type").as_string() == "Policy") {
      fetch("weights.pt", into / "weights.pt");
      return;
    }
    const Value ids = meta.get("policy_ids");
    if (!ids.is_sequence())
      throw ValueError("the checkpoint at " + zorvan_core::mask_url(folder_url_) + " has no \"policy_ids\" list");
    // An id from the downloaded metadata becomes both a folder name and a part of the URL, so it
    // is checked before either use. An id that is not a text turns into the empty name, which the
    // check refuses.
    for (const auto& id : ids.items()) {
      const std::string name = id.is_string() ? id.as_string() : std::string();
      if (!safe_component(name))
        throw ValueError("the checkpoint at " + zorvan_core::mask_url(folder_url_) + " names an unsafe policy id");
      const fs::path dir = into / "policies" / name;
      fs::create_directories(dir);
      fetch("policies/" + name + "/checkpoint.json", dir / "checkpoint.json");
      fetch("policies/" + name + "/weights.pt", dir / "weights.pt");
    }
  }

 private:
  void fetch(const std::string& relative, const fs::path& to) {
    // The query goes after the file name: folder "ck/", file "weights.pt" and query "?rev=2" give
    // "ck/weights.pt?rev=2".
    zorvan_core::network::download_file(folder_url_ + relative + query_, to, options_);
  }

  std::string folder_url_;
  std::string query_;
  zorvan_core::network::DownloadOptions options_;
};

// Fetches the checkpoint that `url` names into `model_path` (a new path in
// a folder of our own). The URL may name the checkpoint's folder ("…/ck",
// "…/ck/") or its checkpoint.json ("…/ck/checkpoint.json"); a query part is
// kept on every request.
void download_checkpoint(const std::string& url, const fs::path& model_path,
                         const zorvan_core::network::DownloadOptions& options) {
  // The query is split off first, so that a "/" inside it is not taken for a path separator.
  // Without a "?" the position is npos and `base` is the whole URL.
  const size_t q = url.find('?');
  const std::string base = url.substr(0, q);
  const std::string query = q == std::string::npos ? std::string() : url.substr(q);
  if (!base.empty() && base.back() == '/') {
    CheckpointFetch(base, query, options).whole_folder(model_path);
    return;
  }
  // The URL names a file: the checkpoint's metadata, whose companions lie
  // beside it; anything else is taken for the name of the folder.
  const fs::path staging = model_path.parent_path() / ".download";
  std::string file_error;
  try {
    // A URL without a trailing slash is ambiguous, so it is first fetched as a file; only the
    // content tells whether it was the metadata.
    zorvan_core::network::download_file(url, staging, options);
    Value meta = checkpoint_meta(read_text_file(staging));
    if (!meta.is_null()) {
      fs::create_directories(model_path);
      fs::rename(staging, model_path / "checkpoint.json");
      // Cutting after the last "/" turns "x/ck/checkpoint.json" into "x/ck/", the folder in which
      // the companion files are looked for.
      CheckpointFetch(base.substr(0, base.find_last_of('/') + 1), query, options).companions(meta, model_path);
      return;
    }
    file_error = "it is no checkpoint.json";
  } catch (const zorvan_core::IOError& e) {
    // The reason is kept, because a failure of the folder attempt below reports both causes in one
    // message.
    file_error = e.what();
  }
  // The error code form is used because the staging file may not exist, or may not be removable,
  // and neither should stop the folder attempt.
  std::error_code ec;
  fs::remove(staging, ec);
  try {
    CheckpointFetch(base + "/", query, options).whole_folder(model_path);
  } catch (const std::exception& e) {
    throw zorvan_core::IOError(std::string(e.what()) + " (as a file: " + file_error + ")");
  }
}

}  // namespace

// A field counts as soon as it is set, even when it holds a null space or an empty list of keys.
// Such a bundle is not empty and will be applied.
bool ObservationSchemaBundle::empty() const {
  return !sim_sensor_space && !action_space && !filter_keys && !plexora_sensor_space &&
         !filtered_plexora_sensor_space && !action_mask_space && !no_action_mask && !observation_space;
}

// ---------------------------------------------------------------- construction

Knackcell::Knackcell(KnackmillContext ctx, ObservationSchemaBundlePtr bundle) : context(std::move(ctx)) {
  // A null or empty bundle is replaced by a fresh empty one, so the member is never null and
  // `init` can ask it directly whether there is something to apply.
  observation_schema_bundle =
      bundle && !bundle->empty() ? std::move(bundle) : std::make_shared<ObservationSchemaBundle>();
  sim_sensor_space = context.skill->get_sim_sensor_space();
  action_space = context.skill->get_action_space();
  if (action_space) {
    // The mask space and the no-action mask are always taken from the action space. Wherever that
    // space changes, both have to be taken again, or masks of the former size would remain.
    action_mask_space = action_space->get_action_mask_space();
    no_action_mask = Value(action_space->get_no_action_mask());
  }
}

std::optional<fs::path> Knackcell::confinement_root() {
  const std::string configured = zorvan_core::settings::get_string("ZORVAN_CHECKPOINT_ROOT");
  if (configured.empty()) return std::nullopt;
  // The weakly canonical form resolves links and ".." in the part that exists and accepts a tail
  // that does not. `is_subpath` relies on this form.
  return fs::weakly_canonical(fs::absolute(fs::path(configured)));
}

fs::path Knackcell::checkpoint_root() {
  // With a configured root, downloads land inside it too, so the confinement check and the
  // download folder use one setting. Otherwise the system's temporary directory is used.
  if (auto root = confinement_root()) return *root;
  return fs::weakly_canonical(fs::temp_directory_path());
}

const std::vector<zorvan_core::SensorPtr>& Knackcell::agent_sensors() const {
  // A static empty list allows returning a reference even when the context has no agent.
  static const std::vector<zorvan_core::SensorPtr> none;
  return context.agent ? context.agent->sensors() : none;
}

su::SkillGroupSources Knackcell::skill_group_sources() const {
  su::SkillGroupSources sources;
  for (const auto& processor : skill_group_knackmills) {
    // The callback captures a raw pointer owned by `skill_group_knackmills`. The sources are
    // therefore meant for immediate use and must not outlive that list, which a new wiring run
    // clears.
    knackmills::Knackroot* raw = processor.get();
    sources.push_back({raw->get_skill_name(), raw->get_action_space(),
                       [raw](const Value& sim_sensors) { return raw->_execute(sim_sensors); }});
  }
  return sources;
}

void Knackcell::default_filter_keys() {
  // Keys that are already set win, so the setters can call this repeatedly without undoing a
  // bundle's choice.
  if (!filter_keys.empty()) return;
  if (teacher) {
    filter_keys = teacher->filtered_sensor_space();
  } else if (controller) {
    filter_keys = controller->filtered_sensor_space();
  }
  // An empty list from the teacher or controller means no choice was made, and the names of the
  // agent's sensors are used instead.
  if (filter_keys.empty())
    for (const auto& sensor : agent_sensors()) filter_keys.push_back(sensor->name());
}

void Knackcell::init() {
  // Wiring runs first: it creates the teacher or controller that supplies the default filter keys,
  // and it may replace a selector's action space. A bundle applied afterwards overrides what
  // wiring set.
  _init_knackroot();
  if (!observation_schema_bundle->empty()) {
    _apply_observation_schema_bundle(observation_schema_bundle);
    log()->info("[init] Applied schema bundle. filter_keys={}", names_text(filter_keys));
  }
  if (filter_keys.empty()) {
    default_filter_keys();
    log()->info("[init] Set filter_keys from teacher/controller: {}", names_text(filter_keys));
  }
  log()->debug("[init] Before _initialize_observation_spaces: filter_keys={}, sim_sensor_space={}",
               names_text(filter_keys), py_bool(sim_sensor_space != nullptr));
  // Derives the sensor and observation spaces from the sensor space and filter keys in force, in
  // place of those a bundle brought. Without a sensor space they are cleared.
  _initialize_observation_spaces();
  log()->debug("[init] After _initialize_observation_spaces: filtered_plexora_sensor_space={}, observation_space={}",
               space_text(filtered_plexora_sensor_space), space_text(observation_space));
  _is_initialized = true;
  done = false;
  log()->debug("Knackcell initialized for skill: {}", context.skill->get_name());
  log()->debug("Component ready to receive model checkpoint");
}

// ---------------------------------------------------------------- wiring

void Knackcell::_init_knackroot() {
  using zorvan_core::ImplKind;
  const zorvan_core::SkillPtr& skill = context.skill;
  const std::string& name = skill->get_name();
  // Only a remote skill needs the search below. It tries an endpoint from the connection URLs,
  // then the network manager, then loading in this process; under the cluster rule a missing
  // endpoint ends the search with an error.
  if (!skill->is_remote()) {
    if (skill->is_controller()) {
      controller = skill->make_controller();
    } else {
      teacher = skill->make_teacher();
    }
  } else {
    const std::string& reference = skill->get_impl_cls();
    std::string version;
    try {
      // A version that cannot be read does not stop the wiring; the client is then told "latest".
      version = knackmills::remote_impl_version(reference);
    } catch (const std::exception&) {
      version = "latest";
    }
    const Value urls = context.connection_urls.is_dict() ? context.connection_urls : Value::dict();
    // An endpoint listed for this very skill beats the shared one. With {"grasp": "a:1"} by name
    // and a single "b:2", the skill "grasp" gets "a:1" and others get "b:2". An empty text in the
    // named map also falls through to the shared entry.
    auto endpoint_for = [&](const char* by_name_key, const char* single_key) {
      std::string endpoint;
      const Value by_name = urls.get(by_name_key);
      if (by_name.is_dict() && by_name.get(name).is_string()) endpoint = by_name.at(name).as_string();
      if (endpoint.empty() && urls.get(single_key).is_string()) endpoint = urls.at(single_key).as_string();
      return endpoint;
    };
    const std::string controller_endpoint = endpoint_for("remote_controller_by_name", "remote_controller");
    const std::string teacher_endpoint = endpoint_for("remote_teacher_by_name", "remote_teacher");
    const bool is_controller = skill->is_controller();
    const std::string& endpoint = is_controller ? controller_endpoint : teacher_endpoint;
    const char* kind = is_controller ? "controller" : "teacher";
    if (!endpoint.empty()) {
      zorvan_core::network::RemoteClientOptions opts;
      opts.run_id = is_controller ? "v2-remote-controller" : "v2-remote-skill";
      opts.sim_id = name;
      opts.env_id = "v2-" + name;
      opts.address = endpoint;
      opts.remote_url = reference;
      opts.protocol = "grpc";
      opts.version = version;
      if (is_controller) {
        auto client = std::make_shared<zorvan_core::network::RemoteControllerClient>(opts);
        controller = client;
        client->init();
      } else {
        auto client = std::make_shared<zorvan_core::network::RemoteTeacherClient>(opts);
        teacher = client;
        client->init();
      }
    } else if (context.scale_via_cluster) {
      // Under the cluster rule a missing endpoint is an error, so the skill is not quietly run in
      // this process instead.
      throw ValueError(std::string("scale_via_cluster=True requires a remote_") + kind + " endpoint for skill '" +
                       name + "'");
    } else if (context.has_network_mgr()) {
      if (is_controller) {
        controller = knackmills::create_remote<zorvan_core::SkillController>(context, ImplKind::Controller, reference);
      } else {
        teacher = knackmills::create_remote<zorvan_core::SkillTeacher>(context, ImplKind::Teacher, reference);
      }
    } else {
      log()->info("Loading remote {} in-process for skill '{}' from {}", kind, name, reference);
      if (is_controller) {
        controller = zorvan_core::make_controller(reference, Value(skill->get_env_init()));
      } else {
        teacher = zorvan_core::make_teacher(reference, Value(skill->get_env_init()));
      }
    }
  }

  // Cleared first, so that running the wiring again does not add the group's cells a second time.
  skill_group_knackmills.clear();
  post_skill_group_knackmill = nullptr;
  // Cells built for a skill group do not build group cells themselves. Without this stop, the two
  // skills of one group would create each other without end.
  if (!context.for_skill_group && context.agent) {
    auto group_context = [&](const zorvan_core::SkillPtr& other) {
      KnackmillContext c;
      c.agent = context.agent;
      c.skill = other;
      c.network_mgr = context.network_mgr;
      c.is_training = false;
      c.is_validating = context.is_validating;
      c.for_skill_group = true;
      c.perceptors_handled_externally = context.perceptors_handled_externally;
      return c;
    };
    for (const auto& group : context.agent->skill_groups()) {
      if (group.get_second_skill()->get_name() == name) {
        auto first = context.agent->get_node_by_name(group.get_first_skill()->get_name());
        // The cell of a group's second skill holds the first skill as a sensor source:
        // `skill_group_sources` offers its result to the sensor conversion.
        skill_group_knackmills.push_back(knackmills::make_knackmill(group_context(first)));
      }
      // A skill may be second in several groups and collects one source for each, but it keeps a
      // single following cell: a later matching group replaces an earlier one.
      if (group.get_first_skill()->get_name() == name)
        post_skill_group_knackmill = knackmills::make_knackmill(group_context(group.get_second_skill()));
    }
  }
  if (dynamic_cast<const zorvan_core::SkillSelector*>(skill.get())) _initialize_selector_child_processors();
}

void Knackcell::_initialize_selector_child_processors() {
  auto selector = std::dynamic_pointer_cast<zorvan_core::SkillSelector>(context.skill);
  const std::vector<std::string> names = selector->get_children();
  for (const auto& child_name : names) {
    auto child = context.agent->get_node_by_name(child_name);
    // The children receive the sensor space before their cells are built, because the constructor
    // reads it from the skill.
    child->set_sim_sensor_space(sim_sensor_space);
  }
  // One choice per child, in the order of `names`. The child cells below are made in the same
  // order, so index 2 of Discrete(3) is the third child in both places.
  action_space = zorvan_core::Discrete::make(static_cast<int64_t>(names.size()));
  selector->set_action_space(action_space);
  action_mask_space = action_space->get_action_mask_space();
  no_action_mask = Value(action_space->get_no_action_mask());
  // A selector inside a skill group gets its action space but no child cells; `finish_step` tests
  // the same flag and does not route to children there.
  if (context.for_skill_group) return;

  // The cells are collected in a local list and moved over at the end, so a child that fails to
  // load leaves the former children in place.
  std::vector<std::unique_ptr<Knackcell>> made;
  for (const auto& child_name : names) {
    auto child_skill = context.agent->get_node_by_name(child_name);
    KnackmillContext c;
    c.agent = context.agent;
    c.skill = child_skill;
    c.network_mgr = context.network_mgr;
    c.is_training = false;
    c.is_validating = context.is_validating;
    c.perceptors_handled_externally = context.perceptors_handled_externally;
    // Every other field keeps its default (no endpoint hints, no cluster
    // rule): a remote child loads through the network manager.
    auto cell = std::make_unique<Knackcell>(std::move(c), observation_schema_bundle);
    cell->init();
    // A controller child computes its action without a policy, so only the other children need a
    // checkpoint, and for them a missing one is an error at start-up and not at the first step.
    if (!child_skill->is_controller()) {
      const std::string uri = child_skill->get_checkpoint_uri();
      if (uri.empty())
        throw Error("Selector child skill '" + child_skill->get_name() + "' is missing checkpoint_uri");
      // The location comes from the child skill's own definition, so the restriction to the
      // checkpoint root that `update_model` applies is switched off.
      cell->load_model(uri, false);
    }
    made.push_back(std::move(cell));
  }
  child_knackmills = std::move(made);
}

// ---------------------------------------------------------------- spaces

void Knackcell::_apply_observation_schema_bundle(const ObservationSchemaBundlePtr& bundle) {
  if (!bundle) throw zorvan_core::TypeError("bundle must be an observation schema bundle, got None");
  observation_schema_bundle = bundle->empty() ? std::make_shared<ObservationSchemaBundle>() : bundle;
  const ObservationSchemaBundle& b = *bundle;
  // Fields that are not set leave the cell's current value alone, so a partial bundle changes only
  // what it carries.
  if (b.sim_sensor_space) sim_sensor_space = *b.sim_sensor_space;
  if (b.action_space) action_space = *b.action_space;
  if (b.filter_keys) filter_keys = *b.filter_keys;
  if (b.plexora_sensor_space) plexora_sensor_space = *b.plexora_sensor_space;
  if (b.filtered_plexora_sensor_space) filtered_plexora_sensor_space = *b.filtered_plexora_sensor_space;
  // When the bundle brings no mask space, it is taken from the action space in force, which this
  // bundle may just have replaced. Keeping the old one could leave a mask of the wrong size. The
  // no-action mask below follows the same rule.
  if (b.action_mask_space) {
    action_mask_space = *b.action_mask_space;
  } else {
    action_mask_space = action_space ? action_space->get_action_mask_space() : nullptr;
  }
  if (b.no_action_mask) {
    no_action_mask = *b.no_action_mask;
  } else {
    no_action_mask = action_space ? Value(action_space->get_no_action_mask()) : Value();
  }
  if (b.observation_space) observation_space = *b.observation_space;
  // An observation space that carries an "action_mask" entry has to agree with the mask space now
  // in force. The entries are copied and a new space is made, so another holder of the bundle's
  // space sees no change.
  if (observation_space && action_mask_space && observation_space->kind() == SpaceKind::Dict) {
    const auto& dict = static_cast<const zorvan_core::DictSpace&>(*observation_space);
    if (dict.get("action_mask")) {
      zorvan_core::DictSpace::Entries entries = dict.spaces();
      for (auto& [key, sub] : entries)
        if (key == "action_mask") sub = action_mask_space->flatten();
      observation_space = zorvan_core::DictSpace::make(std::move(entries));
    }
  }
  log()->info(
      "[Knackcell] Applied schema bundle: sim_sensor_space_present={} action_space_present={} filter_keys={} "
      "filtered_space_present={}",
      py_bool(sim_sensor_space != nullptr), py_bool(action_space != nullptr), names_text(filter_keys),
      py_bool(filtered_plexora_sensor_space != nullptr));
}

// Works without changing the cell: the result is returned as a whole, so `install_policy` can
// compare it with a new policy before it switches anything.
Knackcell::DerivedSpaces Knackcell::derive_observation_spaces(const SpacePtr& mask_space) const {
  DerivedSpaces out;
  log()->debug("[_initialize_observation_spaces] filter_keys={}", names_text(filter_keys));
  out.plexora_sensor_space =
      su::get_zorvan_space_info(sim_sensor_space, agent_sensors(), perceptors, skill_group_sources());
  log()->debug("[_initialize_observation_spaces] plexora_sensor_space={}", space_text(out.plexora_sensor_space));
  out.filtered_plexora_sensor_space = su::filter_space(out.plexora_sensor_space, filter_keys);
  log()->debug("[_initialize_observation_spaces] th_filtered (after filter_space)={}",
               space_text(out.filtered_plexora_sensor_space));
  zorvan_core::DictSpace::Entries entries;
  try {
    // A random sensor sample is sent through the real conversion, transformation and filter,
    // because the teacher's transformation may change shapes or element types in ways the declared
    // space does not show.
    std::mt19937_64 rng(std::random_device{}());
    Value sample = sim_sensor_space->sample(rng);
    log()->debug("[_initialize_observation_spaces] Got sim_sample to measure actual observation shape");
    // The sample is drawn from the raw sensor space, so it is passed as not yet converted,
    // whatever the context says about perceptors handled elsewhere.
    Value converted(convert_sensors(sample, false));
    // A controller skill has no teacher; this exception sends it to the fallback below, which uses
    // the declared space.
    if (!teacher) throw Error("no teacher to transform the sampled sensors");
    Value transformed = teacher->transform_sensors(converted, Value());
    Value filtered = filter_and_normalise(transformed);
    NdArray flat = out.filtered_plexora_sensor_space->flatten_sample(filtered);
    log()->debug("[_initialize_observation_spaces] flat_filtered shape={}, dtype={}",
                 zorvan_core::py_shape_repr(flat.shape()), zorvan_core::dtype_name(flat.dtype()));
    const double inf = std::numeric_limits<double>::infinity();
    entries.push_back({"observation", zorvan_core::Box::make(-inf, inf, flat.shape(), flat.dtype())});
  } catch (const std::exception& e) {
    log()->warn(
        "[_initialize_observation_spaces] Could not sample from sim to measure observation shape: {}. Using "
        "space-based definition as fallback.",
        e.what());
    entries.push_back({"observation", out.filtered_plexora_sensor_space->flatten()});
  }
  // The mask entry exists only when there is a mask space. `masked_policy_input` later looks for
  // this entry to choose the policy's input form.
  if (mask_space) entries.push_back({"action_mask", mask_space->flatten()});
  out.observation_space = zorvan_core::DictSpace::make(std::move(entries));
  // Rebuilt on every model update: only a change is worth an info line.
  const bool changed = !observation_space || !observation_space->equals(*out.observation_space);
  log()->log(changed ? spdlog::level::info : spdlog::level::debug,
             "[_initialize_observation_spaces] Initialized observation spaces from actual observation: filter_keys={} "
             "observation_space={}",
             names_text(filter_keys), space_text(out.observation_space));
  return out;
}

void Knackcell::_initialize_observation_spaces() {
  if (!sim_sensor_space) {
    // The derived spaces are cleared together, so the step code sees one plain "no schema yet"
    // state and answers with a no-op.
    plexora_sensor_space = nullptr;
    filtered_plexora_sensor_space = nullptr;
    observation_space = nullptr;
    log()->debug("Knackcell has no sim sensor space yet; observation spaces will be initialized later.");
    return;
  }
  DerivedSpaces derived = derive_observation_spaces(action_mask_space);
  // Reached only when the derivation did not throw, so a failure leaves the former spaces as a
  // set.
  plexora_sensor_space = std::move(derived.plexora_sensor_space);
  filtered_plexora_sensor_space = std::move(derived.filtered_plexora_sensor_space);
  observation_space = std::move(derived.observation_space);
}

void Knackcell::set_sim_sensor_space(const Value& space) {
  context.skill->set_sim_sensor_space(space);
  // The space is read back from the skill, which has just built it from the raw value, so skill
  // and cell hold the same one.
  sim_sensor_space = context.skill->get_sim_sensor_space();
  // Filter keys have to be settled before the spaces are derived, because the derivation filters
  // by them.
  default_filter_keys();
  _initialize_observation_spaces();
  // Child cells keep spaces of their own and would go on with the old sensor space if it were not
  // passed down.
  for (auto& child : child_knackmills) child->set_sim_sensor_space(space);
}

void Knackcell::set_sim_sensor_space(const SpacePtr& space) {
  context.skill->set_sim_sensor_space(space);
  sim_sensor_space = context.skill->get_sim_sensor_space();
  default_filter_keys();
  _initialize_observation_spaces();
  for (auto& child : child_knackmills) child->set_sim_sensor_space(space);
}

void Knackcell::set_sensors(const Value& sensors) {
  std::vector<zorvan_core::SensorPtr> made;
  // Null means no sensors and gives an empty list; a value that is neither null nor a sequence is
  // refused.
  if (sensors.is_sequence())
    for (const auto& entry : sensors.items()) made.push_back(zorvan_core::SensorSchema::from_json(entry));
  else if (!sensors.is_null())
    throw zorvan_core::TypeError("sensors must be a list of sensor maps, got " + std::string(sensors.kind_name()));
  set_sensors(std::move(made));
}

void Knackcell::set_sensors(std::vector<zorvan_core::SensorPtr> sensors) {
  context.agent->set_sensors(sensors);
  // Without filter keys or a sensor space there is nothing to derive yet; a later
  // `set_sim_sensor_space` does it with the sensors stored here.
  if (!filter_keys.empty() && sim_sensor_space) _initialize_observation_spaces();
  for (auto& child : child_knackmills) child->set_sensors(sensors);
}

void Knackcell::set_action_space(const Value& space) {
  context.skill->set_action_space(space);
  // Passes on the space the skill has just stored, so the overload below finds the same pointer
  // and does not set it again.
  set_action_space(context.skill->get_action_space());
}

void Knackcell::set_action_space(const SpacePtr& space) {
  if (space != context.skill->get_action_space()) context.skill->set_action_space(space);
  action_space = context.skill->get_action_space();
  action_mask_space = action_space ? action_space->get_action_mask_space() : nullptr;
  no_action_mask = action_space ? Value(action_space->get_no_action_mask()) : Value();
  // Derived again only when spaces existed already, because the observation space contains the
  // mask entry, whose size follows the action space.
  if (filtered_plexora_sensor_space) _initialize_observation_spaces();
}

void Knackcell::set_observation_schema_bundle(ObservationSchemaBundlePtr bundle) {
  if (!bundle) throw zorvan_core::TypeError("bundle must be an observation schema bundle, got None");
  // The bundle's values are set first; the two calls below then fill in missing filter keys and
  // derive the spaces from the result.
  _apply_observation_schema_bundle(bundle);
  default_filter_keys();
  _initialize_observation_spaces();
  for (auto& child : child_knackmills) {
    // Children get the sensor space and the sensors but not the bundle, so their own filter keys
    // and action spaces stay as they are.
    child->set_sim_sensor_space(sim_sensor_space);
    child->set_sensors(agent_sensors());
  }
}

// ---------------------------------------------------------------- sensors

Dict Knackcell::convert_sensors(const Value& sensors, bool already_converted) const {
  return su::convert_sim_sensors_to_zorvan_sensors(sensors, sim_sensor_space, agent_sensors(), perceptors,
                                                   skill_group_sources(), already_converted);
}

Value Knackcell::filter_and_normalise(const Value& transformed) const {
  Value filtered = su::filter_sample(transformed, filter_keys);
  // A null sample is handed on untouched, so that `process_sim_sensors` can report it under the
  // skill's name.
  if (!filtered.is_null()) normalise(filtered);
  return filtered;
}

void Knackcell::normalise(Value& filtered) const {
  for (const auto& sensor : agent_sensors()) {
    const std::string& name = sensor->name();
    // A sensor that the filter drops, or that the sample does not hold, is skipped, so a partial
    // sample is not an error here. Entries that belong to no agent sensor keep their values.
    if (!contains_name(filter_keys, name) || !filtered.contains(name)) continue;
    Value& entry = filtered.as_dict().at(name);
    entry = sensor->normalize_sample(entry);
  }
}

CellSensors Knackcell::process_sim_sensors(const Value& sensors, const Value& sim_action_mask,
                                           const Value& previous_action) {
  if (!filtered_plexora_sensor_space)
    throw Error("Observation spaces not initialized. Model must be loaded via update_model() first.");
  if (!teacher) throw Error("Skill '" + context.skill->get_name() + "' has no teacher to process sensors");
  // The trace of each stage is built only when debug lines are written.
  const bool trace = log()->should_log(spdlog::level::debug);
  if (trace) {
    log()->debug("[process_sim_sensors] START: filter_keys={}", names_text(filter_keys));
    log()->debug("[process_sim_sensors] filtered_plexora_sensor_space={}", space_text(filtered_plexora_sensor_space));
  }
  // When perceptors run elsewhere, the incoming sensors are taken as converted already and the
  // conversion is told so.
  Value converted(convert_sensors(sensors, context.perceptors_handled_externally));
  if (trace)
    log()->debug("[process_sim_sensors] After convert_sim_sensors: zorvan_sensors keys={}", key_list_text(converted));
  Value zorvan_obs = teacher->transform_sensors(converted, Value());
  if (trace) {
    log()->debug("[process_sim_sensors] After teacher.transform_sensors: keys={}", key_list_text(zorvan_obs));
    log()->debug("[process_sim_sensors] plexora_sensor_transformed values: {}", content_text(zorvan_obs, true));
  }
  // These are the two steps of `filter_and_normalise`, written out so that the trace can show the
  // sample between them.
  Value filtered = su::filter_sample(zorvan_obs, filter_keys);
  if (trace) {
    log()->debug("[process_sim_sensors] After filter_sample: keys={}", key_list_text(filtered));
    log()->debug("[process_sim_sensors] filtered sample content: {}", content_text(filtered, false));
    log()->debug("[process_sim_sensors] th_filtered_sample (after filter_sample)={}", zorvan_core::py_str(filtered));
  }
  // Stops here with the skill's name; flattening a null sample further down would give a much less
  // useful error.
  if (filtered.is_null()) throw Error("Sensor values is 'None' for skill '" + context.skill->get_name() + "'");
  normalise(filtered);
  if (trace) {
    log()->debug("[process_sim_sensors] After normalize_sample: {}", content_text(filtered, false));
    log()->debug("[process_sim_sensors] Before flatten: observation={}, sample content: {}", type_text(filtered),
                 content_text(filtered, false));
  }
  Dict out;
  out.set("observation", Value());
  // The mask is computed from the unfiltered sensors, so a teacher can base it on a sensor that
  // the policy itself never sees.
  Value mask = compute_action_mask(zorvan_obs, sim_action_mask, previous_action);
  // Without a mask the key is left out altogether, and `_build_policy_input_dict` then falls back
  // to the no-action mask.
  if (!mask.is_null()) out.set("action_mask", Value(_flatten_action_mask(mask)));
  out.at("observation") = Value(filtered_plexora_sensor_space->flatten_sample(filtered));
  if (trace) {
    const NdArray& flat = out.at("observation").as_array();
    log()->debug("[process_sim_sensors] flat_filtered (after flatten_sample): shape={}, dtype={}, content={}",
                 zorvan_core::py_shape_repr(flat.shape()), zorvan_core::dtype_name(flat.dtype()),
                 head_text(flat, 20));
    log()->debug("[process_sim_sensors] END: returning observation with shape={}",
                 zorvan_core::py_shape_repr(flat.shape()));
  }
  // The unfiltered map travels along, because reward, success and termination are computed from it
  // and not from the policy's flat observation.
  return {Value(std::move(out)), std::move(zorvan_obs)};
}

CellStepResult Knackcell::step(const Value& sim_sensors, double sim_reward, bool, bool, const Value& info,
                               const Value& action) {
  CellSensors pass = process_sim_sensors(sim_sensors, info.get("action_mask"), action);
  CellStepResult r;
  r.teacher_reward = teacher->compute_reward(pass.zorvan_obs, action, sim_reward);
  r.teacher_success = teacher->compute_success_criteria(pass.zorvan_obs, action);
  r.teacher_terminated = teacher->compute_termination(pass.zorvan_obs, action);
  // Success alone ends the episode, as does the teacher's termination. The simulator's own two
  // flags are accepted by the signature but have no part in this.
  r.done = r.teacher_success ? true : r.teacher_terminated;
  r.sensors_filtered = std::move(pass.sensors_filtered);
  r.zorvan_obs = std::move(pass.zorvan_obs);
  return r;
}

// ---------------------------------------------------------------- masks

Value Knackcell::compute_action_mask(const Value& zorvan_obs, const Value& sim_action_mask,
                                     const Value& previous_action) {
  if (auto* selector = dynamic_cast<const zorvan_core::SkillSelector*>(context.skill.get())) {
    // For a selector the caller's previous action is ignored. The mask follows the selector's own
    // last choice, which `finish_step` records, since the action sent to the simulator is a
    // child's action and not a child index.
    Value selector_mask(su::compute_selector_action_mask(_previous_selector_action, *selector));
    Value teacher_mask = teacher->compute_action_mask(zorvan_obs, _previous_selector_action);
    // The no-action mask stands in for a teacher without an opinion, and both masks are brought to
    // int8 so that like types are combined.
    if (teacher_mask.is_null()) teacher_mask = no_action_mask;
    teacher_mask = su::make_np_array(teacher_mask, DType::Int8);
    selector_mask = su::make_np_array(selector_mask, DType::Int8);
    return su::combine_masks(selector_mask, teacher_mask);
  }
  Value teacher_mask = teacher->compute_action_mask(zorvan_obs, previous_action);
  // The simulator's mask describes the simulator's actions. A skill with an action space of its
  // own cannot use it, so it is dropped.
  Value sim_mask = context.skill->has_custom_action_space() ? Value() : sim_action_mask;
  // A missing mask yields to the other one. When both are missing the answer is null, and the
  // caller leaves the mask out of the observation.
  if (teacher_mask.is_null()) return sim_mask;
  if (sim_mask.is_null()) return teacher_mask;
  return su::combine_masks(teacher_mask, sim_mask);
}

NdArray Knackcell::_flatten_action_mask(const Value& mask) {
  std::vector<float> out;
  // Walks the nesting depth first in the container's own order, so {a: [1, 0], b: [1, 1, 0]} gives
  // the five floats 1, 0, 1, 1, 0. The lambda takes itself as an argument, because it cannot refer
  // to itself by name.
  auto walk = [&](auto&& self, const Value& v) -> void {
    if (v.is_dict()) {
      for (const auto& [k, sub] : v.as_dict()) self(self, sub);
    } else if (v.is_sequence()) {
      for (const auto& item : v.items()) self(self, item);
    } else if (v.is_array()) {
      for (double x : v.as_array().to_doubles()) out.push_back(static_cast<float>(x));
    } else if (v.is_bool() || v.is_number()) {
      out.push_back(static_cast<float>(v.as_double()));
    } else {
      throw ValueError("could not convert " + std::string(v.kind_name()) + " to float: " + zorvan_core::py_repr(v));
    }
  };
  walk(walk, mask);
  return NdArray::from_vector(out, {static_cast<int64_t>(out.size())});
}

Value Knackcell::_tensorize_nested_sample(const Value& value) {
  if (value.is_dict()) {
    Dict out;
    for (const auto& [key, item] : value.as_dict()) out.set(key, _tensorize_nested_sample(item));
    return Value(std::move(out));
  }
  if (value.is_tuple()) {
    List out;
    for (const auto& item : value.items()) out.push_back(_tensorize_nested_sample(item));
    return Value(zorvan_core::Tuple{std::move(out)});
  }
  if (value.is_list()) {
    const auto& items = value.items();
    const bool nested = std::any_of(items.begin(), items.end(), [](const Value& item) {
      return item.is_dict() || item.is_sequence() || item.is_array();
    });
    // A list of plain numbers becomes one array, while a list holding containers stays a list with
    // its items converted one by one: [1, 0, 1] gives one array of three, [[1, 0], [1]] a list of
    // two arrays. An empty list counts as plain.
    if (!nested) return Value(zorvan_train::utils::make_np_array(value));
    List out;
    for (const auto& item : items) out.push_back(_tensorize_nested_sample(item));
    return Value(std::move(out));
  }
  if (value.is_array()) return value;
  return Value(zorvan_train::utils::make_np_array(value));
}

Value Knackcell::_build_policy_input_dict(const Value& sensors_filtered) const {
  if (!sensors_filtered.is_dict())
    throw zorvan_core::TypeError("sensors_filtered must be a dict, got " + std::string(sensors_filtered.kind_name()));
  // The error type matters: `policy_action` catches KeyError and TypeError and then uses the flat
  // observation instead.
  if (!observation_space || observation_space->kind() != SpaceKind::Dict)
    throw zorvan_core::KeyError("'observation'");
  const auto& dict = static_cast<const zorvan_core::DictSpace&>(*observation_space);
  const SpacePtr& observation_sub = dict.at("observation");
  Dict policy_obs;
  // The policy works on batches, so the single observation gets a leading dimension of one;
  // `_unbatch_policy_action` removes it from the answer.
  policy_obs.set("observation", observation_sub->expand_dims_of_batch(
                                    Value(zorvan_train::utils::make_np_array(sensors_filtered.at("observation")))));
  // The no-action mask in its own nesting, not flattened.
  Value mask = sensors_filtered.get("action_mask");
  // Sensors without a mask take the action space's no-action mask, so the entry the policy expects
  // is still filled.
  if (mask.is_null()) mask = no_action_mask;
  if (!mask.is_null() && action_mask_space) {
    Value tensorized = _tensorize_nested_sample(mask);
    if (tensorized.is_list()) {
      // A rectangular list of lists is one tensor; a ragged one stays a list.
      try {
        tensorized = Value(zorvan_train::utils::make_np_array(mask));
      } catch (const zorvan_core::ValueError&) {
      } catch (const zorvan_core::TypeError&) {
      }
    }
    policy_obs.set("action_mask", dict.at("action_mask")->expand_dims_of_batch(tensorized));
  }
  return Value::dict({{"obs", Value(std::move(policy_obs))}});
}

Value Knackcell::_unbatch_policy_action(const Value& action) const {
  // The space's own unbatching is tried first. If it refuses the value, an array whose leading
  // dimension is one gives its only row, so (1, 4) becomes (4), and other values pass through
  // unchanged.
  if (action_space) {
    try {
      return action_space->unbatch_sample(action);
    } catch (const std::exception&) {
    }
  }
  if (action.is_array() && action.as_array().ndim() > 0 && action.as_array().shape()[0] == 1)
    return Value(action.as_array().row(0));
  return action;
}

// ---------------------------------------------------------------- actions

Value Knackcell::process_action(const Value& /*sim_sensors*/, const Value& zorvan_obs, const Value& action,
                                const Value&, bool unsquash) {
  if (!teacher) throw Error("Skill '" + context.skill->get_name() + "' has no teacher to process actions");
  Value a = unsquash ? su::unsquash_action(action, action_space) : action;
  // The teacher receives the unfiltered sensors together with the action, which was unsquashed
  // first when the caller asked for that.
  return teacher->transform_action(zorvan_obs, a);
}

Value Knackcell::_coerce_action_to_space(const Value& action, const SpacePtr& space) {
  if (!space) return action;
  switch (space->kind()) {
    case SpaceKind::Discrete: {
      // An integer as the action says: a score vector gives the index of its
      // maximum; nothing is clipped to the number of choices.
      if (action.is_array() || action.is_sequence()) {
        // A vector of scores such as [0.1, 0.7, 0.2] gives index 1, and equal scores give the
        // first of them. A vector of one is read as the index itself, so [3] gives 3 and not 0. An
        // empty vector gives 0.
        std::vector<double> flat = flat_doubles(action);
        if (flat.empty()) return Value(int64_t{0});
        if (flat.size() == 1) return Value(checked_integer(flat[0], "a discrete action"));
        return Value(static_cast<int64_t>(std::max_element(flat.begin(), flat.end()) - flat.begin()));
      }
      // Whole numbers skip the detour through double, which would lose digits in very large
      // values.
      if (action.is_int() || action.is_bool()) return Value(action.as_int());
      if (action.is_null()) throw zorvan_core::TypeError("Cannot fit a null action to " + space->to_string());
      return Value(checked_integer(action.as_double(), "a discrete action"));
    }
    case SpaceKind::MultiDiscrete:
      // The space's element type, the action's own shape and values.
      return Value(converted_array(action, static_cast<const zorvan_core::MultiDiscrete&>(*space).dtype()));
    case SpaceKind::MultiBinary: return Value(converted_array(action, DType::Int8));
    case SpaceKind::Box: {
      const auto& box = static_cast<const zorvan_core::Box&>(*space);
      std::vector<double> flat = flat_doubles(action);
      // The count has to match before clipping, because the limits are read by flat index. The
      // action's own shape does not matter: the result takes the shape of the box.
      if (static_cast<int64_t>(flat.size()) != box.low().size())
        throw ValueError("cannot reshape array of size " + std::to_string(flat.size()) + " into shape " +
                         zorvan_core::py_shape_repr(box.shape()));
      return Value(clipped_array(flat, box.shape(), box.dtype(), [&](size_t i) { return box.low().get(i); },
                                 [&](size_t i) { return box.high().get(i); }));
    }
    case SpaceKind::Tuple: {
      const auto& tuple = static_cast<const zorvan_core::TupleSpace&>(*space);
      Value parts = action;
      // An action that is not a sequence is taken as one flat row and split by the space. When the
      // split fails, the action is returned as it came instead of raising an error.
      if (!action.is_sequence()) {
        try {
          parts = space->unflatten_sample(NdArray::from_vector(flat_doubles(action)).astype(DType::Float32));
        } catch (const std::exception&) {
          return action;
        }
      }
      List out;
      const auto& items = parts.items();
      // Only positions present on both sides are converted; surplus items, or spaces without an
      // item, are left out of the result.
      for (size_t i = 0; i < std::min(items.size(), tuple.spaces().size()); ++i)
        out.push_back(_coerce_action_to_space(items[i], tuple.spaces()[i]));
      return Value(zorvan_core::Tuple{std::move(out)});
    }
    case SpaceKind::Dict: {
      const auto& dict = static_cast<const zorvan_core::DictSpace&>(*space);
      Value parts = action;
      if (!action.is_dict()) {
        try {
          parts = space->unflatten_sample(NdArray::from_vector(flat_doubles(action)).astype(DType::Float32));
        } catch (const std::exception&) {
          return action;
        }
      }
      Dict out;
      // The space decides the keys: a key missing from the action is left out, and one the space
      // does not know is dropped.
      for (const auto& [key, sub] : dict.spaces())
        if (parts.contains(key)) out.set(key, _coerce_action_to_space(parts.at(key), sub));
      return Value(std::move(out));
    }
    default: return action;
  }
}

// ---------------------------------------------------------------- steps

Value Knackcell::noop_form(const Value& sim_sensors) const {
  // Nothing was processed, so the raw sensors fill both sensor fields. The null action tells the
  // receiver that no action was chosen, which is different from an action of zero.
  return Value::dict({{"action", Value()},
                      {"sensors_filtered", sim_sensors},
                      {"zorvan_obs", sim_sensors},
                      {"teacher_reward", 0.0},
                      {"teacher_success", false},
                      {"teacher_terminated", false},
                      {"truncated", false}});
}

namespace {

// The batched input map as the policy's input batch: every entry one
// float32 tensor with its batch dimension (a nesting is no input the policy
// takes: a TypeError, so the caller falls back to the flat observation).
zorvan_rl::ForwardBatch forward_batch_of(const Value& obs) {
  if (!obs.is_dict()) throw zorvan_core::TypeError("the policy input must be a map");
  zorvan_rl::TensorMap tensors;
  for (const auto& [key, part] : obs.as_dict()) {
    if (!part.is_array())
      throw zorvan_core::TypeError("policy input '" + key + "' is a " + std::string(part.kind_name()) + ", not one tensor");
    torch::Tensor t = zorvan_train::utils::to_tensor(part.as_array()).to(torch::kFloat32);
    // The first dimension is the batch and the rest is flattened behind it: (2, 3, 4) becomes (2,
    // 12). A one-dimensional tensor is read as one value per row, so (5) becomes (5, 1).
    tensors[key] = t.dim() == 1 ? t.unsqueeze(1) : t.reshape({t.size(0), -1});
  }
  zorvan_rl::ForwardBatch fb;
  fb.obs = zorvan_rl::TensorStruct(std::move(tensors));
  return fb;
}

}  // namespace

// Needs a loaded policy, since it dereferences it; callers ask only after `prepare_step` has
// passed the no-policy case. The masked form is used only if the policy reads a map and this
// cell's observation space has a mask entry.
bool Knackcell::masked_policy_input() const {
  const SpacePtr& policy_space = policy->observation_space();
  const bool dict_obs = policy_space && policy_space->kind() == SpaceKind::Dict;
  return dict_obs && action_mask_space && observation_space && observation_space->kind() == SpaceKind::Dict &&
         static_cast<const zorvan_core::DictSpace&>(*observation_space).get("action_mask");
}

Value Knackcell::policy_action(const Value& sensors_filtered) {
  if (log()->should_log(spdlog::level::debug)) {
    const SpacePtr& policy_space = policy->observation_space();
    log()->debug("[compute_step] policy_obs_space={}, policy_uses_dict_obs_space={}", space_text(policy_space),
                 py_bool(policy_space && policy_space->kind() == SpaceKind::Dict));
  }
  if (masked_policy_input()) {
    auto fall_back = [](const std::exception& e) {
      log()->debug(
          "Dict-obs inference failed ({}); using flattened observation with compute_single_action (FCNet / "
          "non-mask policy).",
          e.what());
    };
    try {
      // Only key and type errors lead to the flat observation below. Another failure of the
      // forward pass reaches the step's caller and becomes an error result.
      zorvan_rl::ForwardBatch input = forward_batch_of(_build_policy_input_dict(sensors_filtered).at("obs"));
      zorvan_rl::ComputeActionsResult answer = policy->compute_actions_from_input_dict(input, true);
      // The policy's answer in its batched sample form (a batch of one).
      const zorvan_core::Space& space = *policy->action_space();
      Value batched = space.expand_dims_of_batch(zorvan_rl::action_to_value(space, answer.actions, 0));
      return _unbatch_policy_action(batched);
    } catch (const zorvan_core::KeyError& e) {
      fall_back(e);
    } catch (const zorvan_core::TypeError& e) {
      fall_back(e);
    }
  }
  // The flat path takes a list of observations, so the single row goes in as a list of one and its
  // action is moved back out.
  return std::move(flat_policy_actions({&sensors_filtered.at("observation")}).front());
}

torch::Tensor Knackcell::policy_input_rows(int64_t rows, int64_t width) {
  const auto slot = static_cast<size_t>(rows);
  // The row count itself is the index, so batches of one row and of four keep separate buffers and
  // can alternate without new allocations. A changed width replaces the buffer of that slot.
  if (slot >= input_rows_.size()) input_rows_.resize(slot + 1);
  torch::Tensor& rows_tensor = input_rows_[slot];
  if (!rows_tensor.defined() || rows_tensor.size(1) != width)
    rows_tensor = torch::empty({rows, width}, torch::kFloat32);
  // The returned handle shares its memory with the kept buffer. The content is uninitialised or
  // left from an earlier pass, so the caller has to write all rows, and the next request for the
  // same row count will overwrite them.
  return rows_tensor;
}

std::vector<Value> Knackcell::flat_policy_actions(const std::vector<const Value*>& observations) {
  const auto rows = static_cast<int64_t>(observations.size());
  const SpacePtr& space = policy->observation_space();
  zorvan_rl::ForwardBatch batch;
  if (space->kind() == SpaceKind::Dict) {
    // A policy that reads a map builds its batch itself and takes values, not pointers, hence the
    // copies; the branch below avoids them.
    std::vector<Value> copies;
    copies.reserve(observations.size());
    for (const Value* observation : observations) copies.push_back(*observation);
    batch = policy->make_forward_batch(copies);
  } else {
    // The policy's own flat layout, written into a buffer kept per row count.
    const int64_t width = space->flat_dim();
    torch::Tensor input = policy_input_rows(rows, width);
    // Rows lie one behind the other: with a width of 10, the third row starts at offset 20. The
    // step at the end of the loop relies on each row taking exactly `width` floats.
    float* row = input.data_ptr<float>();
    for (const Value* observation : observations) {
      space->flatten_sample_into(*observation, row);
      row += width;
    }
    batch.obs = zorvan_rl::TensorStruct(std::move(input));
  }
  zorvan_rl::ComputeActionsResult answer = policy->compute_actions_from_input_dict(batch, true);
  const zorvan_core::Space& action_space_of_policy = *policy->action_space();
  std::vector<Value> actions;
  actions.reserve(observations.size());
  const torch::Tensor& chosen = answer.actions;
  // The shortcut reads the memory directly, so it needs contiguous int64 indices in one dimension
  // with one entry per row. Other answers take the general conversion below.
  if (action_space_of_policy.kind() == SpaceKind::Discrete && chosen.scalar_type() == torch::kLong &&
      chosen.dim() == 1 && chosen.size(0) == rows && chosen.is_contiguous()) {
    // Indices read as they are, as action_to_value gives them.
    const int64_t start = static_cast<const zorvan_core::Discrete&>(action_space_of_policy).start();
    const int64_t* index = chosen.data_ptr<int64_t>();
    // The space's first value is added to the index: with a start of 1, index 2 becomes action 3.
    for (int64_t i = 0; i < rows; ++i) actions.emplace_back(start + index[i]);
  } else {
    for (int64_t i = 0; i < rows; ++i) actions.push_back(zorvan_rl::action_to_value(action_space_of_policy, chosen, i));
  }
  return actions;
}

namespace {

const Value& empty_map() {
  // Static, because a `PreparedStep` keeps a pointer to this map after `prepare_step` has
  // returned.
  static const Value empty = Value::dict();
  return empty;
}

bool truthy_at(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return v && v->truthy();
}

// The error form when the sensors report a failure of the perceptor stage:
// a truthy "error" (a text, true, a non-zero number) or "error_message".
std::optional<Value> perceptor_error(const Value& sim_sensors, const Value& info) {
  // Sensors that are not a map cannot carry an error report and pass as healthy.
  if (!sim_sensors.is_dict() || !(truthy_at(sim_sensors, "error") || truthy_at(sim_sensors, "error_message")))
    return std::nullopt;
  const Value message = sim_sensors.get("error_message");
  // The detailed message is preferred over the bare flag: with "error" set to true and a message
  // "camera lost", the message is reported.
  const Value text = message.truthy() ? message : sim_sensors.get("error");
  Value episode_id = sim_sensors.get("episode_id");
  // The sensors' own id comes first, then the one in `info`. An id that is not truthy, such as 0,
  // counts as missing.
  if (!episode_id.truthy()) episode_id = info.get("episode_id");
  log()->error("[compute_step] Perceptor error received for episode={}: {}", zorvan_core::py_str(episode_id),
               zorvan_core::py_str(text));
  return zorvan_core::events::step_error_result(text, episode_id);
}

}  // namespace

Knackcell::PreparedStep Knackcell::prepare_step(const Value& sim_sensors, const Value& info_arg,
                                                const Value& previous_action) {
  PreparedStep prepared;
  // Kept as a pointer, not a copy, so the caller's `info` has to stay alive until the step is
  // finished.
  prepared.info = info_arg.is_null() ? &empty_map() : &info_arg;
  const Value& info = *prepared.info;
  if (auto failed = perceptor_error(sim_sensors, info)) {
    prepared.done = std::move(*failed);
    return prepared;
  }
  // Without a policy the step still processes the sensors and reports the result with a null
  // action, so the receiver learns the layout of the observations before a model exists.
  if (!policy) {
    log()->debug("Discovery cycle detected, sending NO-OP action because no policy is loaded yet.");
    CellSensors pass;
    try {
      pass = process_sim_sensors(sim_sensors, info.get("action_mask"), previous_action);
    } catch (const std::exception& e) {
      log()->warn(
          "Discovery cycle sensor processing failed; using raw sensors for discovery instead. error={} "
          "sim_sensor_keys={}",
          e.what(), zorvan_core::py_repr(_safe_keys(sim_sensors)));
      // A processing failure is tolerated here, unlike in a step with a policy: the raw sensors
      // are returned, so the discovery still gets an answer.
      prepared.done = noop_form(sim_sensors);
      return prepared;
    }
    // Has to be built before the filtered sensors are moved into the form below.
    Value wire = _policy_observation_for_wire(pass.sensors_filtered.get("observation"));
    Dict form;
    form.set("type", "observation_space_discovery");
    form.set("action", Value());
    form.set("sensors_filtered", std::move(pass.sensors_filtered));
    form.set("zorvan_obs", std::move(pass.zorvan_obs));
    form.set("teacher_reward", 0.0);
    form.set("teacher_success", false);
    form.set("teacher_terminated", false);
    form.set("truncated", false);
    form.set("policy_observation", std::move(wire));
    // The space description is sent once per cell. The flag is set only after the entry was built,
    // so a failed attempt is repeated on the next step.
    if (filtered_plexora_sensor_space && !_discovery_published) {
      try {
        std::mt19937_64 rng(std::random_device{}());
        // The shape is measured on a flattened random sample and sent as an unbounded float32 box,
        // without a mask.
        NdArray flat = filtered_plexora_sensor_space->flatten_sample(filtered_plexora_sensor_space->sample(rng));
        const double inf = std::numeric_limits<double>::infinity();
        SpacePtr box = zorvan_core::Box::make(-inf, inf, flat.shape(), DType::Float32);
        form.set("observation_space_discovery",
                 Value::dict({{"observation_space", box->to_value()},
                              {"filter_keys", names_value(filter_keys)},
                              {"filtered_plexora_sensor_space", Value(filtered_plexora_sensor_space->to_string())}}));
        _discovery_published = true;
        log()->info("[compute_step] Discovery: Sending observation space shape={} (sensor-only, no action_mask)",
                    zorvan_core::py_shape_repr(flat.shape()));
      } catch (const std::exception& e) {
        log()->warn("[compute_step] Failed to serialize observation space for discovery response: {}", e.what());
        log()->warn("Traceback: {}", e.what());
      }
    }
    prepared.done = Value(std::move(form));
    return prepared;
  }

  if (!sim_sensor_space || !filtered_plexora_sensor_space) {
    ++_schema_missing_noop_count;
    // Thins out a message that would otherwise come on every step: it is written for counts 1 to
    // 5, then for 100, 200 and so on.
    if (_schema_missing_noop_count <= 5 || _schema_missing_noop_count % 100 == 0)
      log()->info(
          "[Knackcell] Returning NO-OP due to missing schema (count={} policy_present={} sim_sensor_space_present={} "
          "filtered_space_present={} action_space_present={}).",
          _schema_missing_noop_count, py_bool(policy != nullptr), py_bool(sim_sensor_space != nullptr),
          py_bool(filtered_plexora_sensor_space != nullptr), py_bool(action_space != nullptr));
    log()->debug("Observation spaces not initialized yet; returning NO-OP action until skill node receives schema.");
    prepared.done = noop_form(sim_sensors);
    return prepared;
  }

  // An exception from here is not turned into an error form: `compute_step` lets it through, and
  // `compute_steps` stores it for this row.
  prepared.pass = process_sim_sensors(sim_sensors, info.get("action_mask"), previous_action);
  return prepared;
}

Value Knackcell::finish_step(PreparedStep& prepared, const Value& chosen, const Value& sim_sensors, double sim_reward,
                             bool sim_terminated, bool truncated) {
  CellSensors& pass = prepared.pass;
  Value action;
  Value selector_action;
  // For a selector the policy's answer is a choice of child, and the action sent out is the
  // child's. Inside a skill group there are no child cells, so the choice is treated like a plain
  // action.
  if (dynamic_cast<const zorvan_core::SkillSelector*>(context.skill.get()) && !context.for_skill_group) {
    auto [child_action, index] = _compute_selector_child_action(sim_sensors, sim_reward, sim_terminated, truncated,
                                                                *prepared.info, pass.zorvan_obs, chosen);
    action = std::move(child_action);
    selector_action = Value(index);
    // Remembered for the mask of the next step. It is set only after the child has answered, so a
    // failing child leaves the former choice in force.
    _previous_selector_action = selector_action;
  } else {
    action = process_action(sim_sensors, pass.zorvan_obs, chosen);
    // The teacher's transformation may change type or range, so its result is fitted to the
    // skill's action space before it is scored and sent.
    action = _coerce_action_to_space(action, context.skill->get_action_space());
  }
  // Scored with the final action, after transformation and fitting, and with the unfiltered
  // sensors.
  const double reward = teacher->compute_reward(pass.zorvan_obs, action, sim_reward);
  // Success or termination also sets "truncated" in the form below; the simulator's own flag is
  // used only by the child step.
  const bool success = teacher->compute_success_criteria(pass.zorvan_obs, action);
  const bool terminated = teacher->compute_termination(pass.zorvan_obs, action);
  const Value* observation = pass.sensors_filtered.find("observation");
  // Copies the observation into a plain list, which has to happen before the filtered sensors are
  // moved into the form.
  Value wire = _policy_observation_for_wire(observation ? *observation : Value());
  // The keys laid out at once, the parts moved in.
  Value form = Value::dict({{"action", Value()},
                            {"top_selector_action", Value()},
                            {"sensors_filtered", Value()},
                            {"zorvan_obs", Value()},
                            {"teacher_reward", reward},
                            {"teacher_success", success},
                            {"teacher_terminated", terminated},
                            {"truncated", success ? success : terminated},
                            {"policy_observation", Value()}});
  Dict& parts = form.as_dict();
  // From here on the prepared sensors are moved out, so a prepared step can be finished only once.
  parts.at("action") = std::move(action);
  parts.at("top_selector_action") = std::move(selector_action);
  parts.at("sensors_filtered") = std::move(pass.sensors_filtered);
  parts.at("zorvan_obs") = std::move(pass.zorvan_obs);
  parts.at("policy_observation") = std::move(wire);
  return form;
}

Value Knackcell::step_failure(PreparedStep& prepared, const std::exception& e, const Value& sim_sensors) const {
  Value episode_id;
  if (sim_sensors.is_dict()) {
    // Here `info` is asked first and the sensors second, the reverse of `perceptor_error`.
    episode_id = prepared.info->get("episode_id");
    if (!episode_id.truthy()) episode_id = sim_sensors.get("episode_id");
  }
  const std::string what = error_text(e);
  const std::string text = "Knackmill error: " + what;
  log()->error("[compute_step] {} for episode={}", text, zorvan_core::py_str(episode_id));
  log()->error("[compute_step] Traceback: {}", what);
  // The sensors were processed before the failure, so they are still handed back with the error;
  // moving them out uses up the prepared step.
  return zorvan_core::events::step_error_result(Value(text), episode_id, std::move(prepared.pass.sensors_filtered),
                                                std::move(prepared.pass.zorvan_obs));
}

Value Knackcell::compute_step(const Value& sim_sensors, double sim_reward, bool sim_terminated, bool truncated,
                              const Value& info_arg, const Value& previous_action) {
  if (context.skill->is_controller()) {
    const Value& info = info_arg.is_null() ? empty_map() : info_arg;
    // Controllers do not pass through `prepare_step`, so the check for a perceptor failure is made
    // here for them.
    if (auto failed = perceptor_error(sim_sensors, info)) return std::move(*failed);
    return _compute_controller_step(sim_sensors, sim_reward, sim_terminated, truncated, info, previous_action);
  }
  PreparedStep prepared = prepare_step(sim_sensors, info_arg, previous_action);
  // A result at this point means the step ended early: a perceptor error, a discovery answer or a
  // no-op.
  if (prepared.done) return std::move(*prepared.done);
  try {
    const Value chosen = policy_action(prepared.pass.sensors_filtered);
    return finish_step(prepared, chosen, sim_sensors, sim_reward, sim_terminated, truncated);
  } catch (const std::exception& e) {
    return step_failure(prepared, e, sim_sensors);
  }
}

namespace {

// The actions of one forward pass over the masked policy inputs of the rows
// (cells that share the policy and its input form), in the form the one-row
// path gives; nullopt for every row when the pass cannot be made (the rows
// take the one-row path).
std::vector<std::optional<Value>> batched_masked_actions(
    const zorvan_rl::PolicyPtr& policy, const std::vector<const Value*>& inputs,
    const std::function<Value(size_t, const Value&)>& build_masked_input,
    const std::function<Value(size_t, const Value&)>& unbatch) {
  // Starts as "no answer" for each row and is replaced as a whole only when the complete pass has
  // succeeded, so a caller never gets actions for just some of the rows.
  std::vector<std::optional<Value>> out(inputs.size());
  try {
    const auto rows = static_cast<int64_t>(inputs.size());
    zorvan_rl::ForwardBatch batch;
    std::map<std::string, std::vector<torch::Tensor>> parts;
    for (size_t row = 0; row < inputs.size(); ++row) {
      zorvan_rl::ForwardBatch one = forward_batch_of(build_masked_input(row, *inputs[row]));
      for (const auto& [key, tensor] : one.obs.dict()) parts[key].push_back(tensor);
    }
    zorvan_rl::TensorMap stacked;
    for (auto& [key, tensors] : parts) {
      // If one row lacks a key that another has, the rows cannot be stacked, and they all go back
      // to the one-row path.
      if (static_cast<int64_t>(tensors.size()) != rows) return out;
      // Joined along the batch dimension: four rows of shape (1, 12) become one tensor of shape
      // (4, 12), in the order of the inputs.
      stacked[key] = torch::cat(tensors, 0);
    }
    batch.obs = zorvan_rl::TensorStruct(std::move(stacked));
    zorvan_rl::ComputeActionsResult answer = policy->compute_actions_from_input_dict(batch, true);
    const zorvan_core::Space& space = *policy->action_space();
    std::vector<std::optional<Value>> actions(inputs.size());
    for (int64_t i = 0; i < rows; ++i) {
      const auto row = static_cast<size_t>(i);
      // The action gets a batch dimension and loses it again, so that it passes through the same
      // conversion as in the one-row path.
      actions[row] = unbatch(row, space.expand_dims_of_batch(zorvan_rl::action_to_value(space, answer.actions, i)));
    }
    out = std::move(actions);
  } catch (const std::exception& e) {
    log()->debug("Batched inference of {} rows failed ({}); stepping them one by one", inputs.size(), e.what());
  }
  return out;
}

}  // namespace

std::vector<Knackcell::StepOutcome> Knackcell::compute_steps(
    const std::vector<zorvan_core::events::SkillComponent*>& components, const std::vector<StepInput>& inputs) {
  std::vector<Knackcell*> cells;
  cells.reserve(components.size());
  for (auto* component : components) {
    // One component of another type, or one controller, sends the complete call to the base
    // implementation, so mixed lists are never batched in part.
    auto* cell = dynamic_cast<Knackcell*>(component);
    // Controllers take no policy step: nothing to batch.
    if (!cell || cell->context.skill->is_controller()) return SkillComponent::compute_steps(components, inputs);
    cells.push_back(cell);
  }
  const size_t n = cells.size();
  std::vector<StepOutcome> outcomes(n);
  std::vector<PreparedStep> prepared(n);
  std::vector<char> waiting(n, 0);  // prepared, waiting for its policy step
  for (size_t i = 0; i < n; ++i) {
    try {
      // Rows are prepared one by one and a failure is stored under its own index, so one bad row
      // does not stop the others.
      prepared[i] = cells[i]->prepare_step(*inputs[i].sim_sensors, *inputs[i].info, *inputs[i].previous_action);
      if (prepared[i].done)
        outcomes[i].result = std::move(*prepared[i].done);
      else
        waiting[i] = 1;
    } catch (...) {
      outcomes[i].error = std::current_exception();
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!waiting[i]) continue;
    const zorvan_rl::PolicyPtr& policy = cells[i]->policy;
    const bool masked = cells[i]->masked_policy_input();
    std::vector<size_t> group;
    // Collects the later rows that share this policy object and its input form. With policies A,
    // B, A the groups are rows 0 and 2, then row 1. Clearing the flag keeps a row from being
    // stepped twice.
    for (size_t j = i; j < n; ++j)
      if (waiting[j] && cells[j]->policy == policy && cells[j]->masked_policy_input() == masked) {
        group.push_back(j);
        waiting[j] = 0;
      }
    std::vector<std::optional<Value>> chosen(group.size());
    if (masked && group.size() > 1) {
      std::vector<const Value*> rows;
      rows.reserve(group.size());
      for (size_t g : group) rows.push_back(&prepared[g].pass.sensors_filtered);
      // Each row's input and action in its own cell's spaces.
      chosen = batched_masked_actions(
          policy, rows,
          [&](size_t row, const Value& sf) { return cells[group[row]]->_build_policy_input_dict(sf).at("obs"); },
          [&](size_t row, const Value& batched) { return cells[group[row]]->_unbatch_policy_action(batched); });
    } else if (group.size() > 1) {
      // One pass of the flat observations (a single row takes the one-row path).
      try {
        std::vector<const Value*> observations;
        observations.reserve(group.size());
        for (size_t g : group) observations.push_back(&prepared[g].pass.sensors_filtered.at("observation"));
        std::vector<Value> actions = cells[i]->flat_policy_actions(observations);
        // Moved over only after the whole pass has succeeded; after an exception the entries stay
        // empty and each row runs alone.
        for (size_t k = 0; k < group.size(); ++k) chosen[k] = std::move(actions[k]);
      } catch (const std::exception& e) {
        // Each row takes the one-row path, which reports its own failure.
        log()->debug("Batched inference of {} rows failed ({}); stepping them one by one", group.size(), e.what());
      }
    }
    for (size_t k = 0; k < group.size(); ++k) {
      const size_t g = group[k];
      Knackcell& cell = *cells[g];
      const StepInput& in = inputs[g];
      try {
        // A row without a batched action, whether from a group of one or a failed batch, runs its
        // own forward pass here.
        const Value action = chosen[k] ? std::move(*chosen[k]) : cell.policy_action(prepared[g].pass.sensors_filtered);
        outcomes[g].result =
            cell.finish_step(prepared[g], action, *in.sim_sensors, in.sim_reward, in.sim_terminated, in.truncated);
      } catch (const std::exception& e) {
        // A standard exception becomes an error result that still carries the sensors; anything
        // else is stored to be rethrown. Outcomes are written under the original index, so
        // grouping does not change their order.
        outcomes[g].result = cell.step_failure(prepared[g], e, *in.sim_sensors);
      } catch (...) {
        outcomes[g].error = std::current_exception();
      }
    }
  }
  return outcomes;
}

Value Knackcell::_compute_controller_step(const Value& sim_sensors, double, bool sim_terminated, bool truncated,
                                          const Value&, const Value& previous_action) {
  if (!controller) throw Error("Controller not initialized for skill '" + context.skill->get_name() + "'");
  // The filtered space is needed to flatten the observation, so without a schema the answer is a
  // no-op.
  if (!sim_sensor_space || !filtered_plexora_sensor_space) return noop_form(sim_sensors);
  Value converted(convert_sensors(sim_sensors, context.perceptors_handled_externally));
  Value transformed = controller->transform_sensors(converted);
  Value filtered = filter_and_normalise(transformed);
  // The controller sees the complete transformed sensors; the filtered ones only fill the reported
  // observation.
  Value action = controller->compute_action(transformed, previous_action);
  action = _coerce_action_to_space(action, context.skill->get_action_space());
  Value observation(filtered_plexora_sensor_space->flatten_sample(filtered));
  // Built before the observation is moved into the form.
  Value wire = _policy_observation_for_wire(observation);
  Dict form;
  form.set("action", std::move(action));
  form.set("top_selector_action", Value());
  form.set("sensors_filtered", Value::dict({{"observation", std::move(observation)}}));
  form.set("zorvan_obs", std::move(transformed));
  // There is no teacher to score a controller skill, so reward, success and termination are fixed
  // values.
  form.set("teacher_reward", 0.0);
  form.set("teacher_success", false);
  form.set("teacher_terminated", false);
  // Either of the simulator's two flags ends up here: truncation counts by itself, otherwise
  // termination decides.
  form.set("truncated", truncated ? Value(truncated) : Value(sim_terminated));
  form.set("policy_observation", std::move(wire));
  return Value(std::move(form));
}

std::pair<Value, int64_t> Knackcell::_compute_selector_child_action(const Value& sim_sensors, double sim_reward,
                                                                    bool sim_terminated, bool truncated,
                                                                    const Value& info, const Value& zorvan_obs,
                                                                    const Value& selector_action) {
  Value choice = teacher->transform_action(zorvan_obs, selector_action);
  // The teacher may answer with a tuple, in which case the index is taken from its second place;
  // otherwise the answer is the index itself.
  const Value& picked = choice.is_tuple() ? choice.at(1) : choice;
  int64_t index = 0;
  if (picked.is_int() || picked.is_bool()) {
    index = picked.as_int();
  } else if (picked.is_array() && picked.as_array().size() == 1) {
    // An array of one element is accepted as an index. Fractions are truncated, so 1.9 names child
    // 1.
    index = checked_integer(picked.as_array().get(0), "a child index");
  } else {
    index = checked_integer(picked.as_double(), "a child index");
  }
  // A negative index names no child (no wrap-around to the last one).
  if (index < 0 || index >= static_cast<int64_t>(child_knackmills.size()))
    throw zorvan_core::IndexError("Selector '" + context.skill->get_name() + "' chose child " +
                                  std::to_string(index) + ": no child at that index (" +
                                  std::to_string(child_knackmills.size()) + " children)");
  Knackcell& child = *child_knackmills[static_cast<size_t>(index)];
  // The child gets the raw sensors and runs its own conversion, policy and teacher. It gets no
  // previous action, since the last one may have come from another child.
  Value result = child.compute_step(sim_sensors, sim_reward, sim_terminated, truncated, info, Value());
  // A child without an action (discovery, NO-OP or error form) hands null
  // on: the coercion refuses it for a numeric space.
  return {_coerce_action_to_space(result.get("action"), child.get_skill()->get_action_space()), index};
}

// ---------------------------------------------------------------- model

fs::path Knackcell::resolve_model_location(const std::string& model_uri, bool confine,
                                           std::optional<fs::path>& download_dir) {
  std::error_code ec;
  // The error code form of `exists` does not throw, so a path that cannot be examined is treated
  // like one that is not there and goes on to the download part.
  if (!model_uri.empty() && fs::exists(fs::path(model_uri), ec)) {
    // A local checkpoint is used where it is; a node told to keep to one
    // folder (ZORVAN_CHECKPOINT_ROOT) refuses one outside it.
    if (confine) {
      if (auto root = confinement_root()) {
        // Both sides are compared in canonical form, so a path using ".." or a symbolic link is
        // judged by where it really leads.
        const fs::path path = fs::weakly_canonical(fs::absolute(fs::path(model_uri)));
        if (!is_subpath(*root, path))
          throw ValueError("Refusing model_uri " + model_uri + ": it lies outside the checkpoint root " +
                           root->string() + " (ZORVAN_CHECKPOINT_ROOT)");
      }
    }
    return fs::path(model_uri);
  }
  log()->debug("Downloading checkpoint from URL: {}", zorvan_core::mask_url(model_uri));
  fs::path target;
  try {
    const fs::path root = checkpoint_root();
    fs::create_directories(root);
    std::random_device rd;
    fs::path dir;
    // Draws random names until one is free, so downloads get separate folders under the shared
    // root.
    do {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%08x%08x", rd(), rd());
      dir = root / ("plexora_checkpoint_" + std::string(buf));
    } while (fs::exists(dir));
    fs::create_directory(dir);
    // Set as soon as the folder exists, and cleared again in the handler below when the download
    // fails, so the caller registers complete downloads only.
    download_dir = dir;
    // The text after the last "/", query included; "checkpoint" when empty
    // (or when it is no name a folder can hold).
    std::string file = model_uri.substr(model_uri.find_last_of('/') + 1);
    if (!safe_component(file)) file = "checkpoint";
    target = dir / file;
    if (!is_url(model_uri, "http://") && !is_url(model_uri, "https://"))
      throw zorvan_core::IOError("there is no file or folder at this path, and it is no http(s) URL");
    zorvan_core::network::DownloadOptions opts;
    // The default limit is 2 to the power of 30 bytes, which is 1 GiB.
    opts.max_bytes = zorvan_core::settings::get_int("ZORVAN_MODEL_DOWNLOAD_MAX_BYTES", int64_t{1} << 30);
    download_checkpoint(model_uri, target, opts);
  } catch (const std::exception& e) {
    // The folder stays with whatever arrived, for a look at what failed; it
    // is no current checkpoint, so pruning never takes it either.
    log()->error("Failed to download checkpoint from {}: {}", zorvan_core::mask_url(model_uri), e.what());
    download_dir.reset();
    throw;
  }
  log()->debug("Checkpoint downloaded successfully to {}", target.string());
  return target;
}

void Knackcell::prune_downloads() {
  // The current folder and the one before stay (a rollback may want it).
  while (downloads_.size() > 2) {
    std::error_code ec;
    // The front is the oldest, because `load_model` appends. After downloads a, b and c, folder a
    // goes. Local checkpoints used in place never enter this list and so are never deleted.
    fs::remove_all(downloads_.front(), ec);
    if (ec) log()->warn("Could not remove old checkpoint folder {}: {}", downloads_.front().string(), ec.message());
    // Dropped from the list even when the removal failed; otherwise this loop would try the same
    // folder forever.
    downloads_.erase(downloads_.begin());
  }
}

void Knackcell::install_policy(const zorvan_rl::PolicyPtr& chosen, const std::string& path, const std::string& label,
                               const std::string& source) {
  const std::string skill_name = context.skill->get_name();
  // Everything is derived into locals first; the component switches to
  // the new policy, spaces and masks together, or not at all.
  SpacePtr new_action_space = chosen->action_space() ? chosen->action_space() : action_space;
  // Mask and no-action mask are taken from the new action space, so all of them match the policy
  // being installed.
  SpacePtr new_mask_space = new_action_space ? new_action_space->get_action_mask_space() : nullptr;
  Value new_no_mask = new_action_space ? Value(new_action_space->get_no_action_mask()) : Value();
  if (chosen->action_space())
    log()->debug("  Action space extracted from policy: {}", space_text(new_action_space));
  if (chosen->observation_space())
    log()->debug("Policy observation space: {}", space_text(chosen->observation_space()));
  std::optional<DerivedSpaces> derived;
  // Without a sensor space nothing can be derived or compared. The policy is then accepted, and
  // the spaces are cleared until a sensor space arrives.
  if (sim_sensor_space) derived = derive_observation_spaces(new_mask_space);
  if (derived && chosen->observation_space() && derived->observation_space) {
    // A policy that cannot read this node's observations is refused here,
    // not on every step.
    const SpacePtr& want = chosen->observation_space();
    // A policy that reads a map is compared with the full observation space including its mask;
    // any other one only with the "observation" part. With 12 observation values and a 4-wide
    // mask, a flat policy has to expect 12.
    const SpacePtr have = want->kind() == SpaceKind::Dict ? derived->observation_space
                                                          : static_cast<const zorvan_core::DictSpace&>(
                                                                *derived->observation_space)
                                                                .at("observation");
    if (want->flat_dim() != have->flat_dim())
      throw ValueError("policy observation space " + want->to_string() + " does not fit this node's " +
                       have->to_string());
  }
  // The first change to the cell: an exception above this line leaves the old policy with its
  // spaces and masks.
  policy = chosen;
  model_path = path;
  action_space = new_action_space;
  action_mask_space = new_mask_space;
  no_action_mask = new_no_mask;
  if (derived) {
    plexora_sensor_space = derived->plexora_sensor_space;
    filtered_plexora_sensor_space = derived->filtered_plexora_sensor_space;
    observation_space = derived->observation_space;
  } else {
    plexora_sensor_space = filtered_plexora_sensor_space = observation_space = nullptr;
  }
  // Equal weights give an equal hash, so log lines of different cells show whether they run the
  // same model.
  log()->info("[Knackmill] Received new set of weights: skill={} policy={} source={} hash={}", skill_name, label,
              zorvan_core::mask_url(source), weights_hash_short(chosen));
  log()->info(
      "[Knackmill] Post-update schema state: sim_sensor_space_present={} filtered_space_present={} "
      "action_space_present={}",
      py_bool(sim_sensor_space != nullptr), py_bool(filtered_plexora_sensor_space != nullptr),
      py_bool(action_space != nullptr));
}

bool Knackcell::adopt_model_from(zorvan_core::events::SkillComponent& loaded) {
  auto* other = dynamic_cast<Knackcell*>(&loaded);
  // False tells the caller that nothing was taken over, because the other component is of another
  // type or holds no policy yet.
  if (!other || !other->policy) return false;
  const std::string path = other->model_path.value_or(std::string());
  // The policy object itself is shared, not loaded again. That also lets `compute_steps` batch the
  // two cells, since it groups by policy pointer. The fit with this cell's spaces is still checked
  // and may throw.
  install_policy(other->policy, path, "shared", path);
  return true;
}

// Locations given here are held to the checkpoint root, unlike those of a selector's children.
void Knackcell::update_model(const std::string& model_uri) { load_model(model_uri, true); }

void Knackcell::load_model(const std::string& model_uri, bool confine) {
  log()->debug("Updating model from URI: {}", zorvan_core::mask_url(model_uri));
  std::optional<fs::path> download_dir;
  const fs::path path = resolve_model_location(model_uri, confine, download_dir);
  try {
    log()->debug("Loading Ray Policy from checkpoint: {}", path.string());
    std::error_code ec;
    // A local path may name the metadata file directly; that is refused with a hint, because
    // loading starts from the folder.
    if (fs::is_regular_file(path, ec))
      throw ValueError(path.string() + " is a file; a checkpoint is a folder holding checkpoint.json");
    zorvan_rl::FromCheckpointResult loaded = zorvan_rl::Policy::from_checkpoint(path);
    const std::string skill_name = context.skill->get_name();
    zorvan_rl::PolicyPtr chosen;
    std::string label;
    if (auto* single = std::get_if<zorvan_rl::PolicyPtr>(&loaded)) {
      chosen = *single;
      label = "single_policy_checkpoint";
    } else {
      const auto& map = std::get<zorvan_rl::PolicyMap>(loaded);
      // In a checkpoint with several policies, the one named like this skill wins, then
      // "default_policy", then the first entry; an empty map is an error.
      if (auto p = map.find(skill_name)) {
        chosen = p;
        label = skill_name;
      } else if (auto d = map.find("default_policy")) {
        chosen = d;
        label = "default_policy";
      } else if (!map.empty()) {
        chosen = map.begin()->second;
        label = "first_available_policy";
      } else {
        throw Error("checkpoint holds no policy");
      }
    }
    // Throws when the policy does not fit this cell. The former policy then stays active and the
    // download is not registered below.
    install_policy(chosen, path.string(), label, model_uri);
    log()->debug("✓ Ray Policy loaded successfully from {}", path.string());
    log()->debug("  Policy: {}", label);
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    // A downloaded checkpoint that does not load keeps its folder, as a
    // failed download does.
    log()->error("Failed to load Ray Policy from {}: {}", path.string(), text);
    // libtorch's errors carry a C++ backtrace in their text; callers (and
    // the manager that hears of the failure) get the message alone.
    if (dynamic_cast<const c10::Error*>(&e)) throw zorvan_core::IOError(text);
    throw;
  }
  // Only a checkpoint that loaded and was installed is registered, so failed downloads cannot push
  // the current or the previous folder out.
  if (download_dir) {
    downloads_.push_back(*download_dir);
    prune_downloads();
  }
}

// ---------------------------------------------------------------- episode

void Knackcell::reset() {
  const auto& skill = context.skill;
  if (skill->is_controller()) {
    if (skill->is_remote()) {
      // A remote controller is told to reset, while a local one is replaced by a new instance,
      // which drops whatever state it had gathered. The teacher branch works the same way.
      controller->reset();
    } else {
      controller = skill->make_controller();
    }
  } else {
    if (skill->is_remote()) {
      teacher->reset();
    } else {
      teacher = skill->make_teacher();
    }
  }
  for (const auto& perceptor : perceptors) {
    // A perceptor that fails to reset is only logged, so the remaining perceptors and the children
    // still get their turn. A failure of the teacher or controller above goes to the caller.
    try {
      perceptor->reset();
    } catch (const std::exception& e) {
      log()->warn("Error resetting perceptor: {}", e.what());
    }
  }
  for (auto& child : child_knackmills) child->reset();
  done = false;
  // Cleared so that the first mask of the new episode does not depend on the last choice of the
  // old one. Policy and spaces stay.
  _previous_selector_action = Value();
}

std::string Knackcell::get_name() const {
  // A name given in the context overrides the skill's name, while `get_skill_name` always answers
  // with the latter.
  if (context.name) return *context.name;
  return context.skill->get_name();
}

std::string Knackcell::get_skill_name() const { return context.skill->get_name(); }

SpacePtr Knackcell::get_action_space() const { return context.skill->get_action_space(); }

// ---------------------------------------------------------------- wire helpers

Value _policy_observation_for_wire(const Value& obs) {
  // Null stays null, so the receiver can tell a missing observation from an empty one.
  if (obs.is_null()) return Value();
  List out;
  auto as_f32 = [&](const NdArray& flat) {
    out.reserve(static_cast<size_t>(flat.size()));
    // Rounded to float32 precision before widening, so 0.1 is sent as 0.10000000149011612, its
    // nearest float32 value.
    for (int64_t i = 0; i < flat.size(); ++i) out.emplace_back(static_cast<double>(static_cast<float>(flat.get(i))));
  };
  if (obs.is_array()) {
    as_f32(obs.as_array());
  } else if (obs.is_dict() || obs.is_sequence()) {
    as_f32(zorvan_train::utils::flatten_object_numpy(obs));
  } else {
    out.emplace_back(obs.as_double());
  }
  return Value(std::move(out));
}

Value _safe_keys(const Value& obj) {
  if (obj.is_null()) return Value::list();
  if (obj.is_dict()) {
    List keys;
    for (const auto& [k, v] : obj.as_dict()) keys.emplace_back(k);
    return Value(std::move(keys));
  }
  // Used for a warning about sensors that could not be processed, so it accepts any kind of value
  // and names the kind when there are no keys to list.
  return Value::list({Value("<" + std::string(obj.kind_name()) + ">")});
}

}  // namespace zorvan_train::v2
