#pragma once
// Speech: the dictation and polish services and their keys.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::voice {

// Dictation is on (until the user turns it off).
inline constexpr db::Setting<bool> kAsrEnabled{"asr.enabled", "voice", db::SettingTravel::Synced, true};
// The dictation service.
inline constexpr db::Setting<std::string> kAsrProvider{"asr.provider", "voice", db::SettingTravel::Synced};
// Its address.
inline constexpr db::Setting<std::string> kAsrBaseUrl{"asr.baseUrl", "voice", db::SettingTravel::MachineLocal};
// Its key.
inline constexpr db::Setting<std::string> kAsrApiKey{"asr.apiKey", "voice", db::SettingTravel::Synced, db::Sealing::Sealed};
// Its model.
inline constexpr db::Setting<std::string> kAsrModel{"asr.model", "voice", db::SettingTravel::Synced};
// Its region.
inline constexpr db::Setting<std::string> kAsrRegion{"asr.region", "voice", db::SettingTravel::Synced};
// The microphone on this machine.
inline constexpr db::Setting<std::string> kAsrMicDeviceId{"asr.micDeviceId", "voice", db::SettingTravel::MachineLocal};
// Polishing is on.
inline constexpr db::Setting<bool> kPolishEnabled{"voicePolish.enabled", "voice", db::SettingTravel::Synced, false};
// The polish service.
inline constexpr db::Setting<std::string> kPolishBaseUrl{"voicePolish.baseUrl", "voice", db::SettingTravel::MachineLocal};
// Its key.
inline constexpr db::Setting<std::string> kPolishApiKey{"voicePolish.apiKey", "voice", db::SettingTravel::Synced, db::Sealing::Sealed};
// Its model.
inline constexpr db::Setting<std::string> kPolishModel{"voicePolish.model", "voice", db::SettingTravel::Synced};
// The polish skill.
inline constexpr db::Setting<std::string> kPolishSkillId{"voicePolish.skillId", "voice", db::SettingTravel::Synced};
// What the user told the polish to remember.
inline constexpr db::Setting<std::string> kPolishUserMemory{"voicePolish.userMemory", "voice", db::SettingTravel::Synced};
// The dictation shortcut.
inline constexpr db::Setting<std::string> kShortcutNormal{"voice.shortcut.normal", "voice", db::SettingTravel::Synced};
// The assistant shortcut.
inline constexpr db::Setting<std::string> kShortcutAssistant{"voice.shortcut.assistant", "voice", db::SettingTravel::Synced};
// The history shortcut.
inline constexpr db::Setting<std::string> kShortcutHistory{"voice.shortcut.history", "voice", db::SettingTravel::Synced};
// Dictations are kept.
inline constexpr db::Setting<bool> kHistoryEnabled{"voiceHistory.enabled", "voice", db::SettingTravel::Shareable, true};
// How many are kept (1 to 5000).
inline constexpr db::Setting<std::int64_t> kHistoryKeepCount{"voiceHistory.keepCount", "voice", db::SettingTravel::Shareable, "100",
                                                             {.min = 1, .max = 5000}};

inline constexpr std::array<db::SettingDecl, 18> kVoiceSettings{kAsrEnabled, kAsrProvider, kAsrBaseUrl, kAsrApiKey, kAsrModel, kAsrRegion, kAsrMicDeviceId, kPolishEnabled, kPolishBaseUrl, kPolishApiKey, kPolishModel, kPolishSkillId, kPolishUserMemory, kShortcutNormal, kShortcutAssistant, kShortcutHistory, kHistoryEnabled, kHistoryKeepCount};

}  // namespace brinvel::voice
