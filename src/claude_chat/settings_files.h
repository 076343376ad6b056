#pragma once
// What the workbench keeps in step inside Claude Code's settings.json besides
// the guard: the reply language with its compaction hook, the hooks section
// as the editor sees it, and a project's instruction file.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "claude_chat/setting_decls.h"

namespace brinvel::remote {
class RemoteShell;
}

namespace brinvel::claude_chat {

namespace stdfs = std::filesystem;

inline constexpr const char* kCompactScriptName = "brinvel-compact-language.cjs";

struct ReplyLanguage {
  std::optional<std::string> value;
  std::string settings_path;
  bool compact_hook_installed = false;
  static constexpr auto fields = std::make_tuple(field("value", &ReplyLanguage::value),
                                                 field("settingsPath", &ReplyLanguage::settings_path),
                                                 field("compactHookInstalled", &ReplyLanguage::compact_hook_installed));
};

const std::string& compact_script_text();

// The settings table as these commands use it.
// The reply language's default was settled on this machine (kDefaultSettledKey).
struct SettingAccess {
  std::function<Result<bool>()> get;
  std::function<Status<>()> set;
};

Result<std::optional<std::string>> read_reply_language(const stdfs::path& config_dir);
bool is_compact_hook_command(const Json& command);
Result<bool> compact_hook_installed(const stdfs::path& config_dir);
Result<ReplyLanguage> get_claude_reply_language(const stdfs::path& config_dir);
Result<ReplyLanguage> set_claude_reply_language(const stdfs::path& config_dir, const SettingAccess& settings,
                                                const std::optional<std::string>& value);
Status<> apply_claude_reply_language_default(const stdfs::path& config_dir, const SettingAccess& settings,
                                             const std::string& ui_language);
Status<> sync_compact_language_hook(const stdfs::path& config_dir);

// Claude Code's user settings.json of one workspace, as the hooks editor
// reads and replaces it: this machine's file, or the one in Claude Code's
// remote home on an SSH host.
struct SettingsDocument {
  std::function<Result<Json>()> read;
  std::function<Status<>(const Json&)> write;
};
SettingsDocument local_settings_document(const stdfs::path& config_dir);
SettingsDocument remote_settings_document(std::shared_ptr<remote::RemoteShell> shell);

// A missing or blank remote file reads as an empty object.
Result<Json> read_remote_claude_settings(remote::RemoteShell& shell);
// Replaces the remote file through a private temporary beside it (removed
// again when the replacement fails; an existing file keeps its mode), keeping
// a ".bak" copy of the previous one, so a broken connection never leaves half
// a file.
Status<> write_remote_claude_settings(remote::RemoteShell& shell, const Json& doc);

// The hooks editor.
Result<Json> get_claude_hooks(const SettingsDocument& doc);
Status<> set_claude_hooks(const SettingsDocument& doc, const Json& hooks);

// A project's instruction file; the name is one plain path component.
Result<std::string> read_claude_md(const stdfs::path& project, const std::optional<std::string>& filename);
Status<> write_claude_md(const stdfs::path& project, const std::string& content,
                         const std::optional<std::string>& filename);

}  // namespace brinvel::claude_chat
