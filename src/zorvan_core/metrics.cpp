#include "zorvan_core/metrics.h"

#include "zorvan_core/record.h"

namespace zorvan_core {

namespace {

void check_writable(int64_t idx) {
  if (idx == IDX_ALL) throw ValueError("metric index IDX_ALL (-1) addresses every index and cannot be written");
}

}  // namespace

MetricsConfig MetricsConfig::from_value(const Value& value) {
  RecordReader r(value, "MetricsConfig", ExtraPolicy::Ignore);
  MetricsConfig out;
  r.optional("log_every_x_steps", out.log_every_x_steps);
  r.finish();
  return out;
}

MetricsConfig MetricsConfig::create(const Value& config) {
  if (config.is_null()) return MetricsConfig();
  return from_value(config);
}

Value MetricsConfig::to_value(bool exclude_none) const {
  RecordWriter w(exclude_none);
  w.field("log_every_x_steps", log_every_x_steps);
  return w.finish();
}

Metrics::Metrics(const Value&) {}
Metrics::Metrics(const MetricsConfig&) {}

Metrics::Series* Metrics::find(std::string_view name) {
  auto it = metrics_.find(name);
  return it == metrics_.end() ? nullptr : &it->second;
}

const Metrics::Series* Metrics::find(std::string_view name) const {
  auto it = metrics_.find(name);
  return it == metrics_.end() ? nullptr : &it->second;
}

double Metrics::add_value(std::string_view name, double value, int64_t idx) {
  check_writable(idx);
  std::lock_guard lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(name), Series{}).first;
  return it->second[idx] += value;
}

void Metrics::set_value(std::string_view name, double value, int64_t idx) {
  check_writable(idx);
  std::lock_guard lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(name), Series{}).first;
  it->second[idx] = value;
}

double Metrics::get_metric(std::string_view name, int64_t idx) const {
  std::lock_guard lock(mutex_);
  const Series* s = find(name);
  if (!s) return 0.0;
  if (idx == IDX_ALL) {
    double total = 0.0;
    for (const auto& [i, v] : *s) total += v;
    return total;
  }
  auto it = s->find(idx);
  return it == s->end() ? 0.0 : it->second;
}

double Metrics::diff_value(std::string_view name, double value, int64_t idx) {
  check_writable(idx);
  std::lock_guard lock(mutex_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(name), Series{}).first;
  auto [slot, inserted] = it->second.try_emplace(idx, value);
  if (inserted) return 0.0;
  double delta = value - slot->second;
  slot->second = value;
  return delta;
}

bool Metrics::has_metric(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return find(name) != nullptr;
}

void Metrics::reset(std::optional<std::string_view> name) {
  std::lock_guard lock(mutex_);
  if (!name) {
    metrics_.clear();
    return;
  }
  auto it = metrics_.find(*name);
  if (it != metrics_.end()) metrics_.erase(it);
}

Value Metrics::snapshot() const {
  std::lock_guard lock(mutex_);
  Dict out;
  for (const auto& [name, series] : metrics_) {
    if (series.size() == 1 && series.begin()->first == 0) {
      out.set(name, series.begin()->second);
      continue;
    }
    Dict per_index;
    for (const auto& [i, v] : series) per_index.set(std::to_string(i), v);
    out.set(name, Value(std::move(per_index)));
  }
  return Value(std::move(out));
}

}  // namespace zorvan_core
