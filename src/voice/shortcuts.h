#pragma once
// Global voice shortcuts: three lists of shortcut texts kept as settings,
// parsed into key chords and held through the window shell's global-shortcut
// facility, whose presses and releases become events to the interface. Only
// the default instance holds them, and only once voice input is switched
// on (`asr.enabled`) and has its speech key.
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "shell/app_handle.h"
#include "shell/voice_desktop.h"

namespace brinvel::voice {

struct VoiceShortcutConfig {
  std::vector<std::string> normal{"F1", "F2"};
  std::vector<std::string> assistant{"F3", "F4"};
  std::vector<std::string> history{"Ctrl+Shift+H"};
};
Json to_json(const VoiceShortcutConfig& c);
// "normal" and "assistant" required, "history" optional.
Result<VoiceShortcutConfig> decode_voice_shortcuts(const Json& j);

Result<VoiceShortcutConfig> load_voice_shortcuts(const db::Database& db);
// Writes the three rows (normal, assistant, history).
Status<> store_voice_shortcuts(const db::Database& db, const VoiceShortcutConfig& c);
Result<shell::KeyChord> parse_voice_shortcut(const std::string& text);
bool is_bare_modifier(const std::string& text);

// Every problem is a warning in the returned list; nothing fails.
std::vector<FailureText> register_voice_shortcuts(shell::AppHandle& app, shell::GlobalShortcuts& facility,
                                                  const VoiceShortcutConfig& config, const db::Database& db);

inline constexpr const char* kExtraInstanceShortcutNotice =
    "当前为多开实例，全局快捷键由默认实例持有，本实例的修改要在默认实例下次启动后才会生效";

}  // namespace brinvel::voice
