/*
 * Runs one counter through its two forms, a plain object and an actor, and expects the same values
 * and errors from both. The shared test drives them through operation names, so one list of
 * expectations serves both; the other tests use typed calls. They cover how the starting value is
 * converted or refused, when asynchronous operations take effect, and how long the nested actor
 * lives. Each test leaves an empty actor system behind, which lets actor names be chosen freely.
 */
#include "zorvan_train/examples/tallyling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "zorvan_train/actor/actor.h"

namespace ze = zorvan_train::examples;
namespace zc = zorvan_cluster;
using zorvan_core::Value;
using namespace std::chrono_literals;

namespace {

class TallyTest : public ::testing::Test {
 protected:
  // Shuts the actor system down after each test, so named actors such as "counter" or "outer" do
  // not reach the next one.
  void TearDown() override { zc::shutdown(); }
};

// The same expectations for both forms, through the operations by name:
// the plain counter called directly, the actor form as a named actor.
struct Form {
  const char* name;
  // Takes the operation's name and its positional arguments, and gives the result as a Value with
  // asynchronous results already resolved.
  std::function<Value(const std::string&, zorvan_core::List)> call;
};

template <class T>
Form direct(std::shared_ptr<T> counter, const char* name) {
  // The lambda holds the shared pointer by value, which keeps the counter alive and its state
  // intact from one call to the next. The last argument of invoke is left empty.
  return {name, [counter](const std::string& op, zorvan_core::List args) {
            Value out = zc::method_table<T>().invoke(*counter, op, args, {});
            return out;
          }};
}

TEST_F(TallyTest, BothFormsCountTheSameWay) {
  auto actor = zorvan_train::actor::Actor<ze::DemoCounterActor>("counter", {Value(5)});
  std::vector<Form> forms = {
      direct(std::make_shared<ze::DemoCounter>(5), "plain"),
      {"actor", [actor](const std::string& op, zorvan_core::List args) { return actor.call(op, std::move(args)); }},
  };
  // Both forms start at 5 and follow the same path: the outer count goes 5, 6, 7, while the nested
  // one goes from 5 to 9 without touching it.
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    f.call("increment", {});
    EXPECT_EQ(f.call("get_counter", {}), Value(6));
    EXPECT_EQ(f.call("get_counter_nested", {}), Value(5));
    f.call("set_counter_nested", {Value(9)});
    EXPECT_EQ(f.call("get_counter_nested", {}), Value(9));
    EXPECT_EQ(f.call("get_counter", {}), Value(6));
    f.call("increment_async", {});  // resolved where it runs
    EXPECT_EQ(f.call("get_counter_async", {}), Value(7));
    try {
      f.call("throw", {});
      ADD_FAILURE();
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "This is a sync test error");
    }
    try {
      f.call("throw_async", {});
      ADD_FAILURE();
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_STREQ(e.what(), "This is an async test error");
    }
    // Neither error changed the count, and the actor form still answers after having thrown twice.
    EXPECT_EQ(f.call("get_counter", {}), Value(7));
  }
}

TEST_F(TallyTest, ConstructionConvertsOrRefusesTheCounter) {
  EXPECT_EQ(ze::DemoCounter().get_counter(), 0);
  EXPECT_EQ(ze::DemoCounter().get_counter_nested(), 0);
  // Fractions are cut towards zero and not rounded down: 2.9 becomes 2 and -2.9 becomes -2, where
  // a floor would give -3.
  EXPECT_EQ(ze::DemoCounter(2.9).get_counter(), 2);
  EXPECT_EQ(ze::DemoCounter(-2.9).get_counter_nested(), -2);
  try {
    ze::DemoCounter bad(Value("seven"));
    FAIL();
  } catch (const zorvan_core::TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("'counter'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("int"), std::string::npos) << e.what();
  }
  ze::DemoCounter counter;
  EXPECT_THROW(counter.set_counter_nested(Value("x")), zorvan_core::TypeError);
  // The refused value left the nested counter at its old 0.
  EXPECT_EQ(counter.get_counter_nested(), 0);

  // The actor form refuses it in its constructor: every call then fails.
  auto h = zc::ActorSystem::instance().create<ze::DemoCounterActor>({.name = "bad"}, Value("seven"));
  EXPECT_THROW(h.call(&ze::DemoCounterActor::get_counter).get(1s), zc::ActorDiedError);
  // A bad nested value reaches the caller of the actor form too.
  auto good = zc::ActorSystem::instance().create<ze::DemoCounterActor>({.name = "good"}, 1);
  EXPECT_THROW(good.call(&ze::DemoCounterActor::set_counter_nested, Value("x")).get(1s), zorvan_core::TypeError);
  EXPECT_EQ(good.call(&ze::DemoCounterActor::get_counter_nested).get(1s), 1);
}

TEST_F(TallyTest, AsyncOperationsActOnlyWhenWaitedFor) {
  ze::DemoCounter counter(1);
  auto pending = counter.increment_async();
  // The operation has been requested but not run, so the count is still 1; get() carries it out
  // and makes it 2.
  EXPECT_EQ(counter.get_counter(), 1);
  pending.get();
  EXPECT_EQ(counter.get_counter(), 2);

  auto failing = counter.throw_async();  // no error yet
  EXPECT_THROW(failing.get(), zorvan_core::ValueError);
  EXPECT_THROW(counter.throw_(), zorvan_core::ValueError);
  EXPECT_EQ(counter.get_counter(), 2);

  // Typed actor calls: the ref holds the value, not a future.
  auto h = zc::ActorSystem::instance().create<ze::DemoCounterActor>({.name = "typed"}, 3);
  h.call(&ze::DemoCounterActor::increment_async).get();
  EXPECT_EQ(h.call(&ze::DemoCounterActor::get_counter_async).get(), 4);
}

TEST_F(TallyTest, NestedActorIsOwnedByItsCounter) {
  auto& sys = zc::ActorSystem::instance();
  auto h = sys.create<ze::DemoCounterActor>({.name = "outer"}, 2);
  // The lambda runs against the actor's own object, which is how the test gets at the nested
  // handle and its id.
  std::string nested_id = h.run([](ze::DemoCounterActor& c) { return c.counter_nested.id(); }).get();
  EXPECT_TRUE(sys.find_by_id(nested_id).has_value());
  // A get issued after set_counter_nested returned reads the new value.
  h.tell(&ze::DemoCounterActor::set_counter_nested, Value(9));
  EXPECT_EQ(h.call(&ze::DemoCounterActor::get_counter_nested).get(), 9);
  sys.kill(h);
  // Only the outer actor was killed, yet the nested one can no longer be found by its id.
  EXPECT_FALSE(sys.find_by_id(nested_id).has_value());
}

}  // namespace
