#include "zorvan_rl/checkpoint.h"

#include <unistd.h>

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

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  std::ostringstream o;
  o << getpid() << "-" << counter++ << "-" << std::hex << rd();
  return o.str();
}

}  // namespace

void check_policy_id(const std::string& id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || id.find('\0') != std::string::npos)
    throw zorvan_core::ValueError("Invalid policy id for a checkpoint folder: '" + id + "'");
}

void write_dir_atomically(const fs::path& dir, const std::function<void(const fs::path&)>& fill) {
  const fs::path target = dir.has_filename() ? dir : dir.parent_path();
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::create_directories(parent);
  const fs::path tmp = parent / ("." + target.filename().string() + ".tmp-" + unique_suffix());
  try {
    fs::create_directories(tmp);
    fill(tmp);
    if (fs::exists(target)) {
      // A non-empty folder cannot be renamed over; move the old one aside first.
      const fs::path old = parent / ("." + target.filename().string() + ".old-" + unique_suffix());
      fs::rename(target, old);
      try {
        fs::rename(tmp, target);
      } catch (...) {
        fs::rename(old, target);
        throw;
      }
      std::error_code ec;
      fs::remove_all(old, ec);
    } else {
      fs::rename(tmp, target);
    }
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmp, ec);
    throw;
  }
}

void write_json_file(const fs::path& file, const Value& value) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw zorvan_core::IOError("Cannot write " + file.string());
  out << zorvan_core::json_dumps(value, {.indent = 2});
  out.close();
  if (!out) throw zorvan_core::IOError("Cannot write " + file.string());
}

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
  return v;
}

std::string checkpoint_type(const fs::path& dir) {
  try {
    Value v = read_json_file(dir / CHECKPOINT_JSON);
    if (const Value* t = v.find("type"); t && t->is_string()) return t->as_string();
  } catch (const std::exception&) {
  }
  return "";
}

void save_named_tensors(const NamedTensors& tensors, const fs::path& file) {
  torch::serialize::OutputArchive archive;
  c10::List<std::string> names;
  for (size_t i = 0; i < tensors.size(); ++i) {
    names.push_back(tensors[i].first);
    archive.write("p" + std::to_string(i), tensors[i].second.detach().to(torch::kCPU).contiguous());
  }
  archive.write("names", c10::IValue(names));
  try {
    archive.save_to(file.string());
  } catch (const c10::Error& e) {
    throw zorvan_core::IOError("Cannot write " + file.string() + ": " + e.what_without_backtrace());
  }
}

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
    throw;
  } catch (const std::exception& e) {
    std::string what = e.what();
    if (auto* ce = dynamic_cast<const c10::Error*>(&e)) what = ce->what_without_backtrace();
    throw zorvan_core::IOError("Checkpoint file " + file.string() + " is truncated or corrupted: " + what);
  }
  return out;
}

}  // namespace zorvan_rl
