/*
 * Carries the active OpenCode profile of the local workspace into auth.json, opencode.json and the
 * session environment. A switch records the choice in the database, withdraws the login the former
 * profile wrote, then writes the new login or gateway entry and prunes the managed entries left
 * over; for a remote workspace it stops after the database. Edits go through remote::rewrite_file,
 * whose callback receives the current text and answers with the new text, or with nothing to leave
 * the file as it is. A "_claude_reuse" profile gets its login when the session environment is
 * asked for, not at the switch.
 */
#include "agent_config/opencode.h"

#include <cctype>

#include "remote/workspace_file.h"
#include "agents/paths.h"
#include "api_profiles/claude_files.h"
#include "api_profiles/claude_login.h"
#include "api_profiles/network_proxy.h"
#include "base/casefold.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "database/api_profiles.h"
#include "platform/workspace.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kOpencodeLogTarget = "brinvel_lib::commands::opencode_config";
constexpr const char* kAuth = "auth.json";
constexpr const char* kConfig = "opencode.json";
constexpr const char* kManagedPrefix = "brinvel-";

std::string trim_copy(const std::string& s) { return std::string(text::trim(s)); }

// Removes every trailing slash, so a text made of slashes alone comes back empty.
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string lower(std::string_view s) { return text::fold_ascii(s); }

// An existing directory is no error for create_directories. The caller's text goes in front of the
// system's message, so each operation reports failure in its own words.
Result<stdfs::path> ensure_data_dir(const char* failure) {
  TRY_ASSIGN(auto dir, agents::opencode_data_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err(std::string(failure) + AppError::io_message(ec));
  return dir;
}

// The data directory is made in either case; create_when_missing governs just the file. With it
// false, a missing auth.json stays missing, which suits edits that can merely remove something.
Status<> edit_auth(const std::function<void(Json&)>& change, bool create_when_missing) {
  TRY_ASSIGN(auto dir, ensure_data_dir("创建 opencode 目录失败: "));
  auto r = remote::rewrite_file(dir / kAuth, kAuth, remote::Privacy::Secret,
                        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
                          if (!current && !create_when_missing) return std::optional<std::string>{};
                          TRY_ASSIGN(auto obj, remote::object_for_rewrite(current, kAuth));
                          change(obj);
                          return std::optional<std::string>{remote::sorted_json_text(obj)};
                        });
  if (!r.ok()) return r.error();
  return ok_unit();
}

// opencode.json rewritten through `change`, which answers whether it changed anything.
Status<> edit_config(const std::function<bool(Json&)>& change, bool create_when_missing) {
  // The existence test comes before create_directories, so a prune on a machine without
  // opencode.json creates nothing. The callback tests again because the file may have gone by the
  // time it is read.
  TRY_ASSIGN(auto path, agents::opencode_config_path());
  std::error_code ec;
  if (!create_when_missing && !stdfs::exists(path, ec)) return ok_unit();
  stdfs::create_directories(path.parent_path(), ec);
  auto r = remote::rewrite_file(path, kConfig, remote::Privacy::Plain,
                        [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
                          if (!current && !create_when_missing) return std::optional<std::string>{};
                          TRY_ASSIGN(auto obj, remote::object_for_rewrite(current, kConfig));
                          // A `change` that answers false yields no new text, so a prune with
                          // nothing to remove does not reformat the user's file.
                          if (!change(obj)) return std::optional<std::string>{};
                          return std::optional<std::string>{fs::pretty_json(obj)};
                        });
  if (!r.ok()) return r.error();
  return ok_unit();
}


// The pointer refers into `list` and is valid no longer than that vector is left unchanged.
const db::ApiProfile* first_active(const std::vector<db::ApiProfile>& list) {
  for (const auto& p : list)
    if (p.is_active) return &p;
  return nullptr;
}

// The active local profile; when the lookup finds none, a local row marked
// active (an error of that scan counts as none).
Result<std::optional<db::ApiProfile>> active_local_profile(const db::Database& db) {
  // A failed lookup is returned as an error, unlike a failure of the scan below.
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, "local", std::string(kOpenCodeFamily.tool_id)));
  if (active) return active;
  auto list = db::list_local_api_profiles(db.conn, std::string(kOpenCodeFamily.tool_id));
  if (!list.ok()) return std::optional<db::ApiProfile>{};
  // The row is copied out, since the list it points into ends with this function.
  if (auto* p = first_active(*list)) return std::optional<db::ApiProfile>{*p};
  return std::optional<db::ApiProfile>{};
}

// What an earlier version of this program wrote at the top of auth.json, a
// shape OpenCode never read: two texts, no login of anyone.
void drop_top_level_texts(Json& obj) {
  // The string test matters: a real login stored under the id "provider" or "token" is an object
  // and stays.
  for (const char* k : {"provider", "token"})
    if (obj.contains(k) && obj[k].is_string()) obj.erase(k);
}

// The auth.json member OpenCode reads a provider's key from: its provider id.
std::string auth_member(const std::string& provider) { return lower(trim_copy(provider)); }

// forget_profile_login recognizes this exact shape by its two members, so a member added here must
// be added to that comparison too, or logins written by profiles would no longer be withdrawn.
Json api_login(const std::string& key) { return Json{{"type", "api"}, {"key", key}}; }

// The login a plain profile wrote goes with it when another profile (or none)
// takes its place, unless the user has since put a login of their own there.
Status<> forget_profile_login(const db::ApiProfile& p) {
  // These profiles have no login to take back: "custom" goes to opencode.json, "_claude_reuse" is
  // synced from Claude, and an empty key is never written. For the others, a stored {"type":
  // "api", "key": "k1"} is erased when the profile's key is "k1", but stays when the file holds
  // "k2" or an OAuth login.
  if (p.provider == "custom" || p.provider == "_claude_reuse" || p.api_key.empty()) return ok_unit();
  const auto member = auth_member(p.provider);
  return edit_auth(
      [&](Json& obj) {
        drop_top_level_texts(obj);
        // The object test also guards the value() calls below, which throw on anything but an
        // object.
        if (!obj.contains(member) || !obj[member].is_object()) return;
        const Json& e = obj[member];
        // Member by member: the order of the file's keys is no difference.
        if (e.size() == 2 && e.value("type", Json()) == "api" && e.value("key", Json()) == p.api_key) obj.erase(member);
      },
      false);
}

// Writes what the profile needs, then prunes, in that order: when the write fails, for instance on
// a blank model id, the managed entries already in opencode.json are still there. `switching`
// matters to "_claude_reuse" alone, whose update has nothing to put in the files.
Status<> apply_profile(const db::ApiProfile& p, bool switching) {
  if (p.provider == "custom") {
    TRY(apply_profile_to_opencode(p.id, p.name, p.base_url, p.model));
    return prune_opencode_managed_providers(opencode_provider_key(p.id));
  }
  if (p.provider == "_claude_reuse") {
    if (switching) return prune_opencode_managed_providers(std::nullopt);
    return ok_unit();
  }
  // A plain profile is served by auth.json, so no managed gateway entry is kept.
  TRY(write_opencode_auth_entry({p.provider, p.api_key, p.base_url, p.model}));
  return prune_opencode_managed_providers(std::nullopt);
}

}  // namespace

// The id "ab12-cd34-ef" gives "brinvel-ab12cd34": the dash is skipped without being counted, and
// the loop stops at eight taken characters. An id with fewer letters and digits gives a shorter
// key.
std::string opencode_provider_key(const std::string& profile_id) {
  std::string key = kManagedPrefix;
  int taken = 0;
  for (char c : profile_id) {
    if (taken == 8) break;
    // The cast is needed because std::isalnum is undefined for negative char values. The 0x80
    // bound keeps out bytes that some locales count as letters.
    if (std::isalnum(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80) {
      key.push_back(c);
      ++taken;
    }
  }
  return key;
}

// The prefix must be the key under which apply_profile_to_opencode stores the entry, as OpenCode
// finds a model by provider key and model id. For "custom", id "ab12-cd34-ef" and model " m1 " the
// answer is "brinvel-ab12cd34/m1".
std::string opencode_active_model(const std::string& provider, const std::string& profile_id,
                                  const std::string& model) {
  auto m = trim_copy(model);
  if (provider == "custom" && !m.empty()) return opencode_provider_key(profile_id) + "/" + m;
  return m;
}

std::string normalize_opencode_base_url(const std::string& base_url) {
  auto url = strip_trailing_slashes(trim_copy(base_url));
  if (url.empty()) return url;
  auto scheme = url.find("://");
  if (scheme != std::string::npos && url.find('/', scheme + 3) == std::string::npos) url += "/v1";
  return url;
}

// Of the config, just provider and api_key are used. The provider id is trimmed and folded to
// lower case, so " OpenAI " is stored under "openai".
Status<> write_opencode_auth_entry(const OpenCodeApiConfig& config) {
  const auto member = auth_member(config.provider);
  if (member.empty()) return err("OpenCode 的 provider 不能为空");
  return edit_auth(
      [&](Json& obj) {
        drop_top_level_texts(obj);
        // An existing login of this provider is replaced whole, an OAuth login included.
        if (!config.api_key.empty()) obj[member] = api_login(config.api_key);
      },
      true);
}

// A missing or blank file gives empty fields, as does JSON that is not an object; text that does
// not parse is an error. base_url and model stay empty, since nothing here reads them from
// auth.json.
Result<OpenCodeApiConfig> get_opencode_api_config() {
  OpenCodeApiConfig c;
  TRY_ASSIGN(auto path, agents::opencode_auth_json_path());
  TRY_ASSIGN(auto text, remote::read_text_if_exists(path));
  if (!text || text::trim(*text).empty()) return c;
  auto read = parse_json(*text);
  if (!read.ok()) return err("解析 auth.json 失败: " + read.error().text());
  const Json& parsed = *read;
  if (!parsed.is_object()) return c;
  // The first API-key login OpenCode has, by provider id; else the texts an
  // earlier version wrote at the top.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    const Json& e = it.value();
    // The type is read as Json rather than as a string, so an entry whose "type" is a number or
    // null is passed over instead of throwing.
    if (!e.is_object() || e.value("type", Json()) != "api" || !e.contains("key") || !e["key"].is_string()) continue;
    c.provider = it.key();
    c.api_key = e["key"].get<std::string>();
    return c;
  }
  if (parsed.contains("provider") && parsed["provider"].is_string()) c.provider = parsed["provider"];
  if (parsed.contains("token") && parsed["token"].is_string()) c.api_key = parsed["token"];
  return c;
}

Status<> apply_profile_to_opencode(const std::string& profile_id, const std::string& name,
                                   const std::string& base_url, const std::string& model) {
  // Kept beside the normalized address to log when "/v1" was added; trimming and dropped slashes
  // alone are not reported.
  const auto as_given = strip_trailing_slashes(trim_copy(base_url));
  const auto url = normalize_opencode_base_url(base_url);
  if (url.empty()) return err("自定义网关必须填写 Base URL");
  if (url != as_given) log::info(kOpencodeLogTarget, "[opencode] 自定义网关 baseURL 规范化: " + as_given + " → " + url);
  const auto m = trim_copy(model);
  if (m.empty()) return err("自定义网关必须填写模型 id");
  const auto display = trim_copy(name).empty() ? std::string("Custom (Brinvel)") : trim_copy(name) + " (Brinvel)";
  return edit_config(
      [&](Json& obj) {
        if (!obj.contains("$schema")) obj["$schema"] = kOpenCodeSchemaUrl;
        // A "provider" member that is not an object is replaced, because the entry could not be
        // stored in it.
        if (!obj.contains("provider") || !obj["provider"].is_object()) obj["provider"] = Json::object();
        Json entry = Json::object();
        entry["npm"] = "@ai-sdk/openai-compatible";
        entry["name"] = display;
        // The file is written as Privacy::Plain, so it holds a reference that OpenCode resolves
        // from its environment, not the key itself.
        entry["options"] = Json{{"baseURL", url}, {"apiKey", "{env:OPENAI_API_KEY}"}};
        entry["models"] = Json{{m, Json{{"name", m}}}};
        // The entry is replaced as a whole, so a model chosen earlier for the same profile does
        // not linger under "models".
        obj["provider"][opencode_provider_key(profile_id)] = std::move(entry);
        return true;
      },
      true);
}

// Without `keep` every managed entry goes. With "brinvel-ab12cd34" kept, "brinvel-ffff0000" is
// removed, while a user's own "myllm" stays because it lacks the prefix.
Status<> prune_opencode_managed_providers(const std::optional<std::string>& keep) {
  return edit_config(
      [&](Json& obj) {
        if (!obj.contains("provider") || !obj["provider"].is_object()) return false;
        auto& providers = obj["provider"];
        // Keys are gathered first, since erasing during the loop would invalidate the iterator.
        std::vector<std::string> drop;
        for (auto it = providers.begin(); it != providers.end(); ++it)
          if (text::starts_with(it.key(), kManagedPrefix) && (!keep || it.key() != *keep)) drop.push_back(it.key());
        for (const auto& k : drop) providers.erase(k);
        return !drop.empty();
      },
      false);
}

Status<> update_opencode_api_profile(const db::Database& db, const std::string& id, const ProfileFields& fields) {
  TRY_ASSIGN(auto p, update_family_profile(db, kOpenCodeFamily, id, fields));
  // The files on this machine follow the local workspace, so an edit to an inactive or remote
  // profile ends with the database row.
  if (p.is_active && platform::WorkspaceRef::parse(p.workspace_id).is_local()) return apply_profile(p, false);
  return ok_unit();
}

Status<> switch_opencode_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                     const std::optional<std::string>& workspace_id) {
  const std::string ws = remote::workspace_or_local(workspace_id);
  std::optional<db::ApiProfile> before;
  // Must be read before set_active_api_profile, which changes the row this lookup would find.
  if (platform::WorkspaceRef::parse(ws).is_local()) {
    TRY_ASSIGN(before, active_local_profile(db));
  }
  TRY(api_profiles::set_active_api_profile(db, ws, std::string(kOpenCodeFamily.tool_id), id));
  if (platform::WorkspaceRef::parse(ws).is_remote()) {
    log::info(kOpencodeLogTarget, "[remote] switch_opencode_api_profile in " + ws + " → 仅更新 DB");
    return ok_unit();
  }
  std::optional<db::ApiProfile> p;
  if (id) {
    TRY_ASSIGN(p, api_profiles::get_api_profile_by_id(db, *id));
  }
  // Choosing the same profile again skips the withdrawal, since apply_profile writes that login
  // anyway.
  if (before && (!p || before->id != p->id)) {
    TRY(forget_profile_login(*before));
  }
  if (!id) {
    // With no profile chosen, the older top-level texts go even when there was no former profile
    // whose withdrawal would have dropped them.
    TRY(edit_auth(drop_top_level_texts, false));
    return prune_opencode_managed_providers(std::nullopt);
  }
  if (!p) return ok_unit();
  return apply_profile(*p, true);
}

Result<OpenCodeAuthStatus> get_opencode_auth_status(const db::Database& db,
                                                    const std::optional<std::string>& workspace_id) {
  OpenCodeAuthStatus s;
  const std::string ws = remote::workspace_or_local(workspace_id);
  TRY_ASSIGN(auto active, api_profiles::find_active_profile(db, ws, std::string(kOpenCodeFamily.tool_id)));
  if (active) {
    s.has_profile_api_key = !active->api_key.empty();
    s.active_profile_name = active->name;
    s.active_provider = active->provider;
  }
  // The variables belong to this machine's environment, so they say nothing about a remote
  // workspace. One that is set but empty does not count.
  if (ws == "local")
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GOOGLE_API_KEY", "DEEPSEEK_API_KEY"})
      if (auto v = env::get(name); v && !v->empty()) {
        s.has_env_api_key = true;
        break;
      }
  s.has_api_key = s.has_env_api_key || s.has_profile_api_key;
  // The profile's key takes precedence: with both present the mode is "api_key", though both flags
  // are true.
  s.mode = s.has_profile_api_key ? "api_key" : s.has_env_api_key ? "env_api_key" : "none";
  return s;
}

Result<std::optional<std::string>> get_opencode_active_model(const db::Database& db) {
  TRY_ASSIGN(auto p, active_local_profile(db));
  std::optional<std::string> result;
  if (p) {
    // An empty model is no answer except for "_claude_reuse", which has a default.
    // get_opencode_active_env applies the same default, and the two should stay in step.
    if (p->model.empty()) {
      if (p->provider == "_claude_reuse") result = kClaudeReuseDefaultModel;
    } else {
      result = opencode_active_model(p->provider, p->id, p->model);
    }
  }
  log::info(kOpencodeLogTarget, "[OpenCode] get_opencode_active_model result: " +
                                    (result ? "Some(\"" + *result + "\")" : std::string("None")));
  return result;
}

// Looks first for an API key in Claude's settings.json and turns to the OAuth login when there is
// none. Without either it fails before auth.json is touched.
Status<> sync_claude_credentials_to_opencode() {
  TRY_ASSIGN(auto claude_dir, agents::claude_config_dir());
  TRY_ASSIGN(auto data_dir, ensure_data_dir("创建 opencode 数据目录失败: "));
  std::optional<Json> credential;
  std::string mode;
  auto settings_path = claude_dir / "settings.json";
  TRY_ASSIGN(auto settings_text, remote::read_text_if_exists(settings_path));
  if (settings_text) {
    // Parsed without exceptions: a malformed settings.json counts as holding no key, and the
    // search goes on to the OAuth login.
    auto parsed = Json::parse(*settings_text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("env") && parsed["env"].is_object()) {
      const auto& e = parsed["env"];
      if (e.contains("ANTHROPIC_API_KEY") && e["ANTHROPIC_API_KEY"].is_string() &&
          !e["ANTHROPIC_API_KEY"].get<std::string>().empty()) {
        credential = Json{{"anthropic", Json{{"type", "api"}, {"key", e["ANTHROPIC_API_KEY"]}}}};
        mode = "api_key";
      }
    }
  }
  if (!credential) {
    auto creds = api_profiles::read_claude_credentials();
    if (creds.ok() && creds->is_object() && creds->contains("claudeAiOauth")) {
      const auto& o = (*creds)["claudeAiOauth"];
      // The login is taken only when complete: a nonempty access token, a refresh token and an
      // integer expiry, all of which are copied into the entry.
      if (o.is_object() && o.contains("accessToken") && o["accessToken"].is_string() &&
          !o["accessToken"].get<std::string>().empty() && o.contains("refreshToken") && o["refreshToken"].is_string() &&
          o.contains("expiresAt") && o["expiresAt"].is_number_integer()) {
        credential = Json{{"anthropic", Json{{"type", "oauth"},
                                             {"access", o["accessToken"]},
                                             {"refresh", o["refreshToken"]},
                                             {"expires", o["expiresAt"].get<std::int64_t>()}}}};
        mode = "oauth";
      }
    }
  }
  if (!credential) return err("未找到 Claude 认证信息（settings.json 或 .credentials.json / Keychain）");
  // Only the "anthropic" member is the workbench's: the user's other logins stay,
  // and an unchanged credential leaves the file (and its backup) alone.
  TRY(remote::rewrite_file(data_dir / kAuth, kAuth, remote::Privacy::Secret,
                   [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
                     TRY_ASSIGN(Json doc, remote::object_for_rewrite(current, kAuth));
                     if (doc.contains("anthropic") && doc["anthropic"] == (*credential)["anthropic"])
                       return std::optional<std::string>();
                     doc["anthropic"] = (*credential)["anthropic"];
                     return std::optional<std::string>(fs::pretty_json(doc));
                   }));
  log::info(kOpencodeLogTarget, "[OpenCode] claude_reuse: synced auth to opencode auth.json (mode=" + mode + ")");
  return ok_unit();
}

// More than a read: for "_claude_reuse" it first brings auth.json up to date, so a token Claude
// has renewed reaches the next session.
Result<std::map<std::string, std::string>> get_opencode_active_env(const db::Database& db) {
  std::map<std::string, std::string> env;
  TRY_ASSIGN(auto p, active_local_profile(db));
  if (!p) {
    log::info(kOpencodeLogTarget, "[OpenCode] no active profile found");
    return env;
  }
  log::info(kOpencodeLogTarget,
            "[OpenCode] active profile: provider=" + p->provider + ", model='" + p->model + "', id=" + p->id);
  std::string model;
  if (p->provider == "_claude_reuse") {
    // A failed sync is logged and not returned; the environment with the model is still handed
    // out.
    if (auto s = sync_claude_credentials_to_opencode(); !s.ok())
      log::warn(kOpencodeLogTarget, "[OpenCode] claude_reuse: sync auth error: " + s.error().text());
  } else {
    if (!p->api_key.empty()) env[api_profiles::provider_api_key_env(p->provider)] = p->api_key;
    if (!p->base_url.empty()) {
      auto pl = lower(p->provider);
      // Providers not named here share OPENAI_BASE_URL. The comparison ignores ASCII case, so
      // "Ollama" selects OLLAMA_HOST.
      const char* var = pl == "anthropic" ? "ANTHROPIC_BASE_URL"
                        : pl == "openai"  ? "OPENAI_BASE_URL"
                        : pl == "azure"   ? "AZURE_OPENAI_ENDPOINT"
                        : pl == "ollama"  ? "OLLAMA_HOST"
                                          : "OPENAI_BASE_URL";
      env[var] = p->base_url;
    }
  }
  if (!p->model.empty()) {
    model = opencode_active_model(p->provider, p->id, p->model);
  } else if (p->provider == "_claude_reuse") {
    log::info(kOpencodeLogTarget, "[OpenCode] _claude_reuse model is empty, using default");
    model = kClaudeReuseDefaultModel;
  }
  // A model of blanks alone is empty after trimming and sets no entry.
  if (!model.empty()) {
    log::info(kOpencodeLogTarget, "[OpenCode] inserting __OPENCODE_PROFILE_MODEL__ = " + model);
    env["__OPENCODE_PROFILE_MODEL__"] = model;
  }
  // Names alone are logged, because the values include the API key.
  std::string keys;
  for (const auto& [k, v] : env) keys += (keys.empty() ? "" : ", ") + k;
  log::info(kOpencodeLogTarget, "[OpenCode] final env keys: [" + keys + "]");
  return env;
}

}  // namespace brinvel::agent_config
