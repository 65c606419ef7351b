// The `batch_mode` setting of the environment runners, read once: cut
// fragments at the fragment length, or only at episode ends. Any thread.
#pragma once

#include <string>

namespace zorvan_rl {

enum class BatchMode { TruncateEpisodes, CompleteEpisodes };

// "truncate_episodes" or "complete_episodes"; any other text is a
// ValueError naming the setting.
BatchMode parse_batch_mode(const std::string& text);

}  // namespace zorvan_rl
