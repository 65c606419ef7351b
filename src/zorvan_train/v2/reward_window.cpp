#include "zorvan_train/v2/reward_window.h"

#include <cstring>
#include <numeric>
#include <utility>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_train/networking/trailbook.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;
using Book = networking::Trailbook;

// Ended and dropped episode ids remembered against late steps.
constexpr size_t kClosedKept = 1024;

// --- the counted parts of a combined step ---------------------------------------
//
// A combined step's JSON holds both halves whole (observations, sensor
// maps, actions), of which counting an episode reads a few keys. The text is
// walked without building what is not read: a kept value is parsed by the
// codec itself (so it reads as a full parse would), a skipped one is only
// scanned to its end (its strings and brackets, not each of its numbers).

constexpr std::string_view kHalfKeys[] = {"sim_id", "teacher_reward", "reward", "teacher_terminated",
                                          "sim_terminated", "truncated"};

enum class Keep { Skip, Whole, Half, Result };

Keep top_level(std::string_view key) {
  if (key == "episode_id" || key == "step_number") return Keep::Whole;
  if (key == "sim_data" || key == "skill_data") return Keep::Half;
  return Keep::Skip;
}

Keep in_half(std::string_view key) {
  if (key == "result") return Keep::Result;
  for (std::string_view k : kHalfKeys)
    if (key == k) return Keep::Whole;
  return Keep::Skip;
}

Keep in_result(std::string_view key) { return in_half(key) == Keep::Whole ? Keep::Whole : Keep::Skip; }

class StepScanner {
 public:
  explicit StepScanner(std::string_view text) : text_(text) {}

  // The step's counted parts as a map; null when the text is no JSON map.
  // Malformed text throws (as the codec does).
  Value read() {
    space();
    if (at_end() || text_[pos_] != '{') return zorvan_core::json_loads(text_);  // no map: as the codec reads it
    Value out = object(&top_level);
    space();
    if (!at_end()) bad("text after the map");
    return out;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  [[noreturn]] void bad(const char* what) const {
    throw zorvan_core::ValueError(std::string("bad combined step: ") + what + " at " + std::to_string(pos_));
  }
  void space() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t'))
      ++pos_;
  }
  void expect(char c) {
    space();
    if (at_end() || text_[pos_] != c) bad("unexpected character");
    ++pos_;
  }
  // Past a string literal starting at pos_ ('"'): to the next quote, unless
  // a backslash before it escapes what follows.
  void skip_string() {
    ++pos_;
    while (true) {
      const char* from = text_.data() + pos_;
      const size_t left = text_.size() - pos_;
      const auto* quote = static_cast<const char*>(std::memchr(from, '"', left));
      if (!quote) bad("unterminated string");
      const auto* escape = static_cast<const char*>(std::memchr(from, '\\', static_cast<size_t>(quote - from)));
      if (!escape) {
        pos_ = static_cast<size_t>(quote - text_.data()) + 1;
        return;
      }
      pos_ = static_cast<size_t>(escape - text_.data()) + 2;  // past the escaped character
      if (pos_ > text_.size()) bad("unterminated string");
    }
  }
  // Past one value of any kind.
  void skip_value() {
    space();
    if (at_end()) bad("missing value");
    const char c = text_[pos_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      closers_.clear();
      while (!at_end()) {
        const char d = text_[pos_];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          closers_.push_back(d == '{' ? '}' : ']');
        } else if (d == '}' || d == ']') {
          if (closers_.back() != d) bad("mismatched bracket");
          closers_.pop_back();
          if (closers_.empty()) return;
        }
      }
      bad("unterminated container");
    }
    // A number or a word (true, false, null, NaN, Infinity).
    while (!at_end()) {
      const char d = text_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') return;
      ++pos_;
    }
  }
  Value whole() {
    space();
    const size_t from = pos_;
    skip_value();
    return zorvan_core::json_loads(text_.substr(from, pos_ - from));
  }
  Value object(Keep (*keep)(std::string_view)) {
    zorvan_core::Dict out;
    expect('{');
    space();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
      return Value(std::move(out));
    }
    while (true) {
      space();
      if (at_end() || text_[pos_] != '"') bad("expected a key");
      const size_t from = pos_;
      skip_string();
      std::string_view key = text_.substr(from + 1, pos_ - from - 2);
      std::string decoded;
      if (key.find('\\') != std::string_view::npos) {
        decoded = zorvan_core::json_loads(text_.substr(from, pos_ - from)).as_string();
        key = decoded;
      }
      expect(':');
      space();
      const Keep what = keep(key);
      const bool map_follows = !at_end() && text_[pos_] == '{';
      if (what == Keep::Whole || ((what == Keep::Half || what == Keep::Result) && !map_follows))
        out.set(std::string(key), whole());
      else if (what == Keep::Half)
        out.set(std::string(key), object(&in_half));
      else if (what == Keep::Result)
        out.set(std::string(key), object(&in_result));
      else
        skip_value();
      space();
      if (at_end()) bad("unterminated map");
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != '}') bad("expected ',' or '}'");
      ++pos_;
      return Value(std::move(out));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string closers_;  // of the containers a skipped value has open
};

const Value& empty_map() {
  static const Value empty = Value::dict();
  return empty;
}

const Value& half_of(const Value& step, const char* key) {
  const Value* half = step.find(key);
  return half && half->is_dict() ? *half : empty_map();
}

std::string sim_of(const Value& skill_half, const Value& skill_result, const Value& sim_half, const Value& sim_result) {
  for (const Value* m : {&skill_half, &skill_result, &sim_half, &sim_result}) {
    const Value* v = m->find("sim_id");
    if (v && v->is_string() && !v->as_string().empty()) return v->as_string();
  }
  return "";
}

}  // namespace

RewardWindow::RewardWindow(size_t window) : window_(window == 0 ? 1 : window) {}

bool RewardWindow::add_step(const Value& step) {
  if (!step.is_dict()) return false;
  const Value* id = step.find("episode_id");
  const Value* number = step.find("step_number");
  if (!id || !id->is_string() || id->as_string().empty() || !number || !number->is_int()) return false;
  const std::string& episode_id = id->as_string();
  const Value& skill_half = half_of(step, "skill_data");
  const Value& sim_half = half_of(step, "sim_data");
  const Value& skill_result = Book::_skill_result(skill_half);
  const Value& sim_result = Book::_sim_result(sim_half);
  const std::string sim_id = sim_of(skill_half, skill_result, sim_half, sim_result);
  if (!sim_id.empty()) ++sim_steps_[sim_id];
  if (closed_.count(episode_id)) return true;

  auto it = open_.find(episode_id);
  if (it == open_.end()) {
    if (!sim_id.empty()) {
      // The simulator has moved on: the episode it left unfinished never ends.
      auto previous = sim_episode_.find(sim_id);
      if (previous != sim_episode_.end()) {
        const std::string left = previous->second;
        open_.erase(left);
        close(left);
      }
      sim_episode_[sim_id] = episode_id;
    }
    it = open_.emplace(episode_id, Open{sim_id, {}}).first;
  }
  it->second.rewards[number->as_int()] = Book::manager_reward(skill_half);

  if (Book::manager_step_ends(sim_half, skill_half)) {
    double total = 0.0;
    for (const auto& [n, reward] : it->second.rewards) total += reward;
    finished_.push_back(total);
    if (finished_.size() > window_) finished_.pop_front();
    ++finished_total_;
    ++cycle_.episodes;
    cycle_.reward_sum += total;
    if (!it->second.sim_id.empty()) {
      auto mine = sim_episode_.find(it->second.sim_id);
      if (mine != sim_episode_.end() && mine->second == episode_id) sim_episode_.erase(mine);
    }
    open_.erase(it);
    close(episode_id);
  }
  return true;
}

void RewardWindow::close(const std::string& episode_id) {
  if (!closed_.insert(episode_id).second) return;
  closed_order_.push_back(episode_id);
  if (closed_order_.size() > kClosedKept) {
    closed_.erase(closed_order_.front());
    closed_order_.pop_front();
  }
}

CycleEpisodes RewardWindow::take_cycle() { return std::exchange(cycle_, CycleEpisodes{}); }

int64_t RewardWindow::steps_of(const std::string& sim_id) const {
  const auto it = sim_steps_.find(sim_id);
  return it == sim_steps_.end() ? 0 : it->second;
}

std::optional<double> RewardWindow::mean() const {
  if (finished_.empty()) return std::nullopt;
  return std::accumulate(finished_.begin(), finished_.end(), 0.0) / static_cast<double>(finished_.size());
}

EpisodeStreamRewards::EpisodeStreamRewards(zorvan_core::events::StreamClient& client, std::string stream,
                                           std::string cursor, size_t window)
    : client_(client), stream_(std::move(stream)), cursor_(std::move(cursor)), window_(window) {}

void EpisodeStreamRewards::take_before(const std::string& bound) {
  take(zorvan_core::events::StreamId::parse(bound));
}

void EpisodeStreamRewards::take_all() { take(std::nullopt); }

Value counted_step(std::string_view data) { return StepScanner(data).read(); }

void EpisodeStreamRewards::take(const std::optional<zorvan_core::events::StreamId>& bound) {
  namespace ev = zorvan_core::events;
  while (true) {
    if (next_ == ahead_.size()) {
      ahead_ = client_.read_after(stream_, cursor_, kReadCount, std::chrono::milliseconds(0));
      next_ = 0;
      if (ahead_.empty()) return;
      cursor_ = ahead_.back().id;
    }
    for (; next_ < ahead_.size(); ++next_) {
      const ev::StreamEntry& entry = ahead_[next_];
      if (bound) {
        const auto id = ev::StreamId::parse(entry.id);
        if (id && id->ms > bound->ms) return;
      }
      // An entry without "data" holds the empty map, as a message reads.
      std::string_view data = "{}";
      for (const auto& [name, value] : entry.fields)
        if (name == "data") {
          data = value;
          break;
        }
      try {
        window_.add_step(counted_step(data));
      } catch (const std::exception&) {
        // Not a combined step of ours: it holds no episode to count.
      }
    }
  }
}

}  // namespace zorvan_train::v2
