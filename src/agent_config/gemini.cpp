/*
 * Carries a profile's model and key mode into Gemini's settings.json and works out how Gemini is
 * signed in. Profile changes edit the parsed object, so unrelated settings survive, while the raw
 * writer replaces the whole text. Update and switch store the change in the database first and go
 * on to the file only for a local workspace. The active "local" profile also supplies the
 * environment map that hands over the key.
 */
#include "agent_config/gemini.h"

#include "remote/workspace_file.h"
#include "agents/paths.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/workspace.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "brinvel_lib::commands::gemini_config";
constexpr const char* kSettings = "settings.json";

bool env_nonempty(const char* name) {
  auto v = env::get(name);
  return v && !v->empty();
}

// Rewrites settings.json through `change`; a missing file stays missing when asked.
Status<> edit_settings(const std::function<void(Json&)>& change, bool create_when_missing) {
  TRY_ASSIGN(auto path, agents::gemini_settings_path());
  auto r = remote::rewrite_file(path, kSettings, remote::Privacy::Plain,
                        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
                          // An empty optional means nothing is written, so clearing the model does
                          // not create a file just to hold an empty object.
                          if (!current && !create_when_missing) return std::optional<std::string>{};
                          // A failure returns before `change` runs and before there is new text,
                          // so content that cannot be taken as an object is not overwritten.
                          TRY_ASSIGN(auto obj, remote::object_for_rewrite(current, kSettings));
                          change(obj);
                          return std::optional<std::string>{remote::sorted_json_text(obj)};
                        });
  if (!r.ok()) return r.error();
  return ok_unit();
}

}  // namespace

Json gemini_settings_with(Json settings, const GeminiApiConfig& config) {
  if (!settings.is_object()) settings = Json::object();
  // The whole `model` value is replaced, not merged: {"model":{"name":"a","x":1}} with model "b"
  // becomes {"model":{"name":"b"}}.
  if (!config.model.empty()) settings["model"] = Json{{"name", config.model}};
  else settings.erase("model");
  // An empty key leaves `security` untouched, so a sign-in type chosen earlier stays selected. The
  // key only decides this branch; its text is not stored.
  if (!config.api_key.empty()) {
    if (!settings.contains("security")) settings["security"] = Json::object();
    auto& security = settings["security"];
    // A `security` or `auth` that holds something other than an object is kept as found, because a
    // string or number cannot be indexed by member name.
    if (security.is_object()) {
      if (!security.contains("auth")) security["auth"] = Json::object();
      auto& auth = security["auth"];
      if (auth.is_object()) auth["selectedType"] = "gemini-api-key";
    }
  }
  return settings;
}

std::string gemini_model_of(const Json& settings) {
  if (!settings.is_object() || !settings.contains("model")) return "";
  const auto& m = settings["model"];
  if (m.is_object() && m.contains("name") && m["name"].is_string()) return m["name"].get<std::string>();
  if (m.is_string()) return m.get<std::string>();
  return "";
}

// The directory is ensured first because this path also creates a missing settings.json.
Status<> apply_profile_to_gemini(const GeminiApiConfig& config) {
  TRY(agents::ensure_gemini_dir());
  return edit_settings([&](Json& obj) { obj = gemini_settings_with(std::move(obj), config); }, true);
}

Result<std::string> read_gemini_settings() {
  TRY_ASSIGN(auto path, agents::gemini_settings_path());
  TRY_ASSIGN(auto text, remote::read_text_if_exists(path));
  // A missing file and an empty one both come back as "".
  return text.value_or(std::string());
}

Status<> write_gemini_settings(const std::string& content) {
  TRY_ASSIGN(auto dir, agents::ensure_gemini_dir());
  // Blank text skips the parser, which would refuse it. Otherwise only the syntax is checked, not
  // whether the top level is an object.
  if (!text::trim(content).empty())
    if (auto parsed = parse_json(content); !parsed.ok())
      return AppError::invalid_input("settings.json 的内容" + parsed.error().message() + "，未写入");
  return remote::replace_file(dir / kSettings, kSettings, remote::Privacy::Plain, content);
}

Result<GeminiApiConfig> get_gemini_api_config() {
  GeminiApiConfig c;
  // The key comes from this process's environment, as the file holds only the model; an unset
  // variable and an empty one both give "".
  c.api_key = env::get("GEMINI_API_KEY").value_or("");
  TRY_ASSIGN(auto path, agents::gemini_settings_path());
  TRY_ASSIGN(auto text, remote::read_text_if_exists(path));
  if (text && !text::trim(*text).empty()) {
    auto parsed = parse_json(*text);
    if (!parsed.ok()) return err("解析 settings.json 失败: " + parsed.error().text());
    c.model = gemini_model_of(*parsed);
  }
  return c;
}

Result<GeminiAuthStatus> get_gemini_auth_status(const db::Database& db, const remote::RemoteShells* hosts,
                                                const std::optional<std::string>& workspace_id) {
  GeminiAuthStatus s;
  const std::string ws = remote::workspace_or_local(workspace_id);
  if (auto host = remote::remote_host_of(ws)) {
    auto shell = hosts ? hosts->find(*host) : nullptr;
    for (const char* name : agents::kGeminiOAuthFiles) {
      if (!shell) break;  // not connected: every probe counts as absent
      auto found = shell->file_exists(agents::remote_path(agents::kGemini, name));
      // A failed probe counts as absent rather than failing the whole status, and the first file
      // found settles the question.
      if (found.ok() && *found) {
        s.has_oauth = true;
        break;
      }
    }
  } else {
    TRY_ASSIGN(auto dir, agents::gemini_home_dir());
    std::error_code ec;
    for (const char* name : agents::kGeminiOAuthFiles)
      if (stdfs::exists(dir / name, ec)) {
        s.has_oauth = true;
        break;
      }
    // The application default credentials are a fallback, looked up only when Gemini's own
    // directory holds none of the OAuth files. `ec` keeps a file system error from throwing.
    if (!s.has_oauth)
      if (auto adc = agents::gemini_application_default_credentials_path(); adc.ok() && stdfs::exists(*adc, ec))
        s.has_oauth = true;
    // Asked only in the local branch: this process's environment says nothing about a remote host,
    // so the flag stays false there.
    s.has_env_api_key = env_nonempty("GEMINI_API_KEY");
  }
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, ws, std::string(kGeminiFamily.tool_id)));
  if (active) {
    s.has_profile_api_key = !active->api_key.empty();
    s.active_profile_name = active->name;
  }
  s.has_api_key = s.has_env_api_key || s.has_profile_api_key;
  // The order is the precedence. With a profile key and OAuth files both present, mode is
  // "api_key" while has_oauth still reports true.
  s.mode = s.has_profile_api_key ? "api_key" : s.has_env_api_key ? "env_api_key" : s.has_oauth ? "oauth" : "none";
  return s;
}

// An active profile with a blank key gives the same empty result as no active profile.
Result<std::optional<std::string>> get_gemini_active_api_key(const db::Database& db) {
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", std::string(kGeminiFamily.tool_id)));
  if (!active || active->api_key.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{active->api_key};
}

// Blank fields are left out instead of being set to "": a profile with key "k" and no base URL
// yields only GEMINI_API_KEY=k.
Result<std::map<std::string, std::string>> get_gemini_active_env(const db::Database& db) {
  std::map<std::string, std::string> env;
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", std::string(kGeminiFamily.tool_id)));
  if (!active) return env;
  if (!active->api_key.empty()) env["GEMINI_API_KEY"] = active->api_key;
  if (!active->base_url.empty()) env["GOOGLE_GEMINI_BASE_URL"] = active->base_url;
  return env;
}

Status<> update_gemini_api_profile(const db::Database& db, const std::string& id, const ProfileFields& fields) {
  TRY_ASSIGN(auto p, update_family_profile(db, kGeminiFamily, id, fields));
  // The file mirrors the active local profile, so editing an inactive or remote one ends with the
  // database.
  if (p.is_active && platform::WorkspaceRef::parse(p.workspace_id).is_local())
    return apply_profile_to_gemini({p.api_key, p.model});
  return ok_unit();
}

Status<> switch_gemini_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                   const std::optional<std::string>& workspace_id) {
  const std::string ws = remote::workspace_or_local(workspace_id);
  // The choice is stored first; an error here ends the call before settings.json is touched.
  TRY(api_profiles::set_active_api_profile(db, ws, std::string(kGeminiFamily.tool_id), id));
  if (platform::WorkspaceRef::parse(ws).is_remote()) {
    log::info(kLogTarget, "[remote] switch_gemini_api_profile in " + ws + " → 仅更新 DB");
    return ok_unit();
  }
  // Without an id just the model is removed. The selected sign-in type stays, and a missing file
  // is not created.
  if (!id) return edit_settings([](Json& obj) { obj.erase("model"); }, false);
  TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(db, *id));
  if (!p) return ok_unit();
  return apply_profile_to_gemini({p->api_key, p->model});
}

}  // namespace brinvel::agent_config
