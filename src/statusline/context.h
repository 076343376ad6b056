#pragma once
// The two files through which the workbench and the running status-line
// script talk: the vendor context the workbench writes (which provider the
// active Claude Code profile really uses, even behind a local proxy, plus the
// user's status-line settings) and the runtime model the script writes per
// session (the live model and effort), read back for the interface.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::statusline {

// The vendor id the script knows for a profile's provider; none when unknown.
std::optional<std::string> vendor_of_provider(const std::string& provider, const std::string& auth_type);

// The whole .statusline-context.json (no API key is ever part of it).
Json statusline_context_json(const db::Database& db, std::int64_t written_at);
Status<> write_statusline_context(const db::Database& db);

struct RuntimeModelState {
  std::string session_id, model_id, display_name, effort;
  std::uint64_t context_window_size = 0;
  std::uint64_t context_used_tokens = 0;
  std::int64_t ts = 0;
  static constexpr auto fields = std::make_tuple(
      field("session_id", &RuntimeModelState::session_id), field("model_id", &RuntimeModelState::model_id),
      field("display_name", &RuntimeModelState::display_name), field("effort", &RuntimeModelState::effort),
      field("context_window_size", &RuntimeModelState::context_window_size),
      field("context_used_tokens", &RuntimeModelState::context_used_tokens), field("ts", &RuntimeModelState::ts));
};

// The state the script wrote for `session_id` (its file's text): none when
// it does not parse, lacks a member, names another session, names no model,
// or is older than six hours at `now_ms`.
std::optional<RuntimeModelState> read_runtime_model_state(std::string_view text, const std::string& session_id,
                                                          std::int64_t now_ms);
// Null for every expected absence; an error only without a configuration directory.
Result<std::optional<RuntimeModelState>> get_claude_runtime_model(const std::string& session_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  std::int64_t now_ms);

}  // namespace brinvel::statusline
