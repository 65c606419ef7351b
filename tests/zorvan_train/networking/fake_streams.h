// An in-memory stand-in for the Redis streams the legacy episode manager
// uses: appends, consumer groups with a read position and a pending list,
// acknowledgements, lengths. One `FakeStreams` is shared by every client it
// makes (like one server); its methods are thread-safe. Topics named in
// `failing` refuse appends (those in `fail_times` that many times), so
// tests can break one stream.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_train/networking/rollshed.h"

namespace zorvan_test {

// Each stream is an append-only list of entries, and each group keeps an index into that list plus
// the ids it was handed but has not acknowledged. Appending through `add` leaves the groups alone;
// `read` moves entries from beyond the index into pending, `read_pending` replays them, and `ack`
// takes them out. A `Client` forwards its calls here, so code under test and a test's own direct
// calls work on the same state. A group must be created before it is read, and the object must be
// owned by a `shared_ptr` for `factory` to work.
class FakeStreams : public std::enable_shared_from_this<FakeStreams> {
 public:
  struct Group {
    // Index of the first entry not yet delivered to this group; entries below it have been handed
    // out, whether or not they were acknowledged.
    size_t next = 0;
    // Ordered as text, so "10-0" sorts before "2-0"; replay therefore walks the stream's entries
    // and uses this only for lookup.
    std::set<std::string> pending;
  };
  struct Stream {
    std::vector<zorvan_core::events::StreamEntry> entries;
    std::map<std::string, Group> groups;
  };

  std::string add(const std::string& stream, const zorvan_train::networking::rollshed::StreamFields& fields) {
    std::lock_guard lk(mu_);
    // Refusals come before the stream is touched, so a failed append stores nothing and uses up no
    // id.
    if (failing.count(stream)) throw zorvan_core::Error("stream " + stream + " refuses appends");
    // With a count of 2, the next two appends throw and the third succeeds; the entry then stays
    // at 0.
    if (auto it = fail_times.find(stream); it != fail_times.end() && it->second > 0) {
      --it->second;
      throw zorvan_core::Error("stream " + stream + " refuses this append");
    }
    auto& s = streams_[stream];
    // One counter serves all streams, so ids rise within a stream but may skip: appends to a, b, a
    // give a the ids 1-0 and 3-0.
    std::string id = std::to_string(++seq_) + "-0";
    s.entries.push_back({id, fields});
    return id;
  }
  std::vector<zorvan_core::events::StreamEntry> read(const std::string& stream, const std::string& group,
                                                     int64_t count) {
    std::lock_guard lk(mu_);
    auto& s = streams_[stream];
    auto it = s.groups.find(group);
    if (it == s.groups.end()) throw zorvan_core::Error("NOGROUP No such key '" + stream + "' or consumer group");
    std::vector<zorvan_core::events::StreamEntry> out;
    // A count of 0 means no limit. With five entries, next at 2 and count 2, this returns entries
    // 2 and 3 and leaves next at 4; with nothing new it returns an empty list at once.
    while (it->second.next < s.entries.size() && (count == 0 || static_cast<int64_t>(out.size()) < count)) {
      out.push_back(s.entries[it->second.next++]);
      it->second.pending.insert(out.back().id);
    }
    return out;
  }
  // The group's delivered, unacknowledged entries above `after`, in order
  // (one consumer per group here).
  std::vector<zorvan_core::events::StreamEntry> read_pending(const std::string& stream, const std::string& group,
                                                             int64_t count, const std::string& after) {
    std::lock_guard lk(mu_);
    auto& s = streams_[stream];
    auto it = s.groups.find(group);
    if (it == s.groups.end()) throw zorvan_core::Error("NOGROUP No such key '" + stream + "' or consumer group");
    const auto above = zorvan_core::events::StreamId::parse(after).value_or(zorvan_core::events::StreamId{});
    std::vector<zorvan_core::events::StreamEntry> out;
    for (size_t i = 0; i < it->second.next && (count == 0 || static_cast<int64_t>(out.size()) < count); ++i) {
      const auto& e = s.entries[i];
      // The comparison is strict, so passing the last id received fetches the following page: with
      // 1-0, 3-0 and 4-0 pending, after 1-0 and count 1 gives 3-0.
      if (it->second.pending.count(e.id) && *zorvan_core::events::StreamId::parse(e.id) > above) out.push_back(e);
    }
    return out;
  }
  int64_t ack(const std::string& stream, const std::string& group, const std::string& id) {
    std::lock_guard lk(mu_);
    // Gives 1 for a pending id and 0 for one already acknowledged.
    return static_cast<int64_t>(streams_[stream].groups[group].pending.erase(id));
  }
  bool create_group(const std::string& stream, const std::string& group) {
    std::lock_guard lk(mu_);
    auto& s = streams_[stream];
    // An existing group keeps its position and pending ids, so creating it again is harmless.
    if (s.groups.count(group)) return false;
    s.groups[group] = Group{};
    return true;
  }
  // The decoded "data" of every entry of a stream, in order.
  std::vector<zorvan_core::Value> data_of(const std::string& stream) {
    std::lock_guard lk(mu_);
    std::vector<zorvan_core::Value> out;
    // Needs a "data" field in each entry, because the lookup is dereferenced directly.
    for (const auto& e : streams_[stream].entries) out.push_back(zorvan_core::json_loads(*e.field("data")));
    return out;
  }
  std::vector<zorvan_core::events::StreamEntry> entries_of(const std::string& stream) {
    std::lock_guard lk(mu_);
    return streams_[stream].entries;
  }
  int64_t length(const std::string& stream) {
    std::lock_guard lk(mu_);
    return static_cast<int64_t>(streams_[stream].entries.size());
  }
  int64_t pending(const std::string& stream, const std::string& group) {
    std::lock_guard lk(mu_);
    auto& s = streams_[stream];
    auto it = s.groups.find(group);
    if (it == s.groups.end()) throw zorvan_core::Error("NOGROUP");
    return static_cast<int64_t>(it->second.pending.size());
  }
  // Appends one message in the envelope to `stream`.
  void publish(const std::string& stream, const zorvan_core::Value& data) {
    // Takes no lock here: `add` locks `mu_`, which is not recursive. The refusal settings apply to
    // this path too.
    add(stream, zorvan_core::events::make_envelope(data));
  }

  // Checked before `fail_times`, so a topic named in both does not use up its count.
  std::set<std::string> failing;
  // Topic -> how many of its next appends fail.
  std::map<std::string, int> fail_times;

  class Client : public zorvan_train::networking::rollshed::StreamClient {
   public:
    explicit Client(std::shared_ptr<FakeStreams> s) : s_(std::move(s)) {}
    std::string add(const std::string& stream, const zorvan_train::networking::rollshed::StreamFields& fields,
                    std::optional<int64_t>) override {
      return s_->add(stream, fields);
    }
    std::vector<zorvan_core::events::StreamEntry> read_group(const std::string& stream, const std::string& group,
                                                             const std::string&, int64_t count, int64_t,
                                                             const std::string& after) override {
      // As in Redis, ">" asks for entries never delivered to the group; any other value is an id
      // after which pending entries are replayed.
      return after == ">" ? s_->read(stream, group, count) : s_->read_pending(stream, group, count, after);
    }
    int64_t ack(const std::string& stream, const std::string& group, const std::string& id) override {
      return s_->ack(stream, group, id);
    }
    bool create_group(const std::string& stream, const std::string& group, const std::string&) override {
      return s_->create_group(stream, group);
    }
    int64_t length(const std::string& stream) override { return s_->length(stream); }
    int64_t pending_count(const std::string& stream, const std::string& group) override {
      return s_->pending(stream, group);
    }

   private:
    std::shared_ptr<FakeStreams> s_;
  };

  // A client factory for RollshedSettings::stream_client_factory.
  std::function<zorvan_train::networking::rollshed::StreamClientPtr(const std::string&)> factory() {
    auto self = shared_from_this();
    // The lambda holds a `shared_ptr`, so the streams outlive the test's own handle; its string
    // argument is ignored, which puts all clients on the same streams.
    return [self](const std::string&) { return std::make_shared<Client>(self); };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Stream> streams_;
  int64_t seq_ = 0;
};

}  // namespace zorvan_test
