// Process settings taken from environment variables. Every getter reads the
// environment when it is called (nothing is cached), so a variable set before
// a component starts is seen by it. A variable that is unset or set to the
// empty string counts as not given and yields the fallback; a value that does
// not parse throws ValueError naming the variable and the value.
//
// Thread-safe as long as nobody calls setenv/unsetenv concurrently (tests do
// so only from their main thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvan_core::settings {

// The raw value, or nullopt when unset or empty.
std::optional<std::string> get(std::string_view name);
bool is_set(std::string_view name);

std::string get_string(std::string_view name, std::string_view fallback = "");
// 1/0, true/false, yes/no, on/off, t/f, y/n (any case).
bool get_bool(std::string_view name, bool fallback);
int64_t get_int(std::string_view name, int64_t fallback);
double get_double(std::string_view name, double fallback);
// As get_int and get_double, and the value must lie in [min, max] (a double
// must be finite too: nan and inf are refused); ValueError names the
// variable, the value and the range.
int64_t get_int_in(std::string_view name, int64_t fallback, int64_t min, int64_t max);
double get_double_in(std::string_view name, double fallback, double min, double max);
// Items split on `separator`, trimmed, empty items dropped.
std::vector<std::string> get_list(std::string_view name, char separator = ',');

// The system's own settings.

// Identifier of the current run: $RUN_ID, or one id generated per process
// (stable for the life of the process) when the variable is not given.
std::string RUN_ID();
// Where telemetry goes ($ZORVAN_HISTORIAN_MONIKER, default "none": off).
std::string ZORVAN_HISTORIAN_MONIKER();
// Topic of the MQTT telemetry sink ($ZORVAN_HISTORIAN_TOPIC, default "zorvan/telemetry").
std::string ZORVAN_HISTORIAN_TOPIC();
// Log level name ($ZORVAN_LOG_LEVEL, default "info").
std::string ZORVAN_LOG_LEVEL();
// A skill's checkpoint (and ONNX file) is written every this many training
// cycles ($ZORVAN_CHECKPOINT_FREQUENCY, default 1; 0: only when training
// ends) ...
int64_t ZORVAN_CHECKPOINT_FREQUENCY();
// The largest agent, configuration or token file read
// ($ZORVAN_MAX_INPUT_FILE_BYTES, default 64 MiB, from 1 byte to 4 GiB).
int64_t ZORVAN_MAX_INPUT_FILE_BYTES();
// Throws ValueError naming `what` and the file when it is no regular file (a
// device such as /dev/zero, a pipe, a folder), or when it is larger than
// ZORVAN_MAX_INPUT_FILE_BYTES (naming the limit), before anything of it is
// read. A file that does not exist passes (the reader reports it).
void check_input_file_size(const std::string& path, const std::string& what);
// ... but not sooner than this many seconds after the last one
// ($ZORVAN_CHECKPOINT_MIN_INTERVAL_S, default 10), so tiny cycles do not
// thrash the disk. The end of training always writes one.
double ZORVAN_CHECKPOINT_MIN_INTERVAL_S();
// The first pause before a failed simulator call is tried again
// ($ZORVAN_SIM_RETRY_BACKOFF_S, default 0: no pause, from 0 to 30 s).
double ZORVAN_SIM_RETRY_BACKOFF_S();

// Reads every setting above that has a range, so that a bad one stops a
// command before any work starts instead of deep into a run.
void check_all();

}  // namespace zorvan_core::settings
