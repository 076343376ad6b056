/*
 * Turns the user's shortcut texts into global key grabs that send events to the interface. The
 * three lists (normal, assistant, history) are stored as JSON arrays, one settings row each, and
 * can also arrive as a record from the interface. Registration first drops the grabs already held,
 * then parses each text into a chord and hands it over with a handler that emits that list's
 * event. A bad shortcut becomes a warning and does not stop the others.
 */
#include "voice/shortcuts.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <type_traits>

#include "base/log.h"
#include "base/casefold.h"
#include "base/text.h"
#include "voice/asr.h"
#include "voice/event_decls.h"
#include "voice/settings.h"

namespace brinvel::voice {
namespace {

constexpr const char* kShortcutsLog = "brinvel_lib::voice::shortcuts";

// Parses without exceptions, so bad JSON comes back as a discarded value. One wrong element
// rejects the whole list, while "[]" is a valid, empty one. The reason is written to why on
// failure and left alone on success.
std::optional<std::vector<std::string>> string_array(const std::string& text, std::string& why) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    why = "expected a JSON value";
    return std::nullopt;
  }
  if (!j.is_array()) {
    why = "invalid type: expected a sequence";
    return std::nullopt;
  }
  std::vector<std::string> out;
  for (const auto& v : j) {
    if (!v.is_string()) {
      why = "invalid type: expected a string";
      return std::nullopt;
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Maps long and short spellings to one key code, and lists the codes themselves so that they are
// accepted too. The lookup is case-sensitive: "Esc" is found, "esc" is not.
const std::map<std::string, std::string>& named_keys() {
  static const std::map<std::string, std::string> keys = {
      {"Space", "Space"}, {"Tab", "Tab"}, {"Enter", "Enter"}, {"Return", "Enter"}, {"Escape", "Escape"},
      {"Esc", "Escape"}, {"Backspace", "Backspace"}, {"Delete", "Delete"}, {"Del", "Delete"},
      {"Insert", "Insert"}, {"Ins", "Insert"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "PageUp"},
      {"PgUp", "PageUp"}, {"PageDown", "PageDown"}, {"PgDn", "PageDown"}, {"ArrowUp", "ArrowUp"},
      {"Up", "ArrowUp"}, {"ArrowDown", "ArrowDown"}, {"Down", "ArrowDown"}, {"ArrowLeft", "ArrowLeft"},
      {"Left", "ArrowLeft"}, {"ArrowRight", "ArrowRight"}, {"Right", "ArrowRight"}, {"AltLeft", "AltLeft"},
      {"LAlt", "AltLeft"}, {"AltRight", "AltRight"}, {"RAlt", "AltRight"}, {"ControlLeft", "ControlLeft"},
      {"LCtrl", "ControlLeft"}, {"ControlRight", "ControlRight"}, {"RCtrl", "ControlRight"},
      {"ShiftLeft", "ShiftLeft"}, {"LShift", "ShiftLeft"}, {"ShiftRight", "ShiftRight"},
      {"RShift", "ShiftRight"}, {"CapsLock", "CapsLock"}, {"Backquote", "Backquote"}, {"`", "Backquote"},
      {"Backslash", "Backslash"}, {"\\", "Backslash"}, {"Slash", "Slash"}, {"/", "Slash"},
      {"Semicolon", "Semicolon"}, {";", "Semicolon"}, {"Quote", "Quote"}, {"'", "Quote"}, {"Minus", "Minus"},
      {"-", "Minus"}, {"Equal", "Equal"}, {"=", "Equal"}, {"Comma", "Comma"}, {",", "Comma"},
      {"Period", "Period"}, {".", "Period"}};
  return keys;
}

// Single letters and digits are tried first, so "f" is the letter ("KeyF") and "5" gives "Digit5".
// Other single characters, such as "-", fall through to the name table.
Result<std::string> key_code(const std::string& token) {
  if (token.size() == 1) {
    unsigned char c = static_cast<unsigned char>(token[0]);
    if (std::isalpha(c)) return std::string("Key") + static_cast<char>(std::toupper(c));
    if (std::isdigit(c)) return std::string("Digit") + token;
  }
  // The length limit leaves at most two digits, so stoi below can neither overflow nor throw.
  // Rebuilding the name from the number drops a leading zero: "f05" becomes "F5", while "F25" is
  // refused as out of range.
  if (token.size() >= 2 && token.size() <= 3 && (token[0] == 'F' || token[0] == 'f') &&
      std::all_of(token.begin() + 1, token.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int n = std::stoi(token.substr(1));
    if (n < 1 || n > 24) return AppError::invalid_input("F" + std::to_string(n) + " 超出范围");
    return "F" + std::to_string(n);
  }
  auto it = named_keys().find(token);
  if (it == named_keys().end()) return AppError::invalid_input("未知按键: " + token);
  return it->second;
}

// std::type_identity_t keeps the payload out of template deduction: P comes from the event alone,
// and arguments such as "start" or nullptr convert to it. A failed emit is logged and goes no
// further, as a key handler has no caller to tell.
template <class P>
void emit(shell::AppHandle& app, const shell::Event<P>& event, const std::type_identity_t<P>& payload) {
  if (auto r = app.emit(event, payload); !r.ok())
    log::warn(kShortcutsLog, "emit " + std::string(event.name) + " 失败: " + r.error().text());
}

}  // namespace

Json to_json(const VoiceShortcutConfig& c) {
  return Json{{"normal", c.normal}, {"assistant", c.assistant}, {"history", c.history}};
}

Result<VoiceShortcutConfig> decode_voice_shortcuts(const Json& j) {
  RecordReader r(j);
  // Braces evaluate from left to right, so the failure reported is the first in this order. A
  // record without history, or with null there, still decodes.
  VoiceShortcutConfig c{r.texts("normal"), r.texts("assistant"), r.texts("history", false)};
  if (r.failure()) return err(*r.failure());
  return c;
}

// A missing row leaves the list as VoiceShortcutConfig starts it, whereas a stored "[]" replaces
// it with no shortcuts. Unreadable text in the normal or history row is logged and also leaves the
// starting value; a failed database read ends the load.
Result<VoiceShortcutConfig> load_voice_shortcuts(const db::Database& db) {
  VoiceShortcutConfig c;
  std::string why;
  TRY_ASSIGN(auto normal, read_setting(db, kShortcutNormal));
  if (normal) {
    if (auto list = string_array(*normal, why)) c.normal = *list;
    else
      log::warn(kShortcutsLog, "voice.shortcut.normal 解析失败: " + why);
  }
  TRY_ASSIGN(auto assistant, read_setting(db, kShortcutAssistant));
  if (assistant) {
    if (auto list = string_array(*assistant, why)) {
      c.assistant = *list;
    } else {
      // A value that is not a list is taken as a single shortcut, so the bare text F2 loads as
      // {"F2"}. Blank text means no assistant shortcut.
      auto one = text::trim(*assistant);
      c.assistant = one.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(one)};
    }
  }
  TRY_ASSIGN(auto history, read_setting(db, kShortcutHistory));
  if (history) {
    if (auto list = string_array(*history, why)) c.history = *list;
    else
      log::warn(kShortcutsLog, "voice.shortcut.history 解析失败: " + why);
  }
  return c;
}

// Writes the JSON form that string_array reads back. The first failed write ends the function,
// leaving the later rows as they were.
Status<> store_voice_shortcuts(const db::Database& db, const VoiceShortcutConfig& c) {
  TRY(write_setting(db, kShortcutNormal, Json(c.normal).dump()));
  TRY(write_setting(db, kShortcutAssistant, Json(c.assistant).dump()));
  TRY(write_setting(db, kShortcutHistory, Json(c.history).dump()));
  return ok_unit();
}

// The last token is the key and those before it are modifiers, in any order and letter case: "
// ctrl + Shift+h" sets control and shift and gives the code "KeyH". "Ctrl" alone is refused,
// because it is then looked up as a key.
Result<shell::KeyChord> parse_voice_shortcut(const std::string& input) {
  std::string t(text::trim(input));
  if (t.empty()) return AppError::invalid_input("空快捷键");
  std::vector<std::string> tokens;
  for (auto part : text::split(t, '+')) tokens.emplace_back(text::trim(part));
  shell::KeyChord chord;
  // Comparing i + 1 with the size leaves out the last token without subtracting from an unsigned
  // number. For "F1" the loop does not run at all.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    std::string m = text::fold_ascii(tokens[i]);
    if (m == "ctrl" || m == "control") chord.control = true;
    else if (m == "shift") chord.shift = true;
    else if (m == "alt" || m == "option") chord.alt = true;
    else if (m == "meta" || m == "super" || m == "win" || m == "cmd" || m == "command") chord.super = true;
    else return AppError::invalid_input("未知修饰键: " + m);
  }
  TRY_ASSIGN(chord.code, key_code(tokens.back()));
  return chord;
}

bool is_bare_modifier(const std::string& input) {
  static const char* const bare[] = {"AltLeft",    "AltRight",   "ControlLeft", "ControlRight",
                                     "ShiftLeft",  "ShiftRight", "MetaLeft",    "MetaRight"};
  auto t = text::trim(input);
  if (t.find('+') != std::string_view::npos) return false;
  return std::any_of(std::begin(bare), std::end(bare), [&](const char* b) { return t == b; });
}

std::vector<FailureText> register_voice_shortcuts(shell::AppHandle& app, shell::GlobalShortcuts& facility,
                                                  const VoiceShortcutConfig& config, const db::Database& db) {
  // A grab takes the keys from every program on the desktop, so nothing is
  // held until the person switched voice input on and gave it a key: a
  // fresh account keeps F1-F4 and Ctrl+Shift+H for its own programs.
  bool enabled = false;
  // Both flags stay false when the configuration cannot be read, so that case ends like voice
  // input being switched off.
  bool has_key = false;
  if (auto asr = load_asr_config(db); asr.ok()) {
    enabled = asr.value().enabled;
    has_key = !text::trim(asr.value().api_key).empty();
  } else {
    log::warn(kShortcutsLog, "读取 ASR 配置失败，按未启用处理: " + asr.error().text());
  }
  // This comes before the early returns, so switching voice input off or clearing the key also
  // releases shortcuts grabbed earlier. A failure here is logged and registration goes on.
  if (auto r = facility.unregister_all(); !r.ok())
    log::warn(kShortcutsLog, "unregister_all 失败（可忽略）: " + r.error().text());
  if (!enabled) {
    log::info(kShortcutsLog, "语音功能未启用，跳过全局语音快捷键注册");
    return {"语音功能已关闭，全局语音快捷键未注册（在「设置 → 语音输入」启用后会自动恢复）"};
  }
  if (!has_key) {
    log::info(kShortcutsLog, "语音识别还没有 API Key，跳过全局语音快捷键注册");
    return {"语音识别还没有 API Key，全局语音快捷键未注册（在「设置 → 语音输入」填写后会自动注册）"};
  }
  std::vector<FailureText> warnings;
  // The handlers run later, on key events, so they hold a copy of this pointer instead of a
  // reference to a local. The app handle must outlive the registrations.
  shell::AppHandle* a = &app;
  struct Kind {
    // Refers to a list inside config, which is enough because the kinds are used up before this
    // function returns.
    const std::vector<std::string>& list;
    const char* done;
    shell::GlobalShortcuts::Handler handler;
  };
  // The normal and assistant events follow the key, "start" on press and "stop" on release.
  // History reacts to the press alone, so one keystroke does not open it twice.
  const Kind kinds[] = {
      {config.normal, "普通模式快捷键注册成功: ",
       [a](bool pressed) { emit(*a, kGlobalHotkey, pressed ? "start" : "stop"); }},
      {config.assistant, "助手模式快捷键注册成功: ",
       [a](bool pressed) { emit(*a, kGlobalAssistantHotkey, pressed ? "start" : "stop"); }},
      {config.history, "打开历史快捷键注册成功: ",
       [a](bool pressed) {
         if (pressed) emit(*a, kOpenHistory, nullptr);
       }},
  };
  for (const auto& kind : kinds) {
    for (const auto& text : kind.list) {
      std::string trimmed(text::trim(text));
      if (trimmed.empty()) continue;
      // Checked before parsing, because names such as "AltLeft" are valid key codes and would
      // otherwise go on to registration.
      if (is_bare_modifier(trimmed)) {
        warnings.push_back(trimmed + " 是裸修饰键，Windows 不会触发事件，已跳过注册");
        continue;
      }
      auto chord = parse_voice_shortcut(text);
      if (!chord.ok()) {
        warnings.push_back(text + " 解析失败: " + chord.error().text());
        continue;
      }
      if (auto r = facility.register_shortcut(chord.value(), kind.handler); !r.ok()) {
        warnings.push_back(text + " 注册失败: " + r.error().text());
        continue;
      }
      log::info(kShortcutsLog, kind.done + text);
    }
  }
  // An empty result means that each shortcut that was not blank is registered, or that there were
  // none.
  return warnings;
}

}  // namespace brinvel::voice
