/*
 * Maps the batch_mode text to its enum by exact, case-sensitive match, so a misspelt setting
 * raises an error instead of silently picking a mode.
 */
#include "zorvan_rl/batch_mode.h"

#include "zorvan_core/errors.h"

namespace zorvan_rl {

BatchMode parse_batch_mode(const std::string& text) {
  if (text == "truncate_episodes") return BatchMode::TruncateEpisodes;
  if (text == "complete_episodes") return BatchMode::CompleteEpisodes;
  throw zorvan_core::ValueError("PPOConfig: 'batch_mode' must be \"truncate_episodes\" or \"complete_episodes\", not '" +
                                text + "'");
}

}  // namespace zorvan_rl
