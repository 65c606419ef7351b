/*
 * Two counters with the same callable surface, one holding its nested counter as a member and one
 * reaching it through an actor handle. A shared template registers the same method names for both.
 * The own count and the nested count start equal and then move apart, because increments touch
 * only the own one and set_counter_nested only the nested one.
 */
#include "zorvan_train/examples/tallyling.h"

#include <memory>

namespace zorvan_train::examples {

namespace {

// The throw sits inside the deferred task, so calling this returns normally; the error is stored
// in the future and comes out of get().
std::future<void> failing_later() {
  return std::async(std::launch::deferred, [] { throw zorvan_core::ValueError("This is an async test error"); });
}

// Works for any T that has these members, so a method added here must exist in both counter
// classes. The names "throw" and throw_ differ because throw is a C++ keyword.
template <class T>
void add_counter_methods(zorvan_cluster::MethodTable<T>& table) {
  table.add("get_counter", &T::get_counter);
  table.add("get_counter_nested", &T::get_counter_nested);
  table.add("set_counter_nested", &T::set_counter_nested, {"value"});
  table.add("get_counter_async", &T::get_counter_async);
  table.add("increment", &T::increment);
  table.add("increment_async", &T::increment_async);
  table.add("throw", &T::throw_);
  table.add("throw_async", &T::throw_async);
}

}  // namespace

// ---- DemoCounter

DemoCounter::DemoCounter(const zorvan_core::Value& counter)
    : counter(counter_argument(counter, "counter")), counter_nested(this->counter) {}

int64_t DemoCounter::get_counter_nested() const { return counter_nested.get_counter(); }

void DemoCounter::set_counter_nested(const zorvan_core::Value& value) { counter_nested.set_counter(value); }

// The task captures this and reads the count when it is waited for, not when it is requested: with
// a count of 1, a call here followed by increment() yields 2. The counter must outlive the future.
std::future<int64_t> DemoCounter::get_counter_async() {
  return std::async(std::launch::deferred, [this] { return counter; });
}

void DemoCounter::increment() { ++counter; }

// A future dropped without being waited for leaves the count unchanged, since a deferred task runs
// only on demand.
std::future<void> DemoCounter::increment_async() {
  return std::async(std::launch::deferred, [this] { ++counter; });
}

void DemoCounter::throw_() { throw zorvan_core::ValueError("This is a sync test error"); }

std::future<void> DemoCounter::throw_async() { return failing_later(); }

void DemoCounter::register_methods(zorvan_cluster::MethodTable<DemoCounter>& table) { add_counter_methods(table); }

// ---- DemoCounterActor

DemoCounterActor::DemoCounterActor(const zorvan_core::Value& counter) : counter(counter_argument(counter, "counter")) {
  // this->counter is the converted integer, while the bare name would be the constructor's
  // parameter; given 2.7, both counts start at 2.
  counter_nested = zorvan_cluster::ActorSystem::instance().create<DemoCounterActorNested>({}, zorvan_core::Value(this->counter));
}

int64_t DemoCounterActor::get_counter_nested() const {
  return counter_nested.call(&DemoCounterActorNested::get_counter).get();
}

void DemoCounterActor::set_counter_nested(const zorvan_core::Value& value) {
  // Checked here, so a bad value reaches the caller instead of failing
  // unseen inside the nested actor.
  const int64_t checked = counter_argument(value, "value");
  counter_nested.tell(&DemoCounterActorNested::set_counter, zorvan_core::Value(checked));
}

std::future<int64_t> DemoCounterActor::get_counter_async() {
  return std::async(std::launch::deferred, [this] { return counter; });
}

void DemoCounterActor::increment() { ++counter; }

std::future<void> DemoCounterActor::increment_async() {
  return std::async(std::launch::deferred, [this] { ++counter; });
}

void DemoCounterActor::throw_() { throw zorvan_core::ValueError("This is a sync test error"); }

std::future<void> DemoCounterActor::throw_async() { return failing_later(); }

void DemoCounterActor::register_methods(zorvan_cluster::MethodTable<DemoCounterActor>& table) {
  add_counter_methods(table);
}

namespace {

const zorvan_cluster::ActorClassRegistrar<DemoCounter> kCounter("zorvan_train.examples.tallyling.DemoCounter",
                                                                make_counter<DemoCounter>);
const zorvan_cluster::ActorClassRegistrar<DemoCounterActor> kCounterActor(
    "zorvan_train.examples.tallyling.DemoCounterActor", make_counter<DemoCounterActor>);

}  // namespace

}  // namespace zorvan_train::examples
