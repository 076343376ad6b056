/*
 * Writes the vendor context for the status-line script and finds the model state the script leaves
 * per session. Writing goes from the active local Claude profile and the stored settings to one
 * JSON object, which then replaces the context file atomically. Database values that cannot be
 * read become nulls or defaults, so only a missing configuration directory, serialization or the
 * file write can fail. Reading checks the workspace and session id before a path is built from
 * them.
 */
#include "statusline/context.h"
#include "agents/paths.h"

#include <array>
#include <chrono>

#include "agents/agent.h"
#include "api_profiles/claude_files.h"
#include "api_profiles/store.h"
#include "base/fs.h"
#include "base/text.h"
#include "database/settings.h"
#include "statusline/setting_decls.h"
#include "platform/workspace.h"

namespace brinvel::statusline {

namespace {

// A setting that cannot be read reads as its fallback: the status line is
// written anyway.
template <class S>
auto statusline_setting(const db::Database& db, const S& declared) {
  auto v = db::read_setting(db.conn, declared);
  return v.ok() ? *v : db::setting_value_of<typename S::value_type>(std::nullopt, declared.decl());
}

}  // namespace

// The sign-in type is tested before the provider: "openrouter" with "oauth" still gives
// "anthropic". The names in kSame are their own vendor ids; "qianwenai" is the one alias, for
// "dashscope".
std::optional<std::string> vendor_of_provider(const std::string& provider, const std::string& auth_type) {
  if (auth_type == "oauth" || provider == "official") return "anthropic";
  static const std::array<const char*, 9> kSame{"openrouter", "siliconflow", "dashscope", "deepseek", "zhipu",
                                                "moonshot",   "kimicode",    "minimax",   "xiaomi"};
  for (const char* v : kSame)
    if (provider == v) return provider;
  if (provider == "qianwenai") return "dashscope";
  return std::nullopt;
}

Json statusline_context_json(const db::Database& db, std::int64_t written_at) {
  // A failed lookup is treated like having no active profile: vendor, profileId and profileName
  // stay null and baseUrl stays empty.
  auto active = api_profiles::find_active_profile(db, "local", std::string(agents::kClaude.id));
  std::optional<db::ApiProfile> profile;
  if (active.ok()) profile = *active;
  Json j = Json::object();
  j["v"] = 1;
  j["vendor"] = nullptr;
  j["baseUrl"] = "";
  j["profileId"] = nullptr;
  j["profileName"] = nullptr;
  if (profile) {
    if (auto v = vendor_of_provider(profile->provider, profile->auth_type)) j["vendor"] = *v;
    // An oauth profile keeps the empty baseUrl, whatever address is stored with it.
    if (profile->auth_type != "oauth") j["baseUrl"] = profile->base_url;
    j["profileId"] = profile->id;
    j["profileName"] = profile->name;
  }
  j["quotaKey"] = nullptr;
  if (profile && profile->provider == "openrouter")
    if (auto key = statusline_setting(db, kOpenrouterQuotaKey)) {
      // A key of nothing but spaces leaves quotaKey null, so the script never gets a blank key.
      auto trimmed = std::string(text::trim(*key));
      if (!trimmed.empty()) j["quotaKey"] = trimmed;
    }
  j["quotaEnabled"] = statusline_setting(db, kStatuslineQuotaEnabled);
  Json display = Json::object();
  if (auto d = statusline_setting(db, kStatuslineDisplay)) {
    // Parsing without exceptions: broken display text is discarded and the script gets an empty
    // object.
    Json parsed = Json::parse(*d, nullptr, false);
    if (!parsed.is_discarded()) display = std::move(parsed);
  }
  j["display"] = display;
  j["writtenAt"] = written_at;
  return j;
}

Status<> write_statusline_context(const db::Database& db) {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto text = fs::json_file_text(statusline_context_json(db, now));
  if (!text.ok()) return err("序列化状态栏上下文失败: " + text.error().text());
  // The file may carry the OpenRouter management key: private to the user.
  auto w = fs::write_file_atomic(dir / ".statusline-context.json", *text,
                                 fs::AtomicWriteOptions{.backup = false, .new_file_mode = 0600});
  if (!w.ok()) return err("写入状态栏上下文失败: " + w.error().text());
  return ok_unit();
}

Result<std::optional<RuntimeModelState>> get_claude_runtime_model(const std::string& session_id,
                                                                  const std::optional<std::string>& workspace_id,
                                                                  std::int64_t now_ms) {
  using Out = std::optional<RuntimeModelState>;
  // Only local sessions have their state file here; a remote workspace gets none, not an error.
  if (platform::WorkspaceRef::parse(workspace_id).is_remote()) return Out{};
  if (session_id.empty() || session_id.size() > 64) return Out{};
  // The id becomes a file name, so dots and slashes must not pass: "../x" gives none before any
  // path is built.
  for (char c : session_id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return Out{};
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  auto text = fs::read_file(dir / ".model-state" / (session_id + ".json"));
  if (!text.ok()) return Out{};
  return read_runtime_model_state(*text, session_id, now_ms);
}

}  // namespace brinvel::statusline
