#pragma once
// Claude Code's files on this machine and what a profile writes into them:
// the key, endpoint and model variables of settings.json, the pre-approval of
// a custom key in .claude.json, and the official login set aside while a key
// profile is in use. Agents' files are replaced atomically with a backup; a
// file that does not parse as a JSON object is refused, never overwritten.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

namespace stdfs = std::filesystem;

Result<stdfs::path> claude_settings_json_path();

// A JSON object file: missing or blank reads as {}; anything that is not a
// JSON object is refused with `refusal` followed by the reason.
Result<Json> read_json_object_file(const stdfs::path& path, const std::string& refusal);
// The object a JSON file's text holds, by the rules of read_json_object_file
// (nullopt: the file does not exist).
Result<Json> json_object_of(const std::optional<std::string>& text, const std::string& refusal);
// Pretty JSON through the atomic writer; the file and its backup are 0600
// because these files carry keys.
Status<> write_private_json(const stdfs::path& path, const Json& value);
// Read-modify-write of such a file through the guarded update, so a change
// another writer makes meanwhile is kept: `edit` changes the document read
// by json_object_of; when it leaves the document as it was, nothing is
// written. Answers whether the file was written.
using JsonEdit = std::function<Status<>(Json& doc)>;
Result<bool> update_private_json(const stdfs::path& path, const std::string& refusal, const JsonEdit& edit);

void clear_model_default_env(Json& env);
// What going back to the official login removes from settings.json: the key,
// endpoint and model variables this program writes, and "apiKey"/"apiKeyHelper".
void clear_profile_settings(Json& settings);
void sync_auto_compact_window(Json& env, bool one_million);

// The Anthropic-chat proxy as profile activation sees it; its owner hands it
// over at start-up. Without one, every profile keeps its direct endpoint.
struct AnthropicChatProxyPort {
  std::function<bool(const std::string& base_url, const std::string& provider)> needed;
  // Starts the proxy for that upstream; answers the base URL Claude Code gets.
  std::function<Result<std::string>(const std::string& base_url, const std::string& model, const std::string& key)>
      ensure;
  std::function<void()> stop;
};
void set_anthropic_chat_proxy_port(std::shared_ptr<AnthropicChatProxyPort> port);

// Writes the profile (none: the official login) into Claude Code's local files.
Status<> apply_profile_to_claude(const std::optional<ApiProfile>& profile);
// Never fails: problems are logged.
void preapprove_claude_api_key(const ApiProfile& profile);
// Mirrors Claude Code's proxy variables into settings.json.
Status<> sync_claude_settings_proxy(const db::Database& db);

}  // namespace brinvel::api_profiles
