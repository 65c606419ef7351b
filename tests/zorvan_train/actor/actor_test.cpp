/*
 * Tests the actor proxy template against two small classes registered with the in-process actor
 * runtime. Tests build proxies by name, send operations through call or getattr, and check the
 * answers together with g_built and the error lines caught by the fixture's sink. The state tests
 * export a proxy with getstate and import the result through from_state or setstate, both with and
 * without a living actor under the name. The fixture shuts the runtime down after each test, so a
 * name such as "g" starts out free again.
 */
#include "zorvan_train/actor/actor.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <future>

#include "zorvan_core/logging.h"

namespace za = zorvan_train::actor;
namespace zc = zorvan_cluster;
using zorvan_core::Dict;
using zorvan_core::List;
using zorvan_core::Value;

namespace {

// Counts Gadget constructions, which is how a test tells attaching to a living actor from creating
// a new one. Atomic, so the count holds whichever thread runs the constructor.
std::atomic<int> g_built{0};

// An actor whose operations include names the proxy keeps for itself.
class Gadget {
 public:
  Gadget(int64_t value, std::string label) : value_(value), label_(std::move(label)) { ++g_built; }
  int64_t value() const { return value_; }
  std::string label() const { return label_; }
  void set(int64_t v) { value_ = v; }
  int64_t fail() { throw zorvan_core::ValueError("gadget jammed"); }
  // Deferred: the sum is computed only when someone waits on the future, so the proxy has to wait
  // to get a number. The lambda holds this, so the Gadget must outlive the future.
  std::future<int64_t> later() {
    return std::async(std::launch::deferred, [this] { return value_ + 1; });
  }
  // If the proxy forwarded these two names, get_id would not match the handle's id and terminate
  // would return text and leave the actor alive.
  std::string get_id() const { return "gadget's own id"; }
  std::string terminate() { return "gadget's own terminate"; }

  // These strings are what call and getattr look up. "set" also names its parameter, so its value
  // can come by position or as the keyword v.
  static void register_methods(zc::MethodTable<Gadget>& t) {
    t.add("value", &Gadget::value);
    t.add("label", &Gadget::label);
    t.add("set", &Gadget::set, {"v"});
    t.add("fail", &Gadget::fail);
    t.add("later", &Gadget::later);
    t.add("get_id", &Gadget::get_id);
    t.add("terminate", &Gadget::terminate);
    // Puts a working method behind a reserved name, so the KeyError expected for "_name" shows a
    // refusal by the proxy and not just an absent operation.
    t.add("_name", &Gadget::label);
  }

 private:
  int64_t value_;
  std::string label_;
};

class Other {
 public:
  int64_t ping() { return 1; }
};

// The string is what getstate exports as "_cls". The first positional argument is the value, 0
// when there is none, and the label falls back to "plain".
const zc::ActorClassRegistrar<Gadget> kGadget("tests.Gadget", [](const List& args, const Dict& kwargs) {
  int64_t value = args.empty() ? 0 : args[0].as_int();
  std::string label = kwargs.contains("label") ? kwargs.at("label").as_string() : "plain";
  return std::make_shared<Gadget>(value, label);
});
const zc::ActorClassRegistrar<Other> kOther("tests.Other",
                                            [](const List&, const Dict&) { return std::make_shared<Other>(); });

class ErrorLines : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into the logger's buffer, so the text is copied out. The test is for
    // equality, so lines of other levels are dropped.
    if (msg.level == spdlog::level::err) lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

class ActorProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is shared by the whole process; without this, constructions from an earlier test
    // would be added to this one's.
    g_built = 0;
    sink_ = std::make_shared<ErrorLines>();
    zorvan_core::set_log_sink(sink_);
  }
  void TearDown() override {
    // Actors end while the sink is still installed, so what they log on the way out goes to this
    // test's sink.
    zc::shutdown();
    zorvan_core::set_log_sink(nullptr);
  }
  std::shared_ptr<ErrorLines> sink_;
};

TEST_F(ActorProxyTest, AttachesByNameWithTheRequestedLifetime) {
  za::Actor<Gadget> plain("gadget", List{Value(3)}, Dict{{"label", Value("first")}});
  EXPECT_FALSE(plain.options().is_detached);
  EXPECT_FALSE(plain.handle().is_detached());
  EXPECT_EQ(plain.call("value"), Value(3));

  // The same name attaches; this construction's class arguments are unused.
  za::Actor<Gadget> second(za::ActorOptions{"gadget", false}, List{Value(99)});
  EXPECT_EQ(second.get_id(), plain.get_id());
  EXPECT_EQ(second.call("label"), Value("first"));
  // One construction for two proxies. Had the second built its own Gadget, its label would have
  // been "plain", since it passed no keyword arguments.
  EXPECT_EQ(g_built.load(), 1);

  za::Actor<Gadget> detached(za::ActorOptions{"lasting", true});
  EXPECT_TRUE(detached.handle().is_detached());
  za::Actor<Gadget> from_value(Value::dict({{"name", "lasting"}, {"is_detached", true}}));
  EXPECT_EQ(from_value.get_id(), detached.get_id());

  EXPECT_THROW(za::Actor<Gadget>(Value(7)), zorvan_core::ValidationError);
  EXPECT_THROW(za::Actor<Gadget>(Value::dict({{"is_detached", true}})), zorvan_core::ValidationError);
  // A name taken by another class cannot be proxied as this one.
  za::Actor<Other> other("someone");
  EXPECT_THROW(za::Actor<Gadget>("someone"), zorvan_core::TypeError);
}

TEST_F(ActorProxyTest, CallsBlockAndErrorsAreLoggedOnce) {
  za::Actor<Gadget> proxy("g", List{Value(4)});
  proxy.call("set", {}, Dict{{"v", Value(10)}});
  // getattr gives a callable that takes positional and keyword arguments. It reads 10 because the
  // call to set had finished before this line.
  EXPECT_EQ(proxy.getattr("value")({}, {}), Value(10));
  EXPECT_EQ(proxy.call("later"), Value(11));  // an asynchronous operation gives its value
  EXPECT_TRUE(sink_->lines.empty());

  try {
    proxy.call("fail");
    FAIL();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "gadget jammed");
  }
  EXPECT_EQ(sink_->lines, std::vector<std::string>{"gadget jammed"});

  // Errors while sending pass without a log line.
  EXPECT_THROW(proxy.call("set", {Value("x")}), zorvan_core::TypeError);  // raised inside: logged
  EXPECT_EQ(sink_->lines.size(), 2u);
  // An unknown name fails in getattr itself, before there is anything to invoke. The count stays
  // at two: "gadget jammed" and the type error for the text passed to set.
  EXPECT_THROW(proxy.getattr("missing"), zorvan_core::KeyError);
  EXPECT_EQ(sink_->lines.size(), 2u);
}

TEST_F(ActorProxyTest, OwnNamesAreNeverForwarded) {
  za::Actor<Gadget> proxy("g");
  EXPECT_EQ(proxy.getattr("get_id")({}, {}), Value(proxy.handle().id()));
  EXPECT_EQ(proxy.get_language(), "CPP");
  EXPECT_EQ(proxy.getattr("get_language")({}, {}), Value("CPP"));
  for (const char* name : {"_name", "_cls", "_handle", "_options", "_make_sync_proxy", "__setstate__"}) {
    EXPECT_THROW(proxy.getattr(name), zorvan_core::KeyError) << name;
  }
  proxy.getattr("terminate")({}, {});  // the proxy's terminate, not the actor's
  EXPECT_FALSE(proxy.handle().is_alive());
  EXPECT_THROW(proxy.call("value"), zc::ActorDiedError);
}

TEST_F(ActorProxyTest, StateRoundTripAttachesOrRecreates) {
  za::Actor<Gadget> proxy("g", List{Value(5)}, Dict{{"label", Value("kept")}});
  // Moves the value away from the constructor argument, so later reads tell the living actor (6)
  // from a rebuilt one (5).
  proxy.call("set", {Value(6)});
  Value state = proxy.getstate();
  EXPECT_EQ(state.as_dict().keys(),
            (std::vector<std::string>{"_cls", "_options", "actor_args", "actor_kwargs", "additional_state"}));
  EXPECT_EQ(state.at("_cls"), Value("tests.Gadget"));
  EXPECT_EQ(state.at("_options"), Value::dict({{"name", "g"}, {"is_detached", false}}));

  // While the actor lives: attach, create nothing.
  auto copy = za::Actor<Gadget>::from_state(state);
  EXPECT_EQ(copy.get_id(), proxy.get_id());
  EXPECT_EQ(copy.call("value"), Value(6));
  EXPECT_EQ(g_built.load(), 1);

  // After a kill: a new actor from the stored arguments.
  proxy.terminate();
  auto revived = za::Actor<Gadget>::from_state(state);
  EXPECT_NE(revived.get_id(), proxy.get_id());
  // The value is 5, not 6: a rebuilt actor starts from the constructor arguments, and what set
  // changed later is lost.
  EXPECT_EQ(revived.call("value"), Value(5));
  EXPECT_EQ(revived.call("label"), Value("kept"));
  EXPECT_EQ(g_built.load(), 2);

  // No exported handle state: the import skips it.
  Value bare = state;
  bare.as_dict().erase("additional_state");
  EXPECT_EQ(za::Actor<Gadget>::from_state(bare).get_id(), revived.get_id());
  // A tuple of arguments is fine too.
  Value tupled = bare;
  // The 1 has no effect on the value, because the revived actor still holds the name and the
  // import attaches to it.
  tupled["actor_args"] = Value::tuple({Value(1)});
  EXPECT_EQ(za::Actor<Gadget>::from_state(tupled).get_id(), revived.get_id());
}

TEST_F(ActorProxyTest, StateImportRebuildsOnlyItsOwnRegisteredClass) {
  za::Actor<Gadget> proxy("g");
  proxy.call("value");  // constructed
  const Value good = proxy.getstate();
  // Frees the name, so an import that got past the checks would have to construct a Gadget and
  // would show in g_built.
  proxy.terminate();
  struct Bad {
    const char* what;
    Value state;
    int kind;  // 0 key, 1 value, 2 type
  };
  // Both helpers edit a copy of the good state, so each case differs from a valid import in a
  // single key.
  auto with = [&](const char* key, Value v) {
    Value s = good;
    s[key] = std::move(v);
    return s;
  };
  auto without = [&](const char* key) {
    Value s = good;
    s.as_dict().erase(key);
    return s;
  };
  const Bad cases[] = {
      {"unregistered class", with("_cls", Value("os.system")), 1},
      {"another registered class", with("_cls", Value("tests.Other")), 1},
      {"missing _cls", without("_cls"), 0},
      {"missing actor_kwargs", without("actor_kwargs"), 0},
      {"null kwargs", with("actor_kwargs", Value()), 2},
      {"args not a sequence", with("actor_args", Value(3)), 2},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.what);
    za::Actor<Gadget> target;
    switch (b.kind) {
      case 0: EXPECT_THROW(target.setstate(b.state), zorvan_core::KeyError); break;
      case 1: EXPECT_THROW(target.setstate(b.state), zorvan_core::ValueError); break;
      default: EXPECT_THROW(target.setstate(b.state), zorvan_core::TypeError); break;
    }
  }
  // The one construction is the original proxy's, from before the export.
  EXPECT_EQ(g_built.load(), 1);  // nothing was constructed
  EXPECT_FALSE(zc::ActorSystem::instance().find("g").has_value());
}

}  // namespace
