#pragma once
// Extra command-line arguments of an agent, given as one text by an agent or
// a user, become an argument vector here and are never handed to a shell:
// words split at white space, single quotes keep everything, double quotes
// keep everything but a backslash before `"` or `\`, and a backslash outside
// quotes keeps the next character. Nothing is expanded ($, ~, globs,
// command substitution stay plain text).
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brinvel::agent_sessions {

// The words of `text`; an error naming the fault for an unclosed quote or a
// trailing backslash.
Result<std::vector<std::string>> split_cli_args(std::string_view text);

}  // namespace brinvel::agent_sessions
