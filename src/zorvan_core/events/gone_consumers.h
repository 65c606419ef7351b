// Consumers of a consumer group whose node is gone.
//
// A consumer keeps the entries it was delivered and has not acknowledged
// (its pending entries) for as long as its group lives: nobody else is
// delivered them again, and retention (StreamRetention) never trims a
// stream below a group's oldest pending entry. A node killed between a read
// and its acknowledgement would so pin the stream for ever. The event base
// therefore looks at the consumers of every group it reads, takes over the
// pending entries of those that are gone (XCLAIM, handled like its own) and
// then removes them (XGROUP DELCONSUMER, only once they hold nothing).
//
// Gone means, and nothing else does (a live consumer's entries are never
// taken; were one misjudged, its entries move, none is lost):
//  - its name is the default one, "<group>-<host>-<pid>-<n>", naming this
//    host and a pid that no longer runs here (a host name names one pid
//    space: containers that share a host name share their pids too); or
//  - the group is this node's own (a simulator node's group is its id's),
//    so another consumer of it is a node of the same id that ran before:
//    it is gone once it has read nothing for `predecessor_silence`, longer
//    than any live node goes without reading (one command's handling).
//
// The functions of names and rules are pure, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvan_core/events/stream_client.h"

namespace zorvan_core::events {

// This machine's host name ("host" when it has none).
const std::string& this_host();

// "<group>-<host>-<pid>-<n>": the name a node's consumer gets unless it is
// given one; n counts the consumers made in the process.
std::string default_consumer_name(const std::string& group);

// The host and pid in a consumer name of the default form for `group`;
// nullopt for a name of another form.
struct ConsumerOrigin {
  std::string host;
  int64_t pid = 0;
};
std::optional<ConsumerOrigin> consumer_origin(std::string_view group, std::string_view consumer);

// Whether a process of that pid runs on this host (one we may not signal
// runs too).
bool process_running(int64_t pid);

struct GoneRule {
  // The group is read by this node's id alone.
  bool own_group = false;
  // How long a predecessor in an own group reads nothing before it is gone.
  std::chrono::milliseconds predecessor_silence{120000};
};

// Why `consumer` of `group` is gone, as a clause for a log line ("its
// process 4242 no longer runs on this host"); nullopt while it may live.
// `self` is this node's own consumer, never gone; `running` tells whether a
// pid runs on `host`.
std::optional<std::string> why_gone(const StreamClient::ConsumerInfo& consumer, std::string_view group,
                                    std::string_view self, const GoneRule& rule, std::string_view host,
                                    const std::function<bool(int64_t)>& running = process_running);

}  // namespace zorvan_core::events
