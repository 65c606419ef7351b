/*
 * Two counter classes with identical code that can be created and called by name. Constructors and
 * setters both convert their input through counter_argument, the method tables map call names to
 * members, and the registrars at the end tie a class name to make_counter while static objects are
 * initialised.
 */
#include "zorvan_train/examples/tallyburrow.h"

#include <memory>
#include <string>

#include "zorvan_cluster/actor_system.h"

namespace zorvan_train::examples {

// The name serves only the error text: a bad constructor argument is reported as "argument
// 'counter'", a bad setter argument as "argument 'value'".
int64_t counter_argument(const zorvan_core::Value& value, const char* name) {
  return zorvan_cluster::value_to_int(value, std::string("argument '") + name + "'");
}

DemoCounterNested::DemoCounterNested(const zorvan_core::Value& counter)
    : counter(counter_argument(counter, "counter")) {}

// Conversion comes before the assignment, so a value that is refused leaves the old count in
// place.
void DemoCounterNested::set_counter(const zorvan_core::Value& value) { counter = counter_argument(value, "value"); }

void DemoCounterNested::register_methods(zorvan_cluster::MethodTable<DemoCounterNested>& table) {
  table.add("get_counter", &DemoCounterNested::get_counter);
  table.add("set_counter", &DemoCounterNested::set_counter, {"value"});
}

DemoCounterActorNested::DemoCounterActorNested(const zorvan_core::Value& counter)
    : counter(counter_argument(counter, "counter")) {}

void DemoCounterActorNested::set_counter(const zorvan_core::Value& value) {
  counter = counter_argument(value, "value");
}

void DemoCounterActorNested::register_methods(zorvan_cluster::MethodTable<DemoCounterActorNested>& table) {
  table.add("get_counter", &DemoCounterActorNested::get_counter);
  table.add("set_counter", &DemoCounterActorNested::set_counter, {"value"});
}

namespace {

const zorvan_cluster::ActorClassRegistrar<DemoCounterNested> kNested(
    "zorvan_train.examples.tallyburrow.DemoCounterNested", make_counter<DemoCounterNested>);
const zorvan_cluster::ActorClassRegistrar<DemoCounterActorNested> kActorNested(
    "zorvan_train.examples.tallyburrow.DemoCounterActorNested", make_counter<DemoCounterActorNested>);

}  // namespace

}  // namespace zorvan_train::examples
