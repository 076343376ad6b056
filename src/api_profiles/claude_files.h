#pragma once
// What a profile writes into Claude Code's files on this machine: the key,
// endpoint and model variables of settings.json, the pre-approval of a custom
// key in .claude.json, and the official login set aside while a key profile is
// in use. The files and their editing are Claude Code's own
// (agents/claude_settings.h).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/claude_settings.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::api_profiles {

namespace stdfs = std::filesystem;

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
