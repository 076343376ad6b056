#pragma once
// A session's conversation for a phone: the plain history and the chat view
// of blocks, both from the point of the last /clear, read from the session's
// Claude Code transcript on this machine or on its connected host.
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "database/database.h"
#include "gateway/phone_routes.h"
#include "sessions/claude_sessions.h"

namespace brinvel::sessions {
class RemoteHosts;
}

namespace brinvel::gateway {

// A host's transcript larger than this is not sent to a phone.
inline constexpr std::size_t kRemoteTranscriptLimit = 8u << 20;
inline constexpr std::size_t kPhoneToolResultChars = 2000;

// The chat view's messages: text, tool use and tool result blocks (thinking
// stays on the desktop), tool results cut for a phone's screen.
Json mobile_messages(const std::vector<sessions::ChatHistoryMessage>& history);
// The list from its last /clear marker on (the whole list without one).
Json trim_to_last_clear(const Json& messages, bool blocks);

Answer session_messages(const db::Database& db, const sessions::RemoteHosts* hosts, const std::string& id);

}  // namespace brinvel::gateway
