#include "zorvan_core/events/reply_pool.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace zorvan_core::events {

namespace {

// The marks of a reply built here (see the header).
constexpr long long kPoolMark = 0x5a6f5250'6f6f6c21LL;
redisReply* kIntegerMark[1] = {nullptr};  // never read: `elements` stays 0

// Chunk capacities are powers of two from kSmallest up; a chunk above the
// largest class is freed when its reply is. The pool keeps at most
// kKeepPerClass chunks of a class and kKeepBytes in all: enough for the
// replies of a few pipelined round trips in flight.
constexpr size_t kSmallest = 512;
constexpr size_t kClasses = 16;  // 512 B … 16 MiB
constexpr size_t kKeepPerClass = 64;
constexpr size_t kKeepBytes = size_t{8} << 20;
// The room the first array reply on a connection starts with.
constexpr size_t kFirstArrayHint = 4096;

size_t round_up(size_t n, size_t align) { return (n + align - 1) & ~(align - 1); }

// The class whose chunks hold `bytes`; kClasses when none does.
size_t class_of(size_t bytes) {
  size_t cls = 0;
  for (size_t capacity = kSmallest; capacity < bytes; capacity <<= 1)
    if (++cls == kClasses) break;
  return cls;
}

class Pool;

struct alignas(alignof(std::max_align_t)) Chunk {
  Chunk* next;  // the reply's next chunk; in the pool, the next one kept
  Pool* pool;
  size_t capacity;  // bytes after the header
  size_t used;
  size_t size_class;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

class Pool {
 public:
  ~Pool() {
    for (Chunk* head : kept_)
      while (head) std::free(std::exchange(head, head->next));
  }

  Chunk* take(size_t min_capacity) {
    const size_t cls = class_of(min_capacity);
    if (cls < kClasses) {
      std::lock_guard lock(mutex_);
      if (Chunk* c = kept_[cls]) {
        kept_[cls] = c->next;
        --kept_count_[cls];
        kept_bytes_ -= c->capacity;
        c->next = nullptr;
        c->used = 0;
        reused_.fetch_add(1, std::memory_order_relaxed);
        return c;
      }
    }
    const size_t capacity = cls < kClasses ? kSmallest << cls : round_up(min_capacity, alignof(Chunk));
    void* raw = std::malloc(sizeof(Chunk) + capacity);
    if (!raw) return nullptr;
    allocated_.fetch_add(1, std::memory_order_relaxed);
    return new (raw) Chunk{nullptr, this, capacity, 0, cls};
  }

  // Takes back the chunks of one reply.
  void give_back(Chunk* chain) noexcept {
    Chunk* unkept = nullptr;
    {
      std::lock_guard lock(mutex_);
      while (chain) {
        Chunk* c = std::exchange(chain, chain->next);
        const size_t cls = c->size_class;
        if (cls < kClasses && kept_count_[cls] < kKeepPerClass && kept_bytes_ + c->capacity <= kKeepBytes) {
          c->next = kept_[cls];
          kept_[cls] = c;
          ++kept_count_[cls];
          kept_bytes_ += c->capacity;
        } else {
          c->next = unkept;
          unkept = c;
        }
      }
    }
    while (unkept) std::free(std::exchange(unkept, unkept->next));
  }

  void hold() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  ReplyBuilder::Stats stats() const {
    return {allocated_.load(std::memory_order_relaxed), reused_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<uint64_t> refs_{1};  // the builder's
  std::mutex mutex_;
  std::array<Chunk*, kClasses> kept_{};
  std::array<size_t, kClasses> kept_count_{};
  size_t kept_bytes_ = 0;
  std::atomic<uint64_t> allocated_{0}, reused_{0};
};

}  // namespace

struct ReplyBuilder::State {
  Pool* pool = new Pool;
  // hiredis's own object functions (the reader's before attach).
  const redisReplyObjectFunctions* plain = nullptr;
  bool plain_next = false;     // the next reply is built by hiredis
  bool plain_current = false;  // the reply being built is
  Chunk* last = nullptr;  // the chunk of the reply being built that takes the next bytes
  size_t building = 0;    // the bytes that reply has taken so far
  bool building_array = false;
  // What the last array reply took: the size the next one starts with.
  size_t array_hint = kFirstArrayHint;
};

namespace {

using State = ReplyBuilder::State;

State& state_of(const redisReadTask* task) { return *static_cast<State*>(task->privdata); }

// Whether the reply `task` belongs to is built by hiredis's own functions;
// a reply's first object (no parent) decides for the whole reply.
bool plain(const redisReadTask* task) {
  State& s = state_of(task);
  if (!task->parent) s.plain_current = s.plain_next;
  return s.plain_current;
}

void* carve(State& s, size_t bytes, size_t align) {
  Chunk* c = s.last;
  size_t at = round_up(c->used, align);
  if (at + bytes > c->capacity) {
    Chunk* more = s.pool->take(std::max(bytes, c->capacity * 2));
    if (!more) return nullptr;
    c->next = more;
    s.last = c = more;
    at = 0;
  }
  c->used = at + bytes;
  s.building += bytes;
  return c->data() + at;
}

// A zeroed reply of `type` in the reply being built, linked into its parent;
// a reply with no parent starts a new chain with room for `extra` bytes.
// nullptr when memory ran out (the reader then fails the reply).
redisReply* make_object(const redisReadTask* task, int type, size_t extra) {
  auto& s = *static_cast<State*>(task->privdata);
  void* at = nullptr;
  const bool root = task->parent == nullptr;
  if (root) {
    // The reply before is complete: what it took is the next array's
    // hint, which forgets a large one slowly (a pipeline's small and large
    // replies take turns).
    if (s.building_array) s.array_hint = std::max(s.building, s.array_hint - s.array_hint / 16);
    size_t want = sizeof(redisReply) + extra;
    if (type == REDIS_REPLY_ARRAY) want = std::max(want, s.array_hint);
    Chunk* first = s.pool->take(want);
    if (!first) return nullptr;
    s.pool->hold();
    s.last = first;
    s.building = 0;
    s.building_array = type == REDIS_REPLY_ARRAY;
    at = carve(s, sizeof(redisReply), alignof(redisReply));
  } else {
    at = carve(s, sizeof(redisReply), alignof(redisReply));
    if (!at) return nullptr;
  }
  auto* r = new (at) redisReply{};
  r->type = type;
  if (root) {
    if (type == REDIS_REPLY_INTEGER)
      r->element = kIntegerMark;
    else
      r->integer = kPoolMark;
  } else {
    static_cast<redisReply*>(task->parent->obj)->element[task->idx] = r;
  }
  return r;
}

void* create_string(const redisReadTask* task, char* str, size_t len) {
  if (plain(task)) return state_of(task).plain->createString(task, str, len);
  redisReply* r = make_object(task, task->type, len + 1);
  if (!r) return nullptr;
  auto* copy = static_cast<char*>(carve(*static_cast<State*>(task->privdata), len + 1, 1));
  if (!copy) return nullptr;
  std::memcpy(copy, str, len);
  copy[len] = '\0';
  r->str = copy;
  r->len = len;
  return r;
}

void* create_array(const redisReadTask* task, int elements) {
  if (plain(task)) return state_of(task).plain->createArray(task, elements);
  const size_t n = elements > 0 ? static_cast<size_t>(elements) : 0;
  redisReply* r = make_object(task, REDIS_REPLY_ARRAY, n * sizeof(redisReply*));
  if (!r || n == 0) return r;
  auto* element = static_cast<redisReply**>(carve(*static_cast<State*>(task->privdata), n * sizeof(redisReply*),
                                                  alignof(redisReply*)));
  if (!element) return nullptr;
  std::fill_n(element, n, nullptr);
  r->element = element;
  r->elements = n;
  return r;
}

void* create_integer(const redisReadTask* task, long long value) {
  if (plain(task)) return state_of(task).plain->createInteger(task, value);
  redisReply* r = make_object(task, REDIS_REPLY_INTEGER, 0);
  if (r) r->integer = value;
  return r;
}

void* create_nil(const redisReadTask* task) {
  if (plain(task)) return state_of(task).plain->createNil(task);
  return make_object(task, REDIS_REPLY_NIL, 0);
}

// The reader frees only whole replies (one it gives up on half read).
void free_object(void* reply) { free_reply(static_cast<redisReply*>(reply)); }

redisReplyObjectFunctions kPoolFunctions = {create_string, create_array, create_integer, create_nil, free_object};

}  // namespace

ReplyBuilder::ReplyBuilder() : state_(new State) {}

ReplyBuilder::~ReplyBuilder() {
  state_->pool->drop();
  delete state_;
}

void ReplyBuilder::attach(redisReader* reader) {
  if (reader->fn != &kPoolFunctions) state_->plain = reader->fn;
  reader->fn = &kPoolFunctions;
  reader->privdata = state_;
}

void ReplyBuilder::build_next_plain(bool plain) { state_->plain_next = plain && state_->plain; }

ReplyBuilder::Stats ReplyBuilder::stats() const { return state_->pool->stats(); }

bool built_in_pool(const redisReply* reply) noexcept {
  if (!reply) return false;
  return reply->type == REDIS_REPLY_INTEGER ? reply->element == kIntegerMark : reply->integer == kPoolMark;
}

void free_reply(redisReply* reply) noexcept {
  if (!reply) return;
  if (!built_in_pool(reply)) {
    freeReplyObject(reply);
    return;
  }
  // A reply built here is the first thing in its first chunk.
  Chunk* first = reinterpret_cast<Chunk*>(reinterpret_cast<char*>(reply)) - 1;
  Pool* pool = first->pool;
  pool->give_back(first);
  pool->drop();
}

}  // namespace zorvan_core::events
