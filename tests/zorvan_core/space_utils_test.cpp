/*
 * Checks the helpers that translate between a simulator's spaces and values and those an agent
 * sees. Most sensor tests share one simulator space and one matching sample: the space goes
 * through get_zorvan_space_info, the sample through convert_sim_sensors_to_zorvan_sensors, and the
 * two results must agree in keys, order and bounds. The other tests cover filtering, action masks,
 * scaling policy actions into bounds, and reading a space from its various descriptions. Tables of
 * cases drive the parts with many variants.
 */
#include "zorvan_core/space_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zorvan_core/json.h"

namespace zc = zorvan_core;
namespace su = zorvan_core::space_utils;
using zc::NdArray;
using zc::SpacePtr;
using zc::Value;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The element type sets the dtype, and it must be named at the call because it cannot be deduced
// from a braced list.
template <typename T>
Value arr(std::vector<T> v, zc::Shape shape) {
  return Value(NdArray::from_vector(v, std::move(shape)));
}

// A cart-pole-like simulator: named Box(1,) readings plus a 3-vector.
SpacePtr sim_space() {
  // The bounds of "vec" differ per element (0 to 10, 1 to 11, 2 to 12), so a sensor that picks one
  // element shows whether its space took the bounds of the right one.
  return zc::DictSpace::make({{"x", zc::Box::make(-4.8, 4.8, {1})},
                              {"theta", zc::Box::make(-0.5, 0.5, {1})},
                              {"vec", zc::Box::make(zc::NdArray::from_vector(std::vector<double>{0, 1, 2}, {3}),
                                                    zc::NdArray::from_vector(std::vector<double>{10, 11, 12}, {3}))},
                              {"pair", zc::TupleSpace::make({zc::Discrete::make(3), zc::MultiDiscrete::make({4, 5})})}});
}

// Has the keys of sim_space() in the same order, and each value lies within its space. The tests
// rely on this when they expect converted or filtered values to be contained in the derived space.
Value sim_sample() {
  return Value::dict({{"x", arr<float>({1.5f}, {1})},
                      {"theta", arr<float>({-0.25f}, {1})},
                      {"vec", arr<float>({3, 4, 5}, {3})},
                      {"pair", Value::tuple({2, arr<int64_t>({1, 4}, {2})})}});
}

// Without a mapping the sensor's own name is the key looked up in the simulator's sensors; with
// one, the lambda text decides what is read and the name only labels the result.
zc::SensorPtr unmapped(const char* name) { return std::make_shared<zc::Sensor>(name); }
zc::SensorPtr mapped(const char* name, const char* mapping) {
  return std::make_shared<zc::Sensor>(name, "", mapping);
}

// Adds the pole's angle in degrees.
class DegreesPerceptor : public zc::Perceptor {
 public:
  Value perceive(const Value& sim) override {
    // For the sample's theta of -0.25 this gives about -14.3 degrees.
    return Value::dict({{"theta_deg", sim.at("theta").as_array().get(0) * 180.0 / M_PI}});
  }
  SpacePtr sensor_space(const SpacePtr&) override {
    // The theta limit of 0.5 rad is about 28.6 degrees, so 30 covers every valid reading. The
    // empty shape matches the plain number that perceive returns.
    return zc::DictSpace::make({{"theta_deg", zc::Box::make(-30.0, 30.0, {})}});
  }
  std::string get_name() const override { return "degrees"; }
};

// ---- agent-level space and sensor map ----------------------------------------

struct SensorCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  zc::SensorPtr sensor;
  Value value;  // its value for sim_sample()
};

class SensorConversion : public ::testing::TestWithParam<SensorCase> {};

TEST_P(SensorConversion, SpaceAndValueAgree) {
  const auto& c = GetParam();
  su::Sensors sensors{c.sensor};
  SpacePtr info = su::get_zorvan_space_info(sim_space(), sensors);
  // Looked up by the sensor's name, not by the simulator's key: the mapped sensor "pos" reads "x"
  // but is stored as "pos".
  SpacePtr entry = zc::space_as<zc::DictSpace>(info)->at(c.sensor->name());
  // The entry is the sensor's own space (its inference is the sensor's).
  EXPECT_TRUE(*entry == *c.sensor->space(sim_space())) << entry->to_string();
  zc::Dict map = su::convert_sim_sensors_to_zorvan_sensors(sim_sample(), sim_space(), sensors);
  // Stops here on a mismatch, because the lookups below need the key to exist.
  ASSERT_EQ(map.keys(), (std::vector<std::string>{c.sensor->name()}));
  EXPECT_EQ(map.at(c.sensor->name()), c.value);
  // Ties the two conversions together: the value computed from the sample must lie in the space
  // inferred from the mapping.
  EXPECT_TRUE(entry->contains(map.at(c.sensor->name()))) << zc::json_dumps(map.at(c.sensor->name()));
}

// The expected values follow from sim_sample(). With vec = 3, 4, 5, index 1 gives 4, index -1
// gives 5 and the slice 0:2 gives 3, 4. The second half of "pair" is 1, 4, so [1][1] gives 4, and
// x[0] * 2 is 1.5 * 2 = 3.
INSTANTIATE_TEST_SUITE_P(
    Sensors, SensorConversion,
    ::testing::Values(
        SensorCase{"unmapped", unmapped("x"), arr<float>({1.5f}, {1})},
        SensorCase{"key", mapped("pos", "lambda s: s['x']"),
                   arr<float>({1.5f}, {1})},
        SensorCase{"key_then_index", mapped("v1", "lambda s: s['vec'][1]"), Value(4.0)},
        SensorCase{"negative_index", mapped("vlast", "lambda s: s['vec'][-1]"), Value(5.0)},
        SensorCase{"slice", mapped("vhead", "lambda s: s['vec'][0:2]"), arr<float>({3, 4}, {2})},
        SensorCase{"tuple_part", mapped("choice", "lambda sensors: sensors['pair'][0]"), Value(2)},
        SensorCase{"multi_discrete_part", mapped("gear", "lambda s: s['pair'][1][1]"), Value(4)},
        SensorCase{"computed", mapped("twice", "lambda s: s['x'][0] * 2"), Value(3.0)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpaceInfo, OrderIsSensorsThenPerceptorsThenSkillGroup) {
  su::Sensors sensors{unmapped("theta"), mapped("x", "lambda s: s['x']")};
  su::Perceptors perceptors{std::make_shared<DegreesPerceptor>()};
  // Counts how often the skill group's function runs, to show that it is called once per
  // conversion and not while the space is built.
  int calls = 0;
  // An entry holds a name, the space of its value and the function that computes it. The check on
  // "theta" also runs in the conversion further down, so that input has to carry the key too.
  su::SkillGroupSources group{{"reach", zc::Discrete::make(2), [&](const Value& sim) {
                                 ++calls;
                                 EXPECT_TRUE(sim.contains("theta"));  // the group sees raw simulator sensors
                                 return Value(1);
                               }}};
  SpacePtr info = su::get_zorvan_space_info(sim_space(), sensors, perceptors, group);
  EXPECT_EQ(zc::space_as<zc::DictSpace>(info)->keys(), (std::vector<std::string>{"theta", "x", "theta_deg", "reach"}));
  zc::Dict map = su::convert_sim_sensors_to_zorvan_sensors(sim_sample(), sim_space(), sensors, perceptors, group);
  EXPECT_EQ(map.keys(), (std::vector<std::string>{"theta", "x", "theta_deg", "reach"}));
  // Still 1 after both the space and the sensors were built: describing the space uses only the
  // declared Discrete(2).
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(info->contains(Value(map)));

  // Sensors already in the agent's format: kept as given, perceptors skipped,
  // the skill group still runs.
  zc::Dict already = su::convert_sim_sensors_to_zorvan_sensors(
      Value::dict({{"theta", arr<float>({0.0f}, {1})}, {"theta_deg", 0.0}}), sim_space(), sensors, perceptors, group,
      /*already_zorvan_format=*/true);
  // "x" is missing although a sensor of that name exists, because the given entries are taken over
  // without running the sensors. "theta_deg" is there only because the input had it.
  EXPECT_EQ(already.keys(), (std::vector<std::string>{"theta", "theta_deg", "reach"}));
  EXPECT_EQ(calls, 2);
}

TEST(SpaceInfo, WithoutAgentSensorsTheSimulatorEntriesStandIn) {
  SpacePtr info = su::get_zorvan_space_info(sim_space(), {});
  EXPECT_TRUE(*info == *sim_space());
  // A simulator space that is not a dict has no entry names, so it is wrapped under the single key
  // 'obs'.
  SpacePtr flat = su::get_zorvan_space_info(zc::Box::make(0.0, 1.0, {2}), {});
  EXPECT_EQ(flat->to_string(), "Dict('obs': Box(0.0, 1.0, (2,), float32))");
  // A normalised sensor's entry is the space its normalised values lie in.
  auto theta = mapped("theta", "lambda s: s['theta']");
  // Maps -0.5 to 0.5 onto -1 to 1, so the entry shows the normalised limits and not the
  // simulator's.
  theta->set_normalizer(zc::Normalizer::range(Value(-0.5), Value(0.5)));
  SpacePtr norm = su::get_zorvan_space_info(sim_space(), {theta});
  EXPECT_EQ(zc::space_as<zc::DictSpace>(norm)->at("theta")->to_string(), "Box(-1.0, 1.0, (1,), float32)");
}

TEST(SpaceInfo, ErrorsNameTheSensor) {
  struct Bad {
    su::Sensors sensors;
    const char* needle;
  };
  // A plain key lookup names the missing sensor or key. An index past the three elements of "vec",
  // or a missing key inside a computation, names the sensor whose mapping failed. The last row
  // uses one name for two sensors, which must be refused because entries are stored by name.
  for (const Bad& b : {Bad{{unmapped("speed")}, "'speed'"},
                       Bad{{mapped("s", "lambda s: s['nope']")}, "'nope'"},
                       Bad{{mapped("s", "lambda s: s['vec'][7]")}, "'s'"},
                       Bad{{mapped("s", "lambda s: s['x'] + s['missing']")}, "'s'"},
                       Bad{{unmapped("x"), mapped("x", "lambda s: s['x']")}, "twice"}}) {
    try {
      su::get_zorvan_space_info(sim_space(), b.sensors);
      // Reached only if the call did not throw, so a faulty sensor that is accepted fails the test
      // instead of slipping by.
      ADD_FAILURE() << "accepted " << b.needle;
    } catch (const zc::Error& e) {
      EXPECT_NE(std::string(e.what()).find(b.needle), std::string::npos) << e.what();
    }
  }
  // The same fault met during conversion: the space has "theta" but the sample does not.
  EXPECT_THROW(su::convert_sim_sensors_to_zorvan_sensors(Value::dict({{"x", 1.0}}), sim_space(),
                                                         {unmapped("theta")}),
               zc::KeyError);
}

// ---- filtering -------------------------------------------------------------------

TEST(Filter, KeepsNamedEntriesInFilterOrder) {
  // The reverse of the order in sim_space(), so the checks tell filter order from the original
  // order.
  std::vector<std::string> keys{"theta", "x"};
  SpacePtr f = su::filter_space(sim_space(), keys);
  EXPECT_EQ(zc::space_as<zc::DictSpace>(f)->keys(), keys);
  Value s = su::filter_sample(sim_sample(), keys);
  EXPECT_EQ(s.as_dict().keys(), keys);
  EXPECT_TRUE(f->contains(s));
  // A null sample passes through as null, even with keys to keep.
  EXPECT_TRUE(su::filter_sample(Value(), keys).is_null());
  // An empty key list means no filter, not an empty result.
  EXPECT_TRUE(*su::filter_space(sim_space(), {}) == *sim_space());
  // An unknown key is an error in both functions rather than being dropped silently.
  EXPECT_THROW(su::filter_space(sim_space(), {"speed"}), zc::KeyError);
  EXPECT_THROW(su::filter_sample(sim_sample(), {"speed"}), zc::KeyError);
  // Keys can only be picked from a dict space.
  EXPECT_THROW(su::filter_space(zc::Discrete::make(2), keys), zc::ValueError);
}

// ---- masks -----------------------------------------------------------------------

struct CombineCase {
  const char* name;
  Value first, second;
  Value expected;
};

class CombineMasks : public ::testing::TestWithParam<CombineCase> {};

// A null mask means no restriction. If one side is null the other comes back as it is, a list
// staying a list; if both are null so is the result.
TEST_P(CombineMasks, LogicalAndWithNullAsNoMask) {
  EXPECT_EQ(su::combine_masks(GetParam().first, GetParam().second), GetParam().expected);
}

// In mixed_kinds the list counts as 1, 1, 0 and the doubles 2, 0, 1 as true, false, true, since
// any nonzero value allows the action. The slot-by-slot AND is 1, 0, 0.
INSTANTIATE_TEST_SUITE_P(
    Masks, CombineMasks,
    ::testing::Values(
        CombineCase{"both_null", Value(), Value(), Value()},
        CombineCase{"first_null", Value(), arr<int8_t>({1, 0}, {2}), arr<int8_t>({1, 0}, {2})},
        CombineCase{"second_null", Value::list({0, 1}), Value(), Value::list({0, 1})},
        CombineCase{"int8_pair", arr<int8_t>({1, 1, 0}, {3}), arr<int8_t>({0, 1, 1}, {3}), arr<int8_t>({0, 1, 0}, {3})},
        CombineCase{"mixed_kinds", Value::list({true, true, false}), arr<double>({2.0, 0.0, 1.0}, {3}),
                    arr<float>({1, 0, 0}, {3})}),
    [](const auto& info) { return std::string(info.param.name); });

// Masks of two and three slots cannot be matched up, so the shorter one is neither padded nor
// repeated.
TEST(CombineMasks, DifferentLengthsAreAnError) {
  EXPECT_THROW(su::combine_masks(Value::list({1, 0}), Value::list({1, 0, 1})), zc::ValueError);
}

// Every child is allowed, so the mask is all ones and only its length matters. Zero children would
// leave nothing to choose and is refused.
TEST(SelectorMask, OneSlotPerChild) {
  EXPECT_EQ(Value(su::compute_selector_action_mask(Value(), 3)), arr<int8_t>({1, 1, 1}, {3}));
  EXPECT_EQ(Value(su::compute_selector_action_mask(Value(1), 2)), arr<int8_t>({1, 1}, {2}));
  EXPECT_THROW(su::compute_selector_action_mask(Value(), 0), zc::ValueError);
  zc::SkillSelector selector("pick", "demo.PickTeacher", {"left", "right"});
  // Seen through the base class, so the length has to come from the selector's own two children
  // instead of a count passed in.
  const zc::Skill& as_skill = selector;
  EXPECT_EQ(Value(su::compute_selector_action_mask(Value::tuple({0, 1}), as_skill)), arr<int8_t>({1, 1}, {2}));
}

TEST(MakeNpArray, ConvertsAndKeepsNull) {
  EXPECT_EQ(su::make_np_array(Value::list({1, 0}), zc::DType::Int8), arr<int8_t>({1, 0}, {2}));
  EXPECT_EQ(su::make_np_array(arr<float>({1, 0}, {2}), zc::DType::Int8), arr<int8_t>({1, 0}, {2}));
  EXPECT_TRUE(su::make_np_array(Value()).is_null());
  // Without a dtype argument an integer becomes an int64 array with no dimensions.
  EXPECT_EQ(su::make_np_array(Value(3)), Value(NdArray::scalar<int64_t>(3)));
}

// ---- actions ---------------------------------------------------------------------

struct UnsquashCase {
  const char* name;
  SpacePtr space;
  Value action;
  Value expected;
};

class Unsquash : public ::testing::TestWithParam<UnsquashCase> {};

// Policies act in -1 to 1, and the result is low + (a + 1) / 2 * (high - low). In a Box from 0 to
// 10 an action of 0 becomes 5.
TEST_P(Unsquash, MapsPolicyRangeIntoBounds) {
  Value got = su::unsquash_action(GetParam().action, GetParam().space);
  EXPECT_EQ(got, GetParam().expected);
}

// In clipped_first, 3 and -7 are cut to 1 and -1 before scaling and land on the bounds 2 and -2.
// Infinite bounds offer no range to scale to, so those values pass as they are, even outside -1 to
// 1. Discrete and integer actions are already choices and stay put. A dict is handled part by
// part: "a" is kept, while 0 in "b" becomes 2, the middle of 0 to 4.
INSTANTIATE_TEST_SUITE_P(
    Actions, Unsquash,
    ::testing::Values(
        UnsquashCase{"scaled", zc::Box::make(0.0, 10.0, {3}), arr<float>({-1, 0, 1}, {3}), arr<float>({0, 5, 10}, {3})},
        UnsquashCase{"clipped_first", zc::Box::make(-2.0, 2.0, {2}), Value::list({3.0, -7.0}), arr<float>({2, -2}, {2})},
        UnsquashCase{"unbounded_passes", zc::Box::make(-kInf, kInf, {2}), arr<float>({3, -7}, {2}), arr<float>({3, -7}, {2})},
        UnsquashCase{"reshaped", zc::Box::make(0.0, 1.0, {2, 1}), arr<double>({0, 1}, {2}), arr<float>({0.5f, 1}, {2, 1})},
        UnsquashCase{"discrete_unchanged", zc::Discrete::make(3), Value(2), Value(2)},
        UnsquashCase{"int_box_unchanged", zc::Box::make(0, 9, {1}, zc::DType::Int64), arr<int64_t>({4}, {1}),
                     arr<int64_t>({4}, {1})},
        UnsquashCase{"dict_per_part",
                     zc::DictSpace::make({{"a", zc::Discrete::make(2)}, {"b", zc::Box::make(0.0, 4.0, {1})}}),
                     Value::dict({{"a", 1}, {"b", arr<float>({0}, {1})}}),
                     Value::dict({{"a", 1}, {"b", arr<float>({2}, {1})}})}),
    [](const auto& info) { return std::string(info.param.name); });

// One value cannot fill a Box of two, and without a space there are no bounds to scale to.
TEST(Unsquash, ActionOfTheWrongSizeIsAnError) {
  EXPECT_THROW(su::unsquash_action(Value::list({0.0}), zc::Box::make(0.0, 1.0, {2})), zc::ValueError);
  EXPECT_THROW(su::unsquash_action(Value(0.0), nullptr), zc::ValueError);
}

// The search goes down through dicts and tuples, and a single Box leaf anywhere makes the answer
// false.
TEST(DiscreteSubspaces, OnlyDiscreteLeaves) {
  EXPECT_TRUE(su::has_only_discrete_subspaces(
      *zc::DictSpace::make({{"a", zc::Discrete::make(2)},
                            {"b", zc::TupleSpace::make({zc::MultiDiscrete::make({2}), zc::MultiBinary::make(3)})}})));
  EXPECT_FALSE(su::has_only_discrete_subspaces(
      *zc::DictSpace::make({{"a", zc::Discrete::make(2)}, {"b", zc::Box::make(0.0, 1.0, {1})}})));
  EXPECT_FALSE(su::has_only_discrete_subspaces(*zc::Box::make(0.0, 1.0, {1})));
}

TEST(Batch, WrappersUseTheSpace) {
  auto d = zc::Discrete::make(3);
  // Adds the batch dimension for one sample; unbatching with the same space must give back the
  // plain value.
  Value b = su::expand_dims_of_batch(*d, Value(2));
  EXPECT_EQ(su::unbatch_sample(*d, b), Value(2));
}

// ---- descriptions ----------------------------------------------------------------

TEST(ConvertToZorvanSpace, AcceptsEveryDescription) {
  SpacePtr s = sim_space();
  // A space that is already built is returned as the same object, which is why the pointers are
  // compared here. The descriptions below create new objects and are compared by content.
  EXPECT_EQ(su::convert_to_zorvan_space(s).get(), s.get());
  EXPECT_TRUE(*su::convert_to_zorvan_space(s->to_value()) == *s);
  // The text forms must bring back nested parts and per-element bounds too, as sim_space() has
  // both. JSON and the printed form are both accepted as plain strings.
  EXPECT_TRUE(*su::convert_to_zorvan_space(Value(zc::json_dumps(s->to_value()))) == *s);
  EXPECT_TRUE(*su::convert_to_zorvan_space(Value(s->to_string())) == *s);
  EXPECT_THROW(su::convert_to_zorvan_space(Value(3)), zc::ValueError);
  EXPECT_THROW(su::convert_to_zorvan_space(Value()), zc::ValueError);
  EXPECT_THROW(su::convert_to_zorvan_space(SpacePtr()), zc::ValueError);
}

}  // namespace
