// Replies of a hiredis reader built into pooled memory instead of one
// malloc per element and string. A `ReplyBuilder` attached to a reader
// makes every reply one chain of chunks: the reply itself and all its
// elements, element vectors and strings are carved out of it in reading
// order, and freeing the reply hands the chain back to the pool whole. A
// client that keeps reading replies of about the same size takes its
// chunks from the pool and allocates nothing per reply or per element.
//
// The replies are plain `redisReply` trees (type, integer, str/len,
// element/elements mean what they mean in hiredis), so everything that reads
// a reply reads these too. They must be freed with `free_reply`, never with
// freeReplyObject; `free_reply` also frees replies built by hiredis's own
// functions (or made by hand with calloc), so an owner can free every reply
// with it. A reply to be taken apart is built by hiredis's functions
// (`build_next_plain`).
//
// A reply built here is told apart by a mark in a field that its type
// leaves unused (`integer` for every type but integers, `element` for
// integers, whose `elements` stays 0): hiredis leaves those fields zero.
//
// Threads: a builder belongs to its reader's thread. Its replies may be
// freed on any thread and may outlive the builder: the pool lives until the
// builder and the last of its replies are gone.
#pragma once

#include <cstddef>
#include <cstdint>

struct redisReader;
struct redisReply;

namespace zorvan_core::events {

class ReplyBuilder {
 public:
  ReplyBuilder();
  ~ReplyBuilder();
  ReplyBuilder(const ReplyBuilder&) = delete;
  ReplyBuilder& operator=(const ReplyBuilder&) = delete;

  // Makes `reader` build its replies here (its object functions and private
  // data). The reader must be freed before the builder.
  void attach(redisReader* reader);

  // Whether the next reply the reader starts (and all of it) is built as
  // hiredis builds it: each element and string an allocation of its own,
  // so that an element can be taken out of it and freed alone, and the
  // reply freed with freeReplyObject. For a reply that is taken apart (a
  // transaction's EXEC); off for every other.
  void build_next_plain(bool plain);

  // The chunks the pool has allocated and those it handed out again, since
  // the builder was made.
  struct Stats {
    uint64_t chunks_allocated = 0;
    uint64_t chunks_reused = 0;
  };
  Stats stats() const;

  struct State;

 private:
  State* state_;
};

// Frees a reply, wherever it was built (nullptr: nothing).
void free_reply(redisReply* reply) noexcept;

// True for a reply a ReplyBuilder made.
bool built_in_pool(const redisReply* reply) noexcept;

}  // namespace zorvan_core::events
