// Environment configuration record built from one mapping.
#include "zorvan_train/config/worldrecord.h"

#include <gtest/gtest.h>

using namespace zorvan_train::config;
using zorvan_core::TypeError;
using zorvan_core::ValidationError;
using zorvan_core::Value;
using zorvan_core::ValueError;

TEST(Worldspec, DefaultsAndRenderOnly) {
  // No argument and an empty mapping must give the same record, with both fields empty.
  for (const Worldspec& w : {Worldspec(), Worldspec(Value::dict())}) {
    EXPECT_FALSE(w.zorvan.has_value());
    EXPECT_FALSE(w.render.has_value());
  }
  Worldspec render(Value::dict({{"render", "rgb_array"}, {"unknown", 1}}));  // unknown keys are dropped
  EXPECT_EQ(render.render, "rgb_array");
  EXPECT_FALSE(render.zorvan.has_value());
  // The dump writes the empty client config as null and leaves out the unknown key.
  EXPECT_EQ(render.to_value(), Value::dict({{"zorvan", nullptr}, {"render", "rgb_array"}}));

  // Value semantics: records built from the default share nothing.
  Worldspec a, b;
  a.render = "human";
  EXPECT_FALSE(b.render.has_value());
  EXPECT_FALSE(Worldspec().render.has_value());
}

TEST(Worldspec, ClientConfigIsValidatedWhenGiven) {
  Worldspec w(Value::dict({{"zorvan", Value::dict({{"id", "sim-1"}, {"max_steps", 200}})}, {"render", nullptr}}));
  ASSERT_TRUE(w.zorvan.has_value());
  EXPECT_EQ(w.zorvan->id, "sim-1");
  EXPECT_EQ(w.zorvan->max_steps, 200);
  EXPECT_FALSE(w.render.has_value());

  struct Case {
    Value input;
    const char* message;
  };
  // Leaving zorvan out is allowed but an explicit null is not, whereas render accepts null. In the
  // second case the nested error gets the path zorvan.max_steps and is reported together with the
  // one for render.
  const Case cases[] = {
      {Value::dict({{"zorvan", nullptr}}),
       "1 validation error for Worldspec\nzorvan\n  Input should be a valid dictionary or instance of ClientConfig"},
      {Value::dict({{"zorvan", Value::dict({{"max_steps", "many"}})}, {"render", 3}}),
       "2 validation errors for Worldspec\n"
       "zorvan.max_steps\n  Input should be a valid integer, unable to parse string as an integer\n"
       "render\n  Input should be a valid string"},
  };
  for (const auto& c : cases) {
    try {
      Worldspec bad(c.input);
      // Reached only if the constructor accepted the input; ADD_FAILURE does not return, so the
      // remaining cases still run.
      ADD_FAILURE() << c.message;
    } catch (const ValidationError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Worldspec, ConfigMustBeAMappingOrPairs) {
  Worldspec pairs(Value::list({Value::tuple({"render", "human"})}));
  EXPECT_EQ(pairs.render, "human");

  // Braces are needed on this line: with parentheses the statement would declare a function named
  // Value instead of building a record.
  EXPECT_THROW(Worldspec{Value()}, TypeError);
  EXPECT_THROW(Worldspec{Value(5)}, TypeError);
  EXPECT_THROW(Worldspec{Value("render")}, TypeError);
  EXPECT_THROW(Worldspec{Value::list({5})}, TypeError);
  // The item is a sequence, but of three elements instead of a key and a value, so the error is a
  // ValueError; the item 5 above is no sequence at all and gives a TypeError.
  EXPECT_THROW(Worldspec{Value::list({Value::list({"render", "a", "b"})})}, ValueError);
}
