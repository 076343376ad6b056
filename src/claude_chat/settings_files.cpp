/*
 * Reads and edits Claude Code's settings.json and a project's instruction file. The reply language
 * is stored in the settings, and a PreCompact hook with its script is kept in step with it:
 * setting the language or applying the default writes the document first, then runs the sync,
 * which reads the language back from disk. Edits are read, change, write over the whole document,
 * so members they don't touch survive. The hooks editor works through a pair of read and write
 * functions, which lets the same code serve this machine and a remote host.
 */
#include "claude_chat/settings_files.h"

#include <unistd.h>

#include <algorithm>

#include "remote/shell.h"
#include "base/casefold.h"
#include "base/error.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "claude_chat/danger_guard.h"
#include "statusline/deploy.h"
#include "remote/agent_file.h"

namespace brinvel::claude_chat {

namespace {

constexpr const char* kSettingsFilesLog = "claude_chat";
// Counted in characters, not bytes: 40 Chinese characters pass although they take 120 bytes.
constexpr std::size_t kMaxLanguageChars = 40;

stdfs::path chat_settings_path(const stdfs::path& dir) { return dir / "settings.json"; }
stdfs::path compact_script_path(const stdfs::path& dir) { return dir / "hooks" / kCompactScriptName; }

Status<> write_doc(const stdfs::path& path, const Json& doc) {
  auto w = fs::write_json_file_atomic(path, doc);
  if (!w.ok()) return err(w.error().text());
  return ok_unit();
}

// Used ahead of edits: a document of another type is an error here, so the edit stops before it
// writes.
Result<Json> read_object(const stdfs::path& path) {
  TRY_ASSIGN(auto doc, read_json_file(path));
  if (!doc.is_object()) return err(not_object_text(path));
  return doc;
}

// The sync compares this whole value with what is installed, so a change to any member here makes
// existing installations get rewritten. The quotes keep a script path with spaces as one argument.
Json desired_compact_entry(const stdfs::path& script) {
  Json cmd = Json::object();
  cmd["type"] = "command";
  cmd["command"] = "node \"" + script.string() + "\"";
  cmd["timeout"] = 10;
  Json entry = Json::object();
  entry["hooks"] = Json::array({cmd});
  return entry;
}

// One matching command is enough; the entry may hold other commands beside it.
bool carries_compact_hook(const Json& entry) {
  if (!entry.is_object()) return false;
  auto h = entry.find("hooks");
  if (h == entry.end() || !h->is_array()) return false;
  return std::any_of(h->begin(), h->end(), [](const Json& c) { return is_compact_hook_command(c); });
}

// Takes our commands out and leaves the user's. An entry with [ours, other] becomes [other], and
// one with just [ours] disappears. Entries of an unexpected shape are carried over unchanged.
void strip_compact_commands(Json& pre) {
  Json kept = Json::array();
  for (auto& entry : pre) {
    if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array()) {
      auto& hooks = entry["hooks"];
      Json rest = Json::array();
      bool removed = false;
      for (auto& c : hooks) {
        if (is_compact_hook_command(c)) removed = true;
        else rest.push_back(std::move(c));
      }
      hooks = std::move(rest);
      // Dropped only when our removal emptied it; an entry whose list was empty before stays.
      if (removed && hooks.empty()) continue;
    }
    kept.push_back(std::move(entry));
  }
  pre = std::move(kept);
}

// Characters of a UTF-8 text, and whether it holds a control character.
std::pair<std::size_t, bool> scan_language(std::string_view s) {
  std::size_t chars = 0;
  bool control = false;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    // The lead byte gives the sequence length and the first bits of the code point. For E7 AE 80
    // the length is 3 and cp goes 7, 0x1EE, 0x7B80, which counts as one character.
    if (c >= 0xF0) len = 4, cp = c & 0x07;
    else if (c >= 0xE0) len = 3, cp = c & 0x0F;
    else if (c >= 0xC0) len = 2, cp = c & 0x1F;
    // A sequence cut off by the end of the text is read as far as it goes; the step by len then
    // ends the outer loop.
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    // Tested on the decoded value, because the controls from 0x80 to 0x9F take two bytes: C2 85
    // decodes to 0x85.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) control = true;
    ++chars;
    i += len;
  }
  return {chars, control};
}

}  // namespace

// No value means unset: no object, no member, null or a blank string. Another type comes back as
// its JSON text, so a stored 5 reads as "5" and counts as set.
Result<std::optional<std::string>> read_reply_language(const stdfs::path& config_dir) {
  TRY_ASSIGN(auto doc, read_json_file(chat_settings_path(config_dir)));
  if (!doc.is_object()) return std::optional<std::string>{};
  auto it = doc.find("language");
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  if (it->is_string()) {
    auto t = std::string(text::trim(it->get<std::string>()));
    if (t.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(t);
  }
  return std::optional<std::string>(it->dump());
}

// Matches the script's name anywhere in the command, so an entry that points to another folder is
// still recognised as ours and can be replaced.
bool is_compact_hook_command(const Json& c) {
  if (!c.is_object()) return false;
  auto it = c.find("command");
  return it != c.end() && it->is_string() && it->get<std::string>().find(kCompactScriptName) != std::string::npos;
}

// An unexpected shape at any level means not installed; a failed read is passed on as an error.
Result<bool> compact_hook_installed(const stdfs::path& config_dir) {
  TRY_ASSIGN(auto doc, read_json_file(chat_settings_path(config_dir)));
  if (!doc.is_object()) return false;
  auto hooks = doc.find("hooks");
  if (hooks == doc.end() || !hooks->is_object()) return false;
  auto pre = hooks->find("PreCompact");
  if (pre == hooks->end() || !pre->is_array()) return false;
  return std::any_of(pre->begin(), pre->end(), carries_compact_hook);
}

Result<ReplyLanguage> get_claude_reply_language(const stdfs::path& config_dir) {
  ReplyLanguage r;
  r.settings_path = chat_settings_path(config_dir).string();
  TRY_ASSIGN(r.value, read_reply_language(config_dir));
  TRY_ASSIGN(r.compact_hook_installed, compact_hook_installed(config_dir));
  return r;
}

// Brings script and hook entry in line with the stored language. Installing writes the script
// before the entry, and removing deletes the entry before the script, so a failure halfway does
// not leave settings naming a script that this function has not written or has already deleted.
Status<> sync_compact_language_hook(const stdfs::path& config_dir) {
  auto path = chat_settings_path(config_dir);
  auto script = compact_script_path(config_dir);
  TRY_ASSIGN(auto lang, read_reply_language(config_dir));
  std::error_code ec;
  if (lang) {
    stdfs::create_directories(config_dir / "hooks", ec);
    if (ec) return err("创建 hooks 目录失败: " + AppError::io_message(ec));
    // An unreadable or differing script is written again; an identical one is left alone.
    auto current = fs::read_file(script);
    if (!current.ok() || current.value() != compact_script_text()) {
      auto w = fs::write_file_atomic(script, compact_script_text(), {.backup = false});
      if (!w.ok()) return err("写入压缩 hook 脚本失败: " + w.error().message());
    }
    auto desired = desired_compact_entry(script);
    TRY_ASSIGN(auto doc, read_json_file(path));
    std::vector<Json> carrying;
    if (doc.is_object() && doc.contains("hooks") && doc["hooks"].is_object() && doc["hooks"].contains("PreCompact") &&
        doc["hooks"]["PreCompact"].is_array())
      for (const auto& e : doc["hooks"]["PreCompact"])
        if (carries_compact_hook(e)) carrying.push_back(e);
    // Exactly one entry of ours in the desired form means no write. Duplicates, an old path or our
    // command sharing an entry with others lead to a rewrite.
    if (carrying.size() == 1 && carrying[0] == desired) return ok_unit();
    TRY_ASSIGN(auto fresh, read_object(path));
    if (!fresh.contains("hooks")) fresh["hooks"] = Json::object();
    // Values of an unexpected type are refused, not replaced, since they may be the user's own
    // data.
    if (!fresh["hooks"].is_object()) return err("settings.json 的 hooks 不是对象，拒绝自动修改（请先手工检查该文件）");
    auto& hooks = fresh["hooks"];
    if (!hooks.contains("PreCompact")) hooks["PreCompact"] = Json::array();
    if (!hooks["PreCompact"].is_array())
      return err("settings.json 的 hooks.PreCompact 不是数组，拒绝自动修改（请先手工检查该文件）");
    // Stripping before appending leaves exactly one command of ours, however many there were.
    strip_compact_commands(hooks["PreCompact"]);
    hooks["PreCompact"].push_back(desired);
    return write_doc(path, fresh);
  }
  // With no settings file there is no entry to remove, so just the script goes and no file is
  // created.
  if (!stdfs::exists(path, ec)) {
    stdfs::remove(script, ec);
    return ok_unit();
  }
  TRY_ASSIGN(auto installed, compact_hook_installed(config_dir));
  if (!installed) {
    stdfs::remove(script, ec);
    return ok_unit();
  }
  TRY_ASSIGN(auto doc, read_object(path));
  if (doc.contains("hooks") && doc["hooks"].is_object() && doc["hooks"].contains("PreCompact") &&
      doc["hooks"]["PreCompact"].is_array()) {
    auto& pre = doc["hooks"]["PreCompact"];
    strip_compact_commands(pre);
    // The hooks object itself stays, even when this leaves it empty.
    if (pre.empty()) doc["hooks"].erase("PreCompact");
  }
  // A failed write returns here and keeps the script that the entry still names.
  TRY(write_doc(path, doc));
  stdfs::remove(script, ec);
  return ok_unit();
}

// Checks the value before touching the disk. A missing or blank value clears the language. Once
// the document is written, trouble with the record or the hook is only logged, because the choice
// itself is saved.
Result<ReplyLanguage> set_claude_reply_language(const stdfs::path& config_dir, const SettingAccess& settings,
                                                const std::optional<std::string>& value) {
  auto path = chat_settings_path(config_dir);
  std::optional<std::string> v;
  if (value && !text::trim(*value).empty()) v = std::string(text::trim(*value));
  if (v) {
    auto [chars, control] = scan_language(*v);
    if (control) return err("语言名称不能包含换行或控制字符");
    if (chars > kMaxLanguageChars) return err("语言名称过长（最多 " + std::to_string(kMaxLanguageChars) + " 个字符）");
  }
  std::error_code ec;
  // Clearing a language when no file exists writes nothing.
  if (v || stdfs::exists(path, ec)) {
    TRY_ASSIGN(auto doc, read_object(path));
    if (v) doc["language"] = *v;
    else doc.erase("language");
    TRY(write_doc(path, doc));
  }
  // Recorded after a clearing too, so that the default does not later put back a language the user
  // removed.
  if (settings.set) {
    auto r = settings.set();
    if (!r.ok()) log::warn(kSettingsFilesLog, "记录 Claude 回复语言默认值已了结失败: " + r.error().text());
  }
  auto sync = sync_compact_language_hook(config_dir);
  if (!sync.ok()) log::warn(kSettingsFilesLog, "同步 Claude 压缩摘要语言 hook 失败: " + sync.error().text());
  return get_claude_reply_language(config_dir);
}

// Fills in Simplified Chinese once, when the interface uses it and no language is set. The sync at
// the end runs on every path that gets there, settled or not, so the hook also follows edits made
// to the file by other means.
Status<> apply_claude_reply_language_default(const stdfs::path& config_dir, const SettingAccess& settings,
                                             const std::string& ui_language) {
  bool settled = false;
  auto stored = settings.get ? settings.get() : Result<bool>(false);
  if (!stored.ok()) {
    log::warn(kSettingsFilesLog, "读取 Claude 回复语言默认值记录失败，本次跳过补写: " + stored.error().text());
    // A failed read counts as settled for this run alone; nothing is recorded, so a later run can
    // try again.
    settled = true;
  } else {
    settled = *stored;
  }
  if (!settled) {
    // " zh-CN " becomes "zh-cn" and matches, while "zh-TW" does not. Other languages leave the
    // default unsettled, so a later switch to one of these can still apply it.
    const std::string lang = text::fold_ascii(text::trim(ui_language));
    static const char* kChinese[] = {"zh", "zh-cn", "zh-sg", "zh-hans", "zh-hans-cn"};
    bool chinese = std::any_of(std::begin(kChinese), std::end(kChinese), [&](const char* c) { return lang == c; });
    if (chinese) {
      bool applied = false;
      TRY_ASSIGN(auto current, read_reply_language(config_dir));
      if (!current) {
        auto path = chat_settings_path(config_dir);
        TRY_ASSIGN(auto doc, read_object(path));
        auto it = doc.find("language");
        // Checked again on the document about to be written, as the file may have changed since
        // the first read.
        bool now_set = it != doc.end() && !it->is_null() &&
                       !(it->is_string() && text::trim(it->get<std::string>()).empty());
        if (!now_set) {
          doc["language"] = "简体中文";
          TRY(write_doc(path, doc));
          applied = true;
        }
      }
      if (applied) log::info(kSettingsFilesLog, "已按界面语言把 Claude Code 回复语言默认设为「简体中文」");
      // Reached also when a language was already set. A failed read or write above returns first
      // and leaves the default unsettled.
      if (settings.set) {
        auto r = settings.set();
        if (!r.ok()) log::warn(kSettingsFilesLog, "记录 Claude 回复语言默认值已了结失败: " + r.error().text());
      }
    }
  }
  auto sync = sync_compact_language_hook(config_dir);
  if (!sync.ok()) log::warn(kSettingsFilesLog, "同步 Claude 压缩摘要语言 hook 失败: " + sync.error().text());
  return ok_unit();
}

SettingsDocument local_settings_document(const stdfs::path& config_dir) {
  auto path = chat_settings_path(config_dir);
  // The path is captured by copy, so both functions stay usable after this call returns.
  return {[path] { return read_json_file(path); }, [path](const Json& doc) { return write_doc(path, doc); }};
}

SettingsDocument remote_settings_document(std::shared_ptr<remote::RemoteShell> shell) {
  // Each function holds the shared pointer and so keeps the shell alive as long as the document is
  // in use.
  return {[shell] { return read_remote_claude_settings(*shell); },
          [shell](const Json& doc) { return write_remote_claude_settings(*shell, doc); }};
}

namespace {
// The host's file: a missing or blank one reads as {}, a failed parse names the
// host's copy, and a write keeps the former file as ".bak".
remote::AgentFile remote_settings_file() {
  return remote::AgentFile{.local = {}, .remote = statusline::kRemoteSettingsPath, .remote_is_expression = true,
                                .label = "settings.json", .final_newline = true, .remote_backup = true,
                                .parse_failure = "远程 settings.json 解析失败: "};
}
}  // namespace

Result<Json> read_remote_claude_settings(remote::RemoteShell& shell) {
  return remote::read_document(shell, remote_settings_file());
}

Status<> write_remote_claude_settings(remote::RemoteShell& shell, const Json& doc) {
  // Members stay in the order the document holds them, as on this machine.
  std::string body;
  // An exception while serialising becomes an error before anything is sent to the host.
  try {
    body = fs::pretty_json(doc) + "\n";
  } catch (const std::exception& e) {
    return err(std::string("序列化 JSON 失败: ") + e.what());
  }
  return remote::write_text(shell, remote_settings_file(), body);
}

Result<Json> get_claude_hooks(const SettingsDocument& source) {
  TRY_ASSIGN(auto doc, source.read());
  // A missing member reads as {}; a present one is returned as stored, whatever its type.
  if (!doc.is_object() || !doc.contains("hooks")) return Json::object();
  return doc["hooks"];
}

Status<> set_claude_hooks(const SettingsDocument& source, const Json& hooks) {
  TRY_ASSIGN(auto doc, source.read());
  if (!doc.is_object()) doc = Json::object();
  // Replaces the whole member without merging, so the caller must pass every hook it wants to
  // keep.
  doc["hooks"] = hooks;
  return source.write(doc);
}

namespace {
Result<stdfs::path> instruction_file(const stdfs::path& project, const std::optional<std::string>& filename) {
  // The default applies only when no name is given; an empty name is refused, as are ".." and
  // "docs/a.md".
  std::string name = filename.value_or("CLAUDE.md");
  // One plain component: the editor must not reach outside the project.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return err("非法的文件名: " + name);
  return project / name;
}
}  // namespace

Result<std::string> read_claude_md(const stdfs::path& project, const std::optional<std::string>& filename) {
  TRY_ASSIGN(auto path, instruction_file(project, filename));
  std::error_code ec;
  // A file that does not exist yet reads as empty text, not as an error.
  if (!stdfs::exists(path, ec)) return std::string();
  auto name = path.filename().string();
  auto text = fs::read_settings_file(path);
  if (!text.ok()) return err("读取 " + name + " 失败: " + text.error().message());
  // Refused instead of repaired: saving altered text back would overwrite the original bytes.
  if (!text::is_valid_utf8(text.value())) return err("读取 " + name + " 失败: stream did not contain valid UTF-8");
  return std::move(text).value();
}

Status<> write_claude_md(const stdfs::path& project, const std::string& content,
                         const std::optional<std::string>& filename) {
  TRY_ASSIGN(auto path, instruction_file(project, filename));
  auto name = path.filename().string();
  std::error_code ec;
  // A missing project, or a path that is not a folder, fails with the system's no-such-file text
  // before any write.
  if (!stdfs::is_directory(project, ec))
    return err("写入 " + name + " 失败: " + AppError::io_message(std::make_error_code(std::errc::no_such_file_or_directory)));
  auto w = fs::write_file_atomic(path, content);
  if (!w.ok()) return err("写入 " + name + " 失败: " + w.error().message());
  return ok_unit();
}

}  // namespace brinvel::claude_chat
