// Nested demonstration counters: plain classes with no actor runtime use.
// DemoCounterActor runs DemoCounterActorNested as an actor of its own;
// DemoCounter holds a DemoCounterNested directly. Not thread-safe when held
// directly; as actors their calls run one at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "zorvan_cluster/method_table.h"
#include "zorvan_core/value.h"

namespace zorvan_train::examples {

// Integer arguments of the counters: any number (a fraction is cut off
// toward zero); anything else is a TypeError naming the argument.
int64_t counter_argument(const zorvan_core::Value& value, const char* name);

// Builds a counter class from actor-constructor arguments: `counter` given
// first by position or by name, 0 when absent. Shared by the registrations
// of every counter class.
template <class T>
std::shared_ptr<T> make_counter(const zorvan_core::List& args, const zorvan_core::Dict& kwargs) {
  zorvan_core::Value counter = 0;
  if (!args.empty()) counter = args[0];
  if (const auto it = kwargs.find("counter"); it != kwargs.end()) counter = it->second;
  return std::make_shared<T>(counter);
}

class DemoCounterNested {
 public:
  explicit DemoCounterNested(const zorvan_core::Value& counter = 0);
  int64_t get_counter() const { return counter; }
  void set_counter(const zorvan_core::Value& value);

  static void register_methods(zorvan_cluster::MethodTable<DemoCounterNested>& table);

  int64_t counter = 0;
};

// The same code as DemoCounterNested, kept as its own class for the actor form.
class DemoCounterActorNested {
 public:
  explicit DemoCounterActorNested(const zorvan_core::Value& counter = 0);
  int64_t get_counter() const { return counter; }
  void set_counter(const zorvan_core::Value& value);

  static void register_methods(zorvan_cluster::MethodTable<DemoCounterActorNested>& table);

  int64_t counter = 0;
};

}  // namespace zorvan_train::examples
