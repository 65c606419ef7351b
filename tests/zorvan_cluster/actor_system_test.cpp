/*
 * Drives the actor system through its public handles and checks call order, error types, naming,
 * ownership, death and shutdown, then the parsing of machine limits. Recorder is the usual actor,
 * Exploding fails in its constructor, and Parent creates further actors from inside one. Tests on
 * the fixture get a fresh init and a shutdown around them, while the lifecycle test makes those
 * calls itself. Where a test needs a busy actor, it parks it in Recorder::block on a promise and
 * sets that promise later, so what is sent in between stays queued.
 */
#include "zorvan_cluster/actor_system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "zorvan_cluster/resources.h"

namespace zc = zorvan_cluster;
using namespace std::chrono_literals;
using zorvan_core::Value;

namespace {

// Atomic because the test thread reads them while actors may be built or destroyed on other
// threads. SetUp zeroes both, so each fixture test counts from 0.
std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

// A small actor whose calls leave a trace of their order.
class Recorder {
 public:
  explicit Recorder(int start = 0) : total_(start) { ++g_constructed; }
  ~Recorder() { ++g_destroyed; }

  void add(int v) {
    total_ += v;
    seen_.push_back(v);
  }
  int total() const { return total_; }
  std::vector<int> seen() const { return seen_; }
  int fail(const std::string& text) { throw zorvan_core::ValueError(text); }
  // Keeps the actor inside one call until the promise behind `release` is set; calls sent
  // meanwhile wait their turn.
  void block(std::shared_future<void> release) { release.wait(); }
  // The deferred task runs when someone waits on the future and reads total_ through `this`, so
  // the recorder must still be alive then.
  std::future<int> later() {
    return std::async(std::launch::deferred, [this] { return total_ * 10; });
  }
  void exit_now() { zc::exit_actor(); }
  // The caller still gets the 7; the actor ends once this call is over, and calls queued behind it
  // fail.
  int exit_after() {
    zc::exit_after_call();
    return 7;
  }
  // The caller must see this ValueError, not an ActorDiedError, although the actor ends as well.
  int exit_after_failing() {
    zc::exit_after_call();
    throw zorvan_core::ValueError("gone wrong");
  }
  // Waits for its own queued call, which can never run.
  int wait_self(zc::ActorHandle<Recorder> self) { return self.call(&Recorder::total).get(); }
  std::string actor_id() const { return zc::current_actor_id().value_or(""); }

  // Only the methods listed here can be called by name. `block` is left out, and CallsByName
  // relies on that.
  static void register_methods(zc::MethodTable<Recorder>& t) {
    t.add("add", &Recorder::add, {"v"});
    t.add("total", &Recorder::total);
    t.add("later", &Recorder::later);
    t.add("fail", &Recorder::fail, {"text"});
    t.add("exit_after", &Recorder::exit_after);
  }

 private:
  int total_;
  std::vector<int> seen_;
};

class Exploding {
 public:
  Exploding() { throw zorvan_core::ValueError("no parts in stock"); }
  // Never runs, as no Exploding can be built; it gives the tests something to call.
  int ping() { return 1; }
};

// Creates children: one owned, one detached.
class Parent {
 public:
  // The children are created inside the parent's constructor, which is what makes it their owner.
  // anon_ has to be kept, since an anonymous actor ends with its last handle, while the detached
  // child's handle is dropped at once.
  Parent() {
    auto& sys = zc::ActorSystem::instance();
    owned_ = sys.create<Recorder>({.name = "owned_child"});
    sys.create<Recorder>({.name = "detached_child", .is_detached = true});
    anon_ = sys.create<Recorder>({});
  }
  std::string anon_id() const { return anon_.id(); }

 private:
  zc::ActorHandle<Recorder> owned_, anon_;
};

class ActorSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zc::init();
    g_constructed = 0;
    g_destroyed = 0;
  }
  // Ends whatever actors a test left behind, so their names are free for the next one.
  void TearDown() override { zc::shutdown(); }
  zc::ActorSystem& sys = zc::ActorSystem::instance();
};

TEST_F(ActorSystemTest, CallsRunInSendOrderAndErrorsKeepTheirType) {
  auto h = sys.create<Recorder>({.name = "rec"}, 5);
  for (int i = 1; i <= 200; ++i) h.tell(&Recorder::add, i);
  // 200 * 201 / 2 is 20100, so the total is 20105. The call queues behind the 200 tells sent from
  // this same thread, so it sees all of them.
  EXPECT_EQ(h.call(&Recorder::total).get(), 5 + 200 * 201 / 2);
  auto seen = h.call(&Recorder::seen).get();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i + 1);

  auto ref = h.call(&Recorder::fail, std::string("bad gear"));
  // EXPECT_THROW checks only the type, so the inner catch compares the text and throws the error
  // on.
  EXPECT_THROW(
      {
        try {
          ref.get();
        } catch (const zorvan_core::ValueError& e) {
          EXPECT_STREQ(e.what(), "bad gear");
          throw;
        }
      },
      zorvan_core::ValueError);
  // The actor survives an operation's error.
  EXPECT_EQ(h.call(&Recorder::later).get(), (5 + 200 * 201 / 2) * 10);
  // The id is looked up from inside the call; outside an actor the method would return an empty
  // string.
  EXPECT_EQ(h.call(&Recorder::actor_id).get(), h.id());
}

TEST_F(ActorSystemTest, NamesAreUniqueUnlessGetIfExists) {
  auto a = sys.create<Recorder>({.name = "shared"}, 1);
  try {
    sys.create<Recorder>({.name = "shared"}, 2);
    FAIL() << "taken name accepted";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'shared'"), std::string::npos) << e.what();
  }
  auto b = sys.create<Recorder>({.name = "shared", .get_if_exists = true}, 99);
  EXPECT_EQ(a.id(), b.id());
  EXPECT_EQ(b.call(&Recorder::total).get(), 1);  // arguments of the second creation unused
  EXPECT_EQ(sys.get<Recorder>("shared").id(), a.id());
  // Names are per namespace.
  auto other = sys.create<Recorder>({.name = "shared", .namespace_name = "elsewhere"}, 3);
  EXPECT_NE(other.id(), a.id());
  // The actor of the same name in "elsewhere" isn't listed here, so the result has exactly one
  // entry.
  EXPECT_EQ(sys.list_named_actors(), std::vector<std::string>{"shared"});

  try {
    sys.get<Recorder>("nobody");
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'nobody'"), std::string::npos);
  }
  // The name belongs to a Recorder, so asking for it as another type is an error, even with
  // get_if_exists. The last check shows that a detached actor needs a name.
  EXPECT_THROW(sys.get<Exploding>("shared"), zorvan_core::TypeError);
  EXPECT_THROW(sys.create<Exploding>({.name = "shared", .get_if_exists = true}), zorvan_core::TypeError);
  EXPECT_THROW(sys.create<Recorder>({.is_detached = true}), zorvan_core::ValueError);
}

TEST_F(ActorSystemTest, ConcurrentGetIfExistsMakesOneActor) {
  constexpr int kThreads = 16;
  // Holds every thread until all 16 have arrived, so that the creations really overlap.
  std::barrier start(kThreads);
  std::vector<std::string> ids(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto h = sys.create<Recorder>({.name = "race", .get_if_exists = true}, i);
      h.tell(&Recorder::add, 1);
      // Each thread writes its own element, so the vector needs no lock; it is read only after the
      // joins.
      ids[i] = h.id();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  auto h = sys.get<Recorder>("race");
  // All 16 adds must have reached one actor, whichever thread's creation won. The count below also
  // catches a spare Recorder that was built and then thrown away.
  EXPECT_EQ(h.call(&Recorder::seen).get().size(), size_t(kThreads));
  EXPECT_EQ(g_constructed.load(), 1);
}

TEST_F(ActorSystemTest, KillFailsRunningQueuedAndLaterCalls) {
  auto h = sys.create<Recorder>({.name = "victim"});
  std::promise<void> release;
  auto running = h.call(&Recorder::block, release.get_future().share());
  auto queued = h.call(&Recorder::total);
  while (running.ready()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let the blocking call start

  // The blocking call can't finish yet, as `release` is set only further down. The checks up to
  // there therefore show that kill doesn't wait for the running operation.
  sys.kill("victim");
  EXPECT_THROW(running.get(1s), zc::ActorDiedError);  // settled at once, not when the op ends
  EXPECT_THROW(queued.get(1s), zc::ActorDiedError);
  EXPECT_THROW(h.call(&Recorder::total).get(1s), zc::ActorDiedError);
  EXPECT_FALSE(h.is_alive());
  EXPECT_FALSE(sys.find("victim").has_value());
  // The name is free at once.
  auto again = sys.create<Recorder>({.name = "victim"}, 4);
  EXPECT_EQ(again.call(&Recorder::total).get(), 4);
  // Lets the old actor's call return at last, long after its name has passed to a new actor.
  release.set_value();
  sys.kill(h);  // dead already: nothing happens
  EXPECT_THROW(sys.kill("nobody"), zorvan_core::ValueError);
}

TEST_F(ActorSystemTest, ActorCanExitFromInsideACall) {
  struct Case {
    const char* name;
    bool immediate;
  };
  for (Case c : {Case{"now", true}, Case{"after", false}}) {
    SCOPED_TRACE(c.name);
    auto h = sys.create<Recorder>({.name = c.name});
    std::promise<void> gate;
    // Occupies the actor so that both the exiting call and the one behind it are queued before
    // either can run.
    h.tell(&Recorder::block, gate.get_future().share());
    // The lambda returns an int because both arms of ?: must have the same type, and exit_after
    // returns int. With exit_now the caller gets no value, only ActorDiedError.
    auto exiting = c.immediate ? h.run([](Recorder& r) {
      r.exit_now();
      return 0;
    })
                               : h.call(&Recorder::exit_after);
    auto behind = h.call(&Recorder::total);
    gate.set_value();
    if (c.immediate) {
      EXPECT_THROW(exiting.get(1s), zc::ActorDiedError);
    } else {
      EXPECT_EQ(exiting.get(1s), 7);
    }
    EXPECT_THROW(behind.get(1s), zc::ActorDiedError);
    EXPECT_FALSE(sys.find(c.name).has_value());
  }
  // The test thread is not inside an actor, so there is nothing to exit.
  EXPECT_THROW(zc::exit_actor(), zorvan_core::TypeError);
}

// The result of a call that ends its actor arrives only once the actor has
// ended, so its name can be taken again at once — every time, not only when
// the actor thread happens to be quick.
TEST_F(ActorSystemTest, NameIsFreeOnceTheResultOfAnExitingCallArrives) {
  // `end` makes one call that finishes the actor and checks what that call delivers, so the loop
  // below can treat the three ways alike.
  struct Case {
    const char* what;
    std::function<void(zc::ActorHandle<Recorder>&)> end;
  } cases[] = {
      {"typed call", [](zc::ActorHandle<Recorder>& h) { EXPECT_EQ(h.call(&Recorder::exit_after).get(1s), 7); }},
      {"call by name",
       [](zc::ActorHandle<Recorder>& h) { EXPECT_EQ(h.call_by_name("exit_after").get(1s), Value(7)); }},
      {"failing call",
       [](zc::ActorHandle<Recorder>& h) {
         EXPECT_THROW(h.call(&Recorder::exit_after_failing).get(1s), zorvan_core::ValueError);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Repeated because a name released too late would show only now and then. Each round takes
    // "reborn" twice, and the second actor is ended by its own exit_after, which frees the name
    // for the next round.
    for (int round = 0; round < 200; ++round) {
      auto h = sys.create<Recorder>({.name = "reborn"});
      c.end(h);
      EXPECT_FALSE(h.is_alive());
      ASSERT_NO_THROW(sys.create<Recorder>({.name = "reborn"}).call(&Recorder::exit_after).get(1s))
          << "round " << round;
    }
  }
}

TEST_F(ActorSystemTest, ConstructorErrorFailsEveryCallWithItsText) {
  // Creation itself doesn't throw here; the constructor's error surfaces when the first call is
  // waited for.
  auto h = sys.create<Exploding>({.name = "boom"});
  try {
    h.call(&Exploding::ping).get(1s);
    FAIL();
  } catch (const zc::ActorDiedError& e) {
    EXPECT_NE(std::string(e.what()).find("no parts in stock"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("'boom'"), std::string::npos) << e.what();
  }
}

TEST_F(ActorSystemTest, OwnedActorsEndWithTheirOwnerDetachedOnesDoNot) {
  auto parent = sys.create<Parent>({.name = "parent"});
  // Waiting for this result also waits for Parent's constructor, so both named children exist
  // before they are looked up. The anonymous child can be found only by its id.
  std::string anon = parent.call(&Parent::anon_id).get();
  auto owned = sys.get<Recorder>("owned_child");
  auto detached = sys.get<Recorder>("detached_child");
  ASSERT_TRUE(sys.find_by_id(anon).has_value());
  sys.kill(parent);
  EXPECT_THROW(owned.call(&Recorder::total).get(1s), zc::ActorDiedError);
  // The detached child still answers, with the default start value of 0.
  EXPECT_EQ(detached.call(&Recorder::total).get(1s), 0);
  EXPECT_FALSE(sys.find_by_id(anon).has_value());
}

TEST_F(ActorSystemTest, AnonymousActorEndsWhenItsLastHandleGoes) {
  std::string id;
  {
    auto h = sys.create<Recorder>({});
    auto copy = h;
    id = h.id();
    // This call may still be queued when both handles go out of scope; the actor must end all the
    // same.
    h.tell(&Recorder::add, 1);
  }
  // Waits up to 200 * 5 ms, one second, because the actor may end a little after its last handle
  // has gone.
  for (int i = 0; i < 200 && g_destroyed.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(g_destroyed.load(), 1);
  EXPECT_FALSE(sys.find_by_id(id).has_value());
}

TEST_F(ActorSystemTest, CallsByName) {
  auto h = sys.create<Recorder>({.name = "named"}, 2);
  // A method returning void gives a null Value by name. From the start value 2, this makes 5, and
  // the 2.9 below is cut to 2, giving 7.
  EXPECT_TRUE(h.call_by_name("add", {Value(3)}).get().is_null());
  h.tell_by_name("add", {}, zorvan_core::Dict{{"v", Value(2.9)}});  // cut toward zero
  EXPECT_EQ(h.call_by_name("total").get(), Value(7));
  EXPECT_EQ(h.call_by_name("later").get(), Value(70));  // a future result arrives resolved

  struct Bad {
    zorvan_core::List args;
    zorvan_core::Dict kwargs;
    const char* fragment;
  };
  // One row for each way the arguments can fail to fit add's single parameter `v`: wrong type, too
  // many, missing, and unknown keyword.
  for (const Bad& b : {Bad{{Value("x")}, {}, "argument 'v' must be an int"},
                       Bad{{Value(1), Value(2)}, {}, "takes 1 positional argument"},
                       Bad{{}, {}, "missing required argument 'v'"},
                       Bad{{}, zorvan_core::Dict{{"w", Value(1)}}, "unexpected keyword argument 'w'"}}) {
    try {
      h.call_by_name("add", b.args, b.kwargs).get();
      ADD_FAILURE() << b.fragment;
    } catch (const zorvan_core::TypeError& e) {
      EXPECT_NE(std::string(e.what()).find(b.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(h.call_by_name("fail", {Value("inside")}).get(), zorvan_core::ValueError);
  EXPECT_THROW(h.call_by_name("nope"), zorvan_core::KeyError);  // before sending
  EXPECT_FALSE(h.has_method("block"));
}

TEST_F(ActorSystemTest, WaitsThatCannotEndFailInsteadOfHanging) {
  auto h = sys.create<Recorder>({.name = "patient"});
  std::promise<void> release;
  h.tell(&Recorder::block, release.get_future().share());
  auto ref = h.call(&Recorder::total);
  // Only the wait is given up: the same ref is waited on again below, once the actor is free.
  EXPECT_THROW(ref.get(30ms), zorvan_core::TimeoutError);
  release.set_value();
  EXPECT_EQ(ref.get(1s), 0);  // the call went on

  // A wait that merely ran out would end in TimeoutError after one second. ValueError shows that
  // the actor's wait for itself was recognised.
  EXPECT_THROW(h.call(&Recorder::wait_self, h).get(1s), zorvan_core::ValueError);
}

TEST_F(ActorSystemTest, HandleStateReattachesOnlyToLiveActors) {
  auto a = sys.create<Recorder>({.name = "st"});
  Value state = a.export_state();
  EXPECT_EQ(state.at("actor_id"), Value(a.id()));
  EXPECT_EQ(state.at("name"), Value("st"));
  // An empty handle becomes attached by importing the state of a live actor.
  zc::AnyActorHandle b;
  b.import_state(state);
  EXPECT_EQ(b.id(), a.id());
  sys.kill(a);
  auto fresh = sys.create<Recorder>({.name = "st"});
  zc::AnyActorHandle c = fresh;
  c.import_state(state);  // old actor dead: keep the live attachment
  EXPECT_EQ(c.id(), fresh.id());
  // A state that isn't a dict is refused with an error, unlike one naming a dead actor, which is
  // ignored.
  EXPECT_THROW(c.import_state(Value(3)), zorvan_core::ValueError);
}

TEST(ActorSystemLifecycle, InitIsIdempotentAndShutdownEndsEverything) {
  // Not on the fixture, so it first makes sure that nothing is running.
  zc::shutdown();
  EXPECT_FALSE(zc::is_initialized());
  // init returns true when it started the system and false when it was already running.
  EXPECT_TRUE(zc::init({.address = "ray://head:10001"}));  // runs in-process
  EXPECT_FALSE(zc::init());
  EXPECT_TRUE(zc::is_initialized());
  auto& sys = zc::ActorSystem::instance();
  auto h = sys.create<Recorder>({.name = "last", .is_detached = true});
  std::promise<void> release;
  h.tell(&Recorder::block, release.get_future().share());
  auto queued = h.call(&Recorder::total);
  // The test thread is about to be inside shutdown, so another thread has to let the blocking call
  // finish, 20 ms later.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  zc::shutdown();
  releaser.join();
  EXPECT_FALSE(zc::is_initialized());
  // The call queued behind the blocked one must fail and not run, even though the actor is
  // detached and its blocking call was released.
  EXPECT_THROW(queued.get(1s), zc::ActorDiedError);
  EXPECT_THROW(h.call(&Recorder::total).get(1s), zc::ActorDiedError);
  // Creating starts the cluster again.
  auto again = sys.create<Recorder>({.name = "last"});
  EXPECT_TRUE(zc::is_initialized());
  EXPECT_EQ(again.call(&Recorder::total).get(), 0);
  zc::shutdown();
}

TEST(ClusterResources, ReportsThisMachine) {
  Value r = zc::cluster_resources();
  ASSERT_TRUE(r.is_dict());
  EXPECT_EQ(r.as_dict().keys(), (std::vector<std::string>{"CPU", "memory", "GPU"}));
  EXPECT_GE(r.at("CPU").as_double(), 1.0);
  // The reported count may be lower than the hardware's, for instance under a CPU quota, but never
  // higher.
  EXPECT_LE(r.at("CPU").as_double(), std::thread::hardware_concurrency());
  EXPECT_GT(r.at("memory").as_double(), 0.0);
  EXPECT_EQ(r.at("GPU").as_double(), 0.0);

  struct Quota {
    const char* text;
    double cpus;
  };
  // The text is a quota and a period, and the result is their quotient: 150000 / 100000 is 1.5. 0
  // means no limit, and also stands for text that can't be read.
  for (Quota q : {Quota{"max 100000", 0}, Quota{"150000 100000", 1.5}, Quota{"400000 100000", 4},
                  Quota{"", 0}, Quota{"garbage", 0}}) {
    EXPECT_DOUBLE_EQ(zc::cpus_from_cpu_max(q.text), q.cpus) << q.text;
  }
  EXPECT_EQ(zc::bytes_from_memory_max("max"), 0u);
  EXPECT_EQ(zc::bytes_from_memory_max("1073741824"), 1073741824u);
  // One trailing character makes the whole text invalid, so the result is 0 and not 12.
  EXPECT_EQ(zc::bytes_from_memory_max("12x"), 0u);
}

}  // namespace
