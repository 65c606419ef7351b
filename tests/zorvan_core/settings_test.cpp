// Settings come from the environment at the moment they are read.
#include "zorvan_core/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "zorvan_core/errors.h"

using namespace zorvan_core;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"ZORVAN_T_VALUE", "RUN_ID", "ZORVAN_HISTORIAN_MONIKER"}) ::unsetenv(name);
  }
  static void set(const char* value) { ::setenv("ZORVAN_T_VALUE", value, 1); }
};

}  // namespace

TEST_F(SettingsTest, TypedGettersParseOrFallBack) {
  EXPECT_EQ(settings::get_int("ZORVAN_T_VALUE", 7), 7);
  set("");  // set but empty counts as not given
  EXPECT_EQ(settings::get_int("ZORVAN_T_VALUE", 7), 7);
  EXPECT_FALSE(settings::is_set("ZORVAN_T_VALUE"));

  set(" 42 ");
  EXPECT_EQ(settings::get_int("ZORVAN_T_VALUE", 7), 42);
  EXPECT_DOUBLE_EQ(settings::get_double("ZORVAN_T_VALUE", 0.0), 42.0);
  set("2.5e-3");
  EXPECT_DOUBLE_EQ(settings::get_double("ZORVAN_T_VALUE", 0.0), 0.0025);

  for (const char* yes : {"1", "true", "TRUE", "yes", "on"}) {
    set(yes);
    EXPECT_TRUE(settings::get_bool("ZORVAN_T_VALUE", false)) << yes;
  }
  for (const char* no : {"0", "false", "No", "off"}) {
    set(no);
    EXPECT_FALSE(settings::get_bool("ZORVAN_T_VALUE", true)) << no;
  }
  set(" a, b,,c ");
  EXPECT_EQ(settings::get_list("ZORVAN_T_VALUE"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SettingsTest, BadValuesNameTheVariable) {
  struct Case {
    const char* value;
    void (*read)();
  };
  const Case cases[] = {
      {"12x", [] { settings::get_int("ZORVAN_T_VALUE", 0); }},
      {"1.5", [] { settings::get_int("ZORVAN_T_VALUE", 0); }},
      {"fast", [] { settings::get_double("ZORVAN_T_VALUE", 0); }},
      {"maybe", [] { settings::get_bool("ZORVAN_T_VALUE", false); }},
  };
  for (const auto& c : cases) {
    set(c.value);
    try {
      c.read();
      ADD_FAILURE() << c.value;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("ZORVAN_T_VALUE='" + std::string(c.value) + "'"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(SettingsTest, NamedSettingsAreReadAtUse) {
  EXPECT_EQ(settings::ZORVAN_HISTORIAN_MONIKER(), "none");
  ::setenv("ZORVAN_HISTORIAN_MONIKER", "mqtt://broker:1883", 1);
  EXPECT_EQ(settings::ZORVAN_HISTORIAN_MONIKER(), "mqtt://broker:1883");

  std::string generated = settings::RUN_ID();
  EXPECT_FALSE(generated.empty());
  EXPECT_EQ(settings::RUN_ID(), generated);  // stable within the process
  ::setenv("RUN_ID", "run-from-env", 1);
  EXPECT_EQ(settings::RUN_ID(), "run-from-env");
}
