// Settings come from the environment at the moment they are read.
#include "zorvan_core/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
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

// Named settings out of their range stop a command with the variable, the
// value and the range; nan and inf are no numbers of seconds.
TEST_F(SettingsTest, NamedSettingsOutOfRangeNameTheRange) {
  struct Case {
    const char* name;
    const char* value;
    const char* range;
  } cases[] = {
      {"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "nan", "a finite number from 0 to 86400"},
      {"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "inf", "a finite number from 0 to 86400"},
      {"ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "-1", "a finite number from 0 to 86400"},
      {"ZORVAN_CHECKPOINT_FREQUENCY", "-1", "a whole number from 0 to"},
      {"ZORVAN_MAX_INPUT_FILE_BYTES", "0", "a whole number from 1 to 4294967296"},
      {"ZORVAN_MAX_INPUT_FILE_BYTES", "99999999999999999999", "an integer"},
      {"ZORVAN_SIM_RETRY_BACKOFF_S", "nan", "a finite number from 0 to 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    ::setenv(c.name, c.value, 1);
    try {
      settings::check_all();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string(c.name) + "='" + c.value + "' is not " + c.range),
                std::string::npos)
          << e.what();
    }
    ::unsetenv(c.name);
  }
  ::setenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S", "0", 1);
  EXPECT_EQ(settings::ZORVAN_CHECKPOINT_MIN_INTERVAL_S(), 0.0);
  ::unsetenv("ZORVAN_CHECKPOINT_MIN_INTERVAL_S");
  EXPECT_NO_THROW(settings::check_all());
}

// Input files are checked before a byte is read: a device or a folder is
// refused, as is a file past the limit.
TEST_F(SettingsTest, InputFilesMustBeRegularAndWithinTheLimit) {
  for (const char* path : {"/dev/zero", "/tmp"}) {
    try {
      settings::check_input_file_size(path, "agent file");
      ADD_FAILURE() << path;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("the agent file '") + path + "' is not a regular file"),
                std::string::npos)
          << e.what();
    }
  }
  const std::string file = ::testing::TempDir() + "/settings-input.json";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fputs("{\"id\": 1}", f); std::fclose(f); }
  EXPECT_NO_THROW(settings::check_input_file_size(file, "agent file"));
  ::setenv("ZORVAN_MAX_INPUT_FILE_BYTES", "4", 1);
  EXPECT_THROW(settings::check_input_file_size(file, "agent file"), ValueError);
  ::unsetenv("ZORVAN_MAX_INPUT_FILE_BYTES");
  EXPECT_NO_THROW(settings::check_input_file_size(file + ".missing", "agent file"));
  std::remove(file.c_str());
}
