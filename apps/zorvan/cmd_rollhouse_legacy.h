// `zorvan rollhouse --legacy`: the legacy episode manager (per-simulator
// observation streams, direct reset and step commands) as a node beside the
// stream simulator nodes (`zorvan sim --redis-url`) and the skill node
// (`zorvan skill`). Called by the `rollhouse` command's installer only.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

namespace zorvan_app {

// Adds --legacy and the legacy manager's own options to `rollhouse`. The
// result, called from the command's callback, runs the legacy manager when
// --legacy was given (setting `exit_code`) and answers true; otherwise it
// does nothing and answers false.
std::function<bool(int& exit_code)> add_legacy_rollhouse_mode(CLI::App* rollhouse);

}  // namespace zorvan_app
