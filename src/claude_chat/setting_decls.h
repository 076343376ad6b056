#pragma once
// The chats with Claude Code.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::claude_chat {

// The reply language was settled once on this machine.
inline constexpr db::Setting<bool> kDefaultSettledKey{"claudeReplyLanguage.defaultSettled", "claude_chat", db::SettingTravel::MachineLocal, false};
// Minutes after which an idle chat's process is ended (0: never).
inline constexpr db::Setting<std::int64_t> kIdleHibernateMinutes{"claude.chat.idleHibernateMinutes", "claude_chat", db::SettingTravel::Shareable, "10",
                                                                   {.min = 0}};
// How many chats keep a live process (none: no limit).
inline constexpr db::Setting<std::int64_t> kMaxLiveSessions{"claude.chat.maxLiveSessions", "claude_chat", db::SettingTravel::Shareable, "",
                                                              {.min = 1}};

inline constexpr std::array<db::SettingDecl, 3> kClaudeChatSettings{kDefaultSettledKey, kIdleHibernateMinutes, kMaxLiveSessions};

}  // namespace brinvel::claude_chat
