#pragma once
// The events the chat with Claude Code sends the pages: a session's streamed
// items in batches, its status, and a command the danger guard holds for the
// user's word.
#include "shell/event.h"

namespace brinvel::claude_chat {

// {generation, items, seq, sessionKey}: the items a session streamed since the last batch.
inline constexpr shell::Event<Json> kStreamBatch{"claude-stream:batch"};
// A session's status as its snapshot tells it.
inline constexpr shell::Event<Json> kStreamStatus{"claude-stream:status"};
// A command the guard stopped, waiting for the user to allow or refuse it.
inline constexpr shell::Event<Json> kDangerEvent{"danger-command-request"};

inline constexpr shell::EventDecl kClaudeChatEvents[] = {
    shell::declared(kStreamBatch),
    shell::declared(kStreamStatus),
    shell::declared(kDangerEvent),
};

}  // namespace brinvel::claude_chat
