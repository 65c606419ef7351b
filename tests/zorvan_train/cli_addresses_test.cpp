// Addresses and other usage errors of `zorvan train`, `serve`, `sim` and
// `rollhouse` as a user meets them: a port out of range is never wrapped
// onto another one, and a usage error exits 2 with the command's usage
// line; an address in a configuration is a clear error naming its key.
#include <gtest/gtest.h>

#include <fstream>

#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"
#include "trainer/training_agents.h"
#include "zorvan_core/json.h"

namespace {

using zorvan_core::Value;

// Fixture that runs the built binary as a child process and judges it by exit status and output
// text. GoogleTest builds a new fixture for each test, so no test sees another's directory or
// agent file.
class CliAddressesTest : public ::testing::Test {
 protected:
  std::string tiny_agent() {
    Value json = h12_test::read_json(h12_test::example("balance/balance_agent.json"));
    // Replaces the whole skill_config, so no setting of the example's own block carries over into
    // the tiny one.
    json["skills"].items()[0]["skill_config"] =
        Value::dict({{"learning", Value::dict({{"train_batch_size", 100}, {"training_cycles", 1}})},
                     {"model", Value::dict({{"fc_layers", Value::list({8})}})}});
    const std::string path = dir.file("tiny.json");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it by the returned path.
    std::ofstream(path) << zorvan_core::json_dumps(json);
    return path;
  }

  // Must stay declared above `zorvan`: members are initialised in declaration order, and the
  // runner's initialiser uses `dir`.
  zorvan_test::TempDir dir{"cli-addr"};
  zorvan_test::ZorvanRuns zorvan{dir, {{"ZORVAN_SIM_DEADLINE_S", "5"}, {"ZORVAN_HISTORIAN_MONIKER", "none"}}};
};

// Each row pairs a command line with a fragment of its error and the subcommand its usage line
// must name. Fragments are matched as substrings, so some stop before the rejected value. The
// lower bound differs by command: `serve --listen` refuses port 0, while the range for `sim
// --listen` starts at 0. Cut to 16 bits, 88000 would become 22464, a valid port, so the full
// number has to be checked.
TEST_F(CliAddressesTest, BadAddressesAndMissingInputsAreUsageErrorsNamingTheOption) {
  const std::string agent = tiny_agent();
  struct Case {
    std::vector<std::string> args;
    std::string said;
    std::string usage;
  } cases[] = {
      {{"train", "--agent", agent, "--sim-address", "127.0.0.1:88000"},
       "--sim-address: the port must be a whole number from 1 to 65535, got '127.0.0.1:88000'", "zorvan train"},
      {{"train", "--agent", agent, "--sim-address", "127.0.0.1"}, "--sim-address: must be HOST:PORT", "zorvan train"},
      {{"serve", "--listen", ":99999"}, "--listen: the port must be a whole number from 1 to 65535, got ':99999'",
       "zorvan serve"},
      {{"serve", "--listen", "127.0.0.1:0"}, "--listen: the port must be a whole number from 1 to 65535",
       "zorvan serve"},
      {{"serve", "--listen", "127.0.0.1:80x"}, "--listen: the port must be a whole number", "zorvan serve"},
      {{"serve", "--header-timeout", "0"}, "--header-timeout: must be a number of seconds greater than 0",
       "zorvan serve"},
      {{"serve", "--max-connections", "2000000"}, "--max-connections: must be a whole number from 0 to 1048576",
       "zorvan serve"},
      {{"sim", "--env", "balance", "--listen", "127.0.0.1:70000"},
       "--listen: the port must be a whole number from 0 to 65535, got '127.0.0.1:70000'", "zorvan sim"},
      {{"sim", "--redis-url", "redis://127.0.0.1:1", "--sim-id", "s", "--sim-address", "127.0.0.1:65536"},
       "--sim-address: the port must be a whole number from 1 to 65535", "zorvan sim"},
      {{"sim", "--env", "nope"}, "--env: no simulator 'nope' (registered: ", "zorvan sim"},
      {{"rollhouse"}, "--agent PATH or --agent-json TEXT (AGENT_JSON) is required", "zorvan rollhouse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    // Both variables are overridden for every run, so that an agent set in the developer's shell
    // cannot satisfy the `rollhouse` row, which expects none to be given.
    const zorvan_test::RunResult r = zorvan.run(c.args, {{"AGENT_PATH", ""}, {"AGENT_JSON", ""}});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Usage: " + c.usage + " [OPTIONS]"), std::string::npos) << r.output;
  }
}

// In the list row the first address is valid and the error must quote the second, so a check of
// the first entry alone would fail here. That entry also has colons inside its brackets, and only
// the 70000 after them is the port.
TEST_F(CliAddressesTest, AConfiguredSimulatorPortOutOfRangeIsAnErrorNamingItsKey) {
  const std::string agent = tiny_agent();
  struct Case {
    const char* config;
    std::string said;
  } cases[] = {
      {R"({"target": {"address": "127.0.0.1:88000"}})",
       "'target.address': the port must be a whole number from 1 to 65535, got '127.0.0.1:88000'"},
      {R"({"target": {"local": {"address": ["127.0.0.1:1337", "[::1]:70000"]}}})",
       "'target.local.address': the port must be a whole number from 1 to 65535, got '[::1]:70000'"},
      {R"({"network": {"addresses": ["sim:-1"]}})", "'network.addresses': the port must be a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const zorvan_test::RunResult r = zorvan.run({"train", "--agent", agent, "--config", c.config});
    // Status 1, not the 2 of a usage error: `--config` itself is well formed and the fault lies in
    // a value inside it.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
  }
}

}  // namespace
