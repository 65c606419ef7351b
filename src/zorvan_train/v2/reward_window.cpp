#include "zorvan_train/v2/reward_window.h"

#include <numeric>
#include <utility>

#include "zorvan_core/events/event_message.h"
#include "zorvan_train/networking/trailbook.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;
using Book = networking::Trailbook;

// Ended and dropped episode ids remembered against late steps.
constexpr size_t kClosedKept = 1024;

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

void EpisodeStreamRewards::take(const std::optional<zorvan_core::events::StreamId>& bound) {
  namespace ev = zorvan_core::events;
  while (true) {
    if (ahead_.empty()) {
      auto read = client_.read_after(stream_, cursor_, kReadCount, std::chrono::milliseconds(0));
      if (read.empty()) return;
      cursor_ = read.back().id;
      ahead_.insert(ahead_.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
    while (!ahead_.empty()) {
      const ev::StreamEntry& entry = ahead_.front();
      if (bound) {
        const auto id = ev::StreamId::parse(entry.id);
        if (id && id->ms > bound->ms) return;
      }
      try {
        window_.add_step(ev::EventMessage::from_entry(entry).data);
      } catch (const std::exception&) {
        // Not a combined step of ours: it holds no episode to count.
      }
      ahead_.pop_front();
    }
  }
}

}  // namespace zorvan_train::v2
