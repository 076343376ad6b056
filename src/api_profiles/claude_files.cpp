/*
 * Makes Claude Code's local files match one chosen profile, or the official login when none is
 * given. The main path proves that settings.json parses, moves the OAuth credentials aside or
 * back, settles the endpoint, rewrites settings.json and then records the key's approval in
 * .claude.json. The endpoint may be replaced by a local one from the registered chat proxy port,
 * which is the state shared between threads here and sits behind a mutex. Mirroring the network
 * proxy variables is a separate path, steered by a stored flag that tells whether this program
 * wrote them.
 */
#include "api_profiles/claude_files.h"
#include "agents/paths.h"

#include <sys/stat.h>

#include <mutex>

#include <algorithm>
#include <system_error>

#include "agents/agent.h"
#include "api_profiles/network_proxy.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/settings.h"
#include "api_profiles/setting_decls.h"

namespace brinvel::api_profiles {
namespace {

constexpr const char* kClaudeFilesLog = "brinvel_lib::services::api_profiles";
constexpr const char* kOfficialHost = "api.anthropic.com";
constexpr const char* kProxyVarNames[] = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                                          "https_proxy", "all_proxy",   "NO_PROXY",  "no_proxy"};

// Looks at the link itself, so a dangling symlink still counts as present and gets moved. A path
// that cannot be examined counts as absent.
bool claude_file_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// The six UUID characters keep two archives made within the same second apart; a plain timestamp
// would let the second rename replace the first file.
std::string archive_suffix() {
  return time_text::local_now("%Y%m%d-%H%M%S") + "-" + uuid::new_v4().substr(0, 6);
}

// Moves a login file aside or back; it holds a login, so it ends 0600
// whatever mode it had (a link is left to what it points at).
Status<> move(const stdfs::path& from, const stdfs::path& to, const std::string& failure) {
  std::error_code ec;
  // On POSIX a rename silently replaces an existing target, so callers clear the destination first
  // or use a stamped name.
  stdfs::rename(from, to, ec);
  if (ec) return err(failure + AppError::io_message(ec));
  if (stdfs::is_regular_file(stdfs::symlink_status(to, ec))) ::chmod(to.c_str(), 0600);
  return ok_unit();
}

// "host/v1//" becomes "host/v1". A text of slashes alone becomes empty, which later reads as
// having no custom endpoint.
std::string trim_url_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Surrounding blanks and ASCII case are ignored, so " Claude-x" qualifies. "vendor/claude-x" does
// not, because a slash marks a routed name.
bool is_claude_model_name(const std::string& model) {
  std::string m = text::fold_ascii(text::trim(model));
  return m.find('/') == std::string::npos && m.rfind("claude-", 0) == 0;
}

// An "env" of the wrong type is replaced by an empty object. The returned reference points into
// settings, so it must not outlive that document.
Json& ensure_env(Json& settings) {
  if (!settings.contains("env") || !settings["env"].is_object()) settings["env"] = Json::object();
  return settings["env"];
}

}  // namespace

namespace {
std::mutex chat_proxy_mu;
std::shared_ptr<AnthropicChatProxyPort> chat_proxy_port;
// Hands out a copy of the shared pointer, so a caller can run the port's functions without the
// lock and the port stays alive even if it is replaced meanwhile.
std::shared_ptr<AnthropicChatProxyPort> anthropic_chat_proxy_port() {
  std::lock_guard lock(chat_proxy_mu);
  return chat_proxy_port;
}
}  // namespace

// A null port unregisters the proxy. If nobody else holds the old port, it is destroyed while the
// mutex is held, so its destructor must not call back into these functions.
void set_anthropic_chat_proxy_port(std::shared_ptr<AnthropicChatProxyPort> port) {
  std::lock_guard lock(chat_proxy_mu);
  chat_proxy_port = std::move(port);
}


// Must name the same four variables that apply_profile_to_claude fills for a third-party endpoint,
// or values of an earlier profile would linger. ANTHROPIC_MODEL is left to the callers.
void clear_model_default_env(Json& env) {
  for (const char* k : {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                        "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
    env.erase(k);
}

// Other "env" entries and the top-level "model" survive. An "env" that is not an object is left as
// it is.
void clear_profile_settings(Json& settings) {
  if (settings.contains("env") && settings["env"].is_object()) {
    Json& env = settings["env"];
    for (const char* k : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL"})
      env.erase(k);
    clear_model_default_env(env);
    sync_auto_compact_window(env, false);
  }
  settings.erase("apiKey");
  settings.erase("apiKeyHelper");
}

// With one_million set, whatever window is there gets overwritten. Otherwise "1000000" is removed
// as text or number, while "500000" stays.
void sync_auto_compact_window(Json& env, bool one_million) {
  constexpr const char* key = "CLAUDE_CODE_AUTO_COMPACT_WINDOW";
  if (one_million) {
    env[key] = "1000000";
    return;
  }
  // Only the value this program writes goes; a window the user chose stays.
  if (env.contains(key) && (env[key] == "1000000" || env[key] == 1000000)) env.erase(key);
}

Status<> apply_profile_to_claude(const std::optional<ApiProfile>& profile) {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  const auto creds = dir / ".credentials.json";
  const auto official = dir / ".credentials.json.official-backup";
  const auto settings_path = dir / "settings.json";
  // Checked before anything changes: a file that does not parse is refused with nothing moved.
  TRY(agents::read_json_object_file(settings_path, "settings.json 无法解析，拒绝覆盖: "));
  if (profile) {
    // Finding both files means a login was made after an earlier one was set aside. The older one
    // is archived first so that the rename below cannot overwrite it. With no live credentials the
    // existing backup stays put, so going from one key profile to another keeps the official
    // login.
    if (claude_file_present(creds)) {
      if (claude_file_present(official)) {
        TRY(move(official, dir / (".credentials.json.official-backup." + archive_suffix()),
                 "归档已存在的 .official-backup 失败: "));
      }
      TRY(move(creds, official, "备份 OAuth 凭证失败: "));
    }
  } else if (claude_file_present(official)) {
    // The live credentials are moved away before the backup takes their name. Their ".bak." prefix
    // is the one backup_claude_credentials prunes, so this archive counts among the three it
    // keeps. With no backup at all, the live credentials stay in use.
    if (claude_file_present(creds)) {
      TRY(move(creds, dir / (".credentials.json.bak." + archive_suffix()), "归档已存在的 .credentials.json 失败: "));
    }
    TRY(move(official, creds, "恢复 OAuth 凭证失败: "));
  }

  // Works on a copy because only the base URL written to settings.json may become the proxy's
  // local address; the caller's profile keeps its real endpoint.
  std::optional<ApiProfile> routed = profile;
  if (routed) {
    auto& p = *routed;
    std::string base = trim_url_slashes(std::string(text::trim(p.base_url)));
    auto chat_proxy = anthropic_chat_proxy_port();
    if (chat_proxy && chat_proxy->needed(base, p.provider)) {
      // Claude Code keeps presenting the profile's key; the proxy admits only that key.
      if (auto local = chat_proxy->ensure(base, std::string(text::trim(p.model)), p.api_key); local.ok())
        base = *local;
      else
        log::warn(kClaudeFilesLog, "[anthropic-chat-proxy] 启动失败，保持直连: " + local.error().text());
    } else if (chat_proxy) {
      // This profile speaks to its endpoint directly, so a proxy left running for an earlier
      // profile is shut down.
      chat_proxy->stop();
    } else if (text::fold_ascii(p.provider) == "openai_compat" && !base.empty()) {
      log::warn(kClaudeFilesLog, "[anthropic-chat-proxy] 启动失败，保持直连: 协议转换代理不可用");
    }
    p.base_url = base;
  }
  TRY(agents::update_private_json(settings_path, "settings.json 无法解析，拒绝覆盖: ", [&](Json& settings) -> Status<> {
    settings["hasCompletedOnboarding"] = true;
    Json& env = ensure_env(settings);
    if (!profile) {
      clear_profile_settings(settings);
    } else {
      const auto& p = *routed;
      std::string presentation = effective_key_auth_type(p);
      const std::string& base = p.base_url;
      std::string model(text::trim(p.model));
      // An empty base URL counts as official because no override is written then. The host is
      // matched as a substring, so scheme and path do not matter. The base tested is the routed
      // one, so a proxied endpoint shows its local address here.
      bool is_official = p.provider == "official" || p.provider == "anthropic" || base.empty() ||
                         base.find(kOfficialHost) != std::string::npos;
      // Exactly one of the two key variables remains. Erasing the other keeps a previous profile's
      // key from staying beside the new one.
      if (presentation == "auth_token") {
        env.erase("ANTHROPIC_API_KEY");
        env["ANTHROPIC_AUTH_TOKEN"] = p.api_key;
      } else {
        env.erase("ANTHROPIC_AUTH_TOKEN");
        env["ANTHROPIC_API_KEY"] = p.api_key;
      }
      if (!base.empty())
        env["ANTHROPIC_BASE_URL"] = base;
      else
        env.erase("ANTHROPIC_BASE_URL");
      if (!model.empty())
        env["ANTHROPIC_MODEL"] = model;
      else
        env.erase("ANTHROPIC_MODEL");
      // A third-party endpoint may not know Claude's default model names, so each tier and the
      // subagents are pointed at the profile's one model. A model "foo[1M]" folds to "foo[1m]" and
      // so also gets the 1000000 window.
      if (!model.empty() && !is_official) {
        for (const char* k : {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                              "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"})
          env[k] = model;
        sync_auto_compact_window(env, text::fold_ascii(model).find("[1m]") != std::string::npos);
      } else {
        // A third-party profile without a model leaves the tier variables alone; only an official
        // one clears them.
        if (is_official) clear_model_default_env(env);
        sync_auto_compact_window(env, false);
      }
      // A top-level Claude model cannot be served by an endpoint whose profile names another
      // vendor's model. With profile model "foo-chat", a top-level "claude-x" is dropped, while
      // "foo-mini" or "vendor/claude-x" stays.
      if (!is_official && !model.empty() && !is_claude_model_name(model) && settings.contains("model") &&
          settings["model"].is_string() && is_claude_model_name(settings["model"].get<std::string>())) {
        std::string old = settings["model"].get<std::string>();
        settings.erase("model");
        log::info(kClaudeFilesLog, "[claude-settings] 顶层 model「" + old + "」发不到当前端点（档案模型 " + model +
                                       "），已移除，改由 env 决定");
      }
    }
    return ok_unit();
  }));
  if (profile) preapprove_claude_api_key(*profile);
  return ok_unit();
}

void preapprove_claude_api_key(const ApiProfile& p) {
  // Approval concerns keys presented through ANTHROPIC_API_KEY, so a key that ends up being sent
  // as an auth token is skipped.
  if (p.auth_type != "api_key" || effective_key_auth_type(p) != "api_key" || p.api_key.empty()) return;
  auto run = [&]() -> Status<> {
    TRY_ASSIGN(auto path, agents::claude_json_path());
    // A switch that changes nothing here (the key was approved before) writes nothing.
    TRY(agents::update_private_json(path, "解析 .claude.json 失败（拒绝覆盖以保护用户配置）: ", [&](Json& doc) -> Status<> {
      // Claude Code remembers an approved key by its last 20 characters.
      std::string tail = p.api_key.size() > 20 ? p.api_key.substr(p.api_key.size() - 20) : p.api_key;
      // The container and each list are repaired separately, so a valid "approved" list survives a
      // missing or malformed "rejected" one.
      if (!doc.contains("customApiKeyResponses") || !doc["customApiKeyResponses"].is_object())
        doc["customApiKeyResponses"] = Json{{"approved", Json::array()}, {"rejected", Json::array()}};
      Json& responses = doc["customApiKeyResponses"];
      for (const char* list : {"approved", "rejected"})
        if (!responses.contains(list) || !responses[list].is_array()) responses[list] = Json::array();
      Json& approved = responses["approved"];
      if (std::find(approved.begin(), approved.end(), Json(tail)) == approved.end()) approved.push_back(tail);
      // Rebuilds the list without this key's tail, dropping repeats too, so that a key once
      // declined is not listed as both approved and rejected. Other rejections keep their order.
      Json kept = Json::array();
      for (const auto& r : responses["rejected"])
        if (r != Json(tail)) kept.push_back(r);
      responses["rejected"] = std::move(kept);
      return ok_unit();
    }));
    return ok_unit();
  };
  if (auto s = run(); !s.ok()) {
    log::warn(kClaudeFilesLog, "[local] 预批准自定义 API Key 失败（claude 可能仍会弹批准提示）: " + s.error().text());
    return;
  }
  log::info(kClaudeFilesLog, "[local] 已批准自定义 API Key（customApiKeyResponses.approved += key 末20位）");
}

Status<> sync_claude_settings_proxy(const db::Database& db) {
  EnvMap proxy = build_agent_cli_env(db, std::string(agents::kClaude.id));
  auto managed_value = db::read_setting(db.conn, kSettingsProxyManaged);
  bool managed = managed_value.ok() && *managed_value;
  // With no proxy configured and none written before, the file is left alone, so proxy variables
  // the user put there survive. After this program has written some, an empty proxy still goes on,
  // in order to remove them. A flag that cannot be read counts as not managed.
  if (!managed && proxy.empty()) return ok_unit();
  TRY_ASSIGN(auto path, agents::claude_settings_json_path());
  TRY(agents::update_private_json(path, "settings.json 无法解析，拒绝覆盖: ", [&](Json& settings) -> Status<> {
    Json& env = ensure_env(settings);
    // Both spellings of each name go before the current set is copied in; otherwise a variable
    // dropped from the configuration would stay in the file.
    for (const char* k : kProxyVarNames) env.erase(k);
    for (const auto& [k, v] : proxy) env[k] = v;
    return ok_unit();
  }));
  (void)db::write_setting(db, kSettingsProxyManaged, !proxy.empty());
  return ok_unit();
}

}  // namespace brinvel::api_profiles
