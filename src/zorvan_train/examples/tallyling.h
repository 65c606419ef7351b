// Demonstration counters for exercising actors: DemoCounter is the plain
// form with a directly held nested counter; DemoCounterActor is the actor
// form, whose nested counter is an anonymous actor it creates (and which
// ends with it). Asynchronous operations return a deferred std::future:
// nothing happens until it is waited for. Not thread-safe when held
// directly; as actors their calls run one at a time.
#pragma once

#include <cstdint>
#include <future>

#include "zorvan_cluster/actor_system.h"
#include "zorvan_core/value.h"
#include "zorvan_train/examples/tallyburrow.h"

namespace zorvan_train::examples {

class DemoCounter {
 public:
  explicit DemoCounter(const zorvan_core::Value& counter = 0);

  int64_t get_counter() const { return counter; }
  int64_t get_counter_nested() const;
  void set_counter_nested(const zorvan_core::Value& value);
  std::future<int64_t> get_counter_async();
  void increment();
  std::future<void> increment_async();
  // Always fails with ValueError "This is a sync test error" ("throw" by name).
  [[noreturn]] void throw_();
  // Fails with ValueError "This is an async test error" when waited for.
  std::future<void> throw_async();

  static void register_methods(zorvan_cluster::MethodTable<DemoCounter>& table);

  int64_t counter = 0;
  DemoCounterNested counter_nested;
};

class DemoCounterActor {
 public:
  explicit DemoCounterActor(const zorvan_core::Value& counter = 0);

  int64_t get_counter() const { return counter; }
  // Waits for the nested actor's answer.
  int64_t get_counter_nested() const;
  // Returns without waiting for the nested actor.
  void set_counter_nested(const zorvan_core::Value& value);
  std::future<int64_t> get_counter_async();
  void increment();
  std::future<void> increment_async();
  [[noreturn]] void throw_();
  std::future<void> throw_async();

  static void register_methods(zorvan_cluster::MethodTable<DemoCounterActor>& table);

  int64_t counter = 0;
  zorvan_cluster::ActorHandle<DemoCounterActorNested> counter_nested;
};

}  // namespace zorvan_train::examples
