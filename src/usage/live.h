#pragma once
// The live usage of one running agent session, read afresh from the agent's
// own store on every call: the last request, the whole session, the context
// fill and today's spend.
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "usage/records.h"
#include "usage/token_stats.h"

namespace brinvel::usage {

// The readers; none when the session is not found (or, for the agents whose
// store says nothing without a request, when it has none).
Result<std::optional<LiveSessionUsage>> claude_live_usage(const std::string& project_path, const std::string& ref);
Result<std::optional<LiveSessionUsage>> codex_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> opencode_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> grok_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> kimi_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> codebuddy_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> pi_live_usage(const std::string& ref);
Result<std::optional<LiveSessionUsage>> gemini_live_usage(const std::string& ref);

// The row's body. A blank reference or an agent without a reader gives none;
// a reference that is not one plain name (it would be joined into a path) is
// refused. Today's spend is the session's own requests of today, read from
// their times for Claude Code and Codex; other agents report 0 rather than a
// figure that is not this session's.
Result<std::optional<LiveSessionUsage>> get_live_session_usage(const std::string& provider_id,
                                                                const std::string& session_ref,
                                                                const std::optional<std::string>& project_path);

}  // namespace brinvel::usage
