#pragma once
// The events the chat with Claude Code sends the pages: a session's streamed
// items in batches, its status, and a command the danger guard holds for the
// user's word.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "claude_chat/danger_guard.h"
#include "claude_chat/service.h"
#include "shell/event.h"

namespace brinvel::claude_chat {

// The items a session streamed since the last batch: each a line of the
// agent's output as the agent wrote it, or what became of one.
struct StreamBatch {
  std::uint64_t generation = 0;
  std::vector<Json> items;
  std::uint64_t seq = 0;
  std::string session_key;
  static constexpr auto fields =
      std::make_tuple(field("generation", &StreamBatch::generation), field("items", &StreamBatch::items),
                      field("seq", &StreamBatch::seq), field("sessionKey", &StreamBatch::session_key));
};

inline constexpr shell::Event<StreamBatch> kStreamBatch{"claude-stream:batch"};
// A session's status as its snapshot tells it.
inline constexpr shell::Event<ClaudeStreamStatus> kStreamStatus{"claude-stream:status"};
// A command the guard stopped, waiting for the user to allow or refuse it.
inline constexpr shell::Event<DangerRequest> kDangerEvent{"danger-command-request"};

inline constexpr shell::EventDecl kClaudeChatEvents[] = {
    shell::declared(kStreamBatch),
    shell::declared(kStreamStatus),
    shell::declared(kDangerEvent),
};

}  // namespace brinvel::claude_chat
