#pragma once
// Start-up repair of the agents' own files: a damaged ~/.claude.json, account
// additions a previous run left half done, a leftover official-login backup,
// three Claude Code options, the session recorder hook, and the copy of the
// main configuration into a new instance. Everything here is best effort: a
// failure is logged and the start goes on. Every rewrite goes through the
// atomic writer, so a file keeps its permission mode and gets its ".bak".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "app/setting_decls.h"

namespace brinvel::app {

namespace stdfs = std::filesystem;

enum class HealOutcome { Parses = 0, Missing = 1, Repaired = 2, LeftAlone = 3 };

// Cuts text that follows the first complete JSON object of a file.
HealOutcome heal_json_trailing_garbage(const stdfs::path& path);
// The decision behind it, on the text alone: nullopt when the text parses, the
// first complete value when it is a non-empty object followed by garbage, else
// the reason the file is left alone.
Result<std::optional<Json>> trailing_garbage_repair(std::string_view text);

// Copies "settings.json" and "config.toml" from an agent's main directory into
// the instance's when the instance has none; returns the names copied.
std::vector<std::string> copy_cli_config_into_instance(const stdfs::path& main_dir, const stdfs::path& instance_dir);

// Brings Claude Code's MCP servers of ~/.claude.json (without the program's
// own entries) into the instance's .claude.json.
void sync_claude_mcp_servers_into_instance(const stdfs::path& home, const stdfs::path& instance_claude_dir);

// Where Claude Code and Codex keep the files the repairs touch.
struct AgentFilePaths {
  stdfs::path claude_dir;   // settings.json, .credentials.json, the recorder
  stdfs::path claude_json;  // .claude.json of the instance
  stdfs::path codex_auth;   // auth.json in the Codex home
};

// Puts back the credentials of an account addition that never finished.
void rollback_unfinished_account_additions(const AgentFilePaths& paths);

// The three Claude Code options the workbench relies on.
void ensure_onboarding_completed(const stdfs::path& claude_json);
void ensure_installation_checks_disabled(const stdfs::path& claude_dir);
void ensure_dangerous_mode_prompt_skipped(const stdfs::path& claude_dir);

// The person's answer to the first-run notice that lists the changes below:
// "allowed" or "declined"; absent until asked. Nothing of them is written
// into another program's files before the answer is "allowed".
inline constexpr const char* kAgentChangesAllowed = "allowed";
inline constexpr const char* kAgentChangesDeclined = "declined";

// One change the workbench makes in an agent's own files, as the notice names
// it: the agent, the file and what changes (a key the interface words).
struct AgentFileChange {
  std::string agent;
  stdfs::path file;
  std::string change;
};
// The changes apply_agent_file_changes makes, per agent and file.
std::vector<AgentFileChange> agent_file_changes(const stdfs::path& claude_dir, const stdfs::path& claude_json);
// Makes them: the three options and the session recorder hook.
void apply_agent_file_changes(const stdfs::path& claude_dir, const stdfs::path& claude_json);

inline constexpr const char* kRecorderScript = ".brinvel-claude-session-recorder.js";
inline constexpr const char* kRecorderLog = ".brinvel-claude-sessions.jsonl";
std::string session_recorder_script();
// Trims the record file, rewrites the recorder and registers it once as a
// SessionStart hook in settings.json.
void install_session_recorder_hook(const stdfs::path& claude_dir);

// The services the official-login backup migration needs from the profile store.
struct NewOAuthProfile {
  std::string id, name, provider, tool_id, key_auth_type, auth_type, oauth_payload, workspace_id;
  bool use_proxy = false;
};
struct OAuthMigrationServices {
  // Authentication types of the local "claude-code" profiles.
  std::function<Result<std::vector<std::string>>()> local_claude_auth_types;
  // The access token of a credentials text, when it holds one.
  std::function<std::optional<std::string>(const std::string&)> access_token;
  std::function<std::optional<std::string>()> account_email;
  std::function<Result<std::string>(const std::string&)> encrypt;
  std::function<bool()> proxy_for_new_profile;
  std::function<Status<>(const NewOAuthProfile&)> insert;
};
// Turns .credentials.json.official-backup into an OAuth profile when no OAuth
// profile of Claude Code exists yet; true when a profile was created.
bool migrate_official_backup(const stdfs::path& claude_dir, const OAuthMigrationServices& services);

// What the allowed changes wrote into the agents' own files, kept so that the
// person can take them back: each file's state before the program's first
// write (its ".bak" holds that text, not a step in between), and per value
// what it was and what the program made it. The record is a JSON value the
// caller keeps in the setting kAgentChangesUndoSetting.

// Makes the allowed changes (apply_agent_file_changes) and answers `record`
// with what they wrote added to it. The earliest state of a value is kept
// when it is written again. A file that existed gets a ".bak" of its text
// before this write; a file that did not exist gets none.
Json apply_agent_file_changes_recorded(const stdfs::path& claude_dir, const stdfs::path& claude_json, Json record);
// Runs `write`, another of the program's writes into the agents' files
// (Claude Code's reply-language default and its compaction hook), and
// answers `record` with what it changed in `files` added, as above: an undo
// takes it back with the rest.
Json record_agent_file_writes(const std::vector<stdfs::path>& files, Json record, const std::function<void()>& write);
// Reads and keeps the record in the settings (kAgentChangesUndoSetting).
// The record as kAgentChangesUndoSetting reads (an empty one when unreadable).
Json agent_changes_record(const Result<std::optional<std::string>>& stored);

// True when the record holds something to take back.
bool agent_changes_undoable(const Json& record);

struct AgentChangesUndo {
  std::vector<std::string> restored;  // files whose values went back
  std::vector<std::string> removed;   // files the program had created, removed
  std::vector<std::string> kept;      // "file: key" changed since by someone else, left as it is
  std::vector<FailureText> failed;  // "file: reason"
};

// Puts back every recorded value that still holds what the program wrote,
// the latest write first (a later write may have added inside a value an
// earlier one made); a file the program created goes when nothing else is
// left in it.
AgentChangesUndo undo_agent_file_changes(const Json& record);

Json to_json(const AgentChangesUndo& u);


}  // namespace brinvel::app
