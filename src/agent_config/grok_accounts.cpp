/*
 * Turns the Grok CLI's auth.json into encrypted login profiles and back into account details, and
 * carries the login files through the adding of a further account. That flow runs in a fixed
 * order: prepare stores the current login and moves it aside, the user logs in, then finalize
 * stores the new login or abort puts the old one back. The state between those calls lives on
 * disk, as auth.json and its set-aside copy in the same directory, so an interrupted attempt can
 * be picked up by the next prepare. Imports go through one routine that matches accounts by email.
 */
#include "agent_config/grok_accounts.h"

#include <system_error>

#include "agent_config/grok_kimi_files.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/store.h"
#include "base/process.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace ap = api_profiles;

namespace {

// std::map walks names in ascending byte order, as the CLI's own reader does.
const Json* credential_member(const Json& doc) {
  // The returned pointer points into doc, so it is valid only while the caller keeps doc alive and
  // unchanged.
  if (!doc.is_object()) return nullptr;
  std::map<std::string, const Json*> sorted;
  for (auto it = doc.begin(); it != doc.end(); ++it) sorted[it.key()] = &it.value();
  for (auto& [name, v] : sorted) {
    // A member with a missing, non-string or blank key is passed over. With "a" holding a blank
    // key and "b" a real one, "b" is chosen; with both filled, "a" wins.
    if (v->is_object() && v->contains("key") && (*v)["key"].is_string() &&
        !text::trim((*v)["key"].get_ref<const std::string&>()).empty())
      return v;
  }
  return nullptr;
}

// A missing or non-string member becomes an empty string, so a login without an email or expiry
// still parses.
std::string text_member(const Json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string{};
}

Result<stdfs::path> auth_path() {
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  return home / "auth.json";
}

Result<stdfs::path> adding_new_path() {
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  return home / "auth.json.adding-new";
}

// The error_code overload does not throw on a file system error; a path that cannot be examined
// counts as absent.
bool present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// Each stored payload has to be decrypted to learn its email, and rows that fail to decrypt or
// parse are skipped. Emails are compared exactly, including case. No match, a blank email or a
// failed listing all give none, which the import takes as a new account.
std::optional<std::string> find_grok_profile_by_email(const db::Database& db, const std::string& text) {
  auto auth = parse_grok_auth(text);
  if (!auth || text::trim(auth->email).empty()) return std::nullopt;
  auto rows = db::list_local_api_profiles(db.conn, std::string(agents::kGrok.id));
  if (!rows.ok()) return std::nullopt;
  for (const auto& p : *rows) {
    if (p.auth_type != "oauth" || !p.oauth_payload) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    auto stored = parse_grok_auth(*plain);
    if (stored && stored->email == auth->email) return p.id;
  }
  return std::nullopt;
}

std::string default_name(const std::string& text) {
  auto auth = parse_grok_auth(text);
  if (auth && !text::trim(auth->email).empty()) return trimmed(auth->email);
  return "Grok 账号";
}

}  // namespace

std::optional<GrokAuth> parse_grok_auth(std::string_view text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json* m = credential_member(doc);
  if (!m) return std::nullopt;
  return GrokAuth{text_member(*m, "email"), text_member(*m, "expires_at"), text_member(*m, "auth_mode")};
}

// Picks the same member as parse_grok_auth, so the key and the account details describe one login.
std::optional<std::string> grok_auth_key(std::string_view text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json* m = credential_member(doc);
  if (!m) return std::nullopt;
  return trimmed((*m)["key"].get<std::string>());
}

Result<std::string> load_grok_auth_json() {
  TRY_ASSIGN(auto path, auth_path());
  if (!present(path)) return err("还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login");
  // There are two layers here: a failed Result is a read error, while an empty optional means the
  // file was not there, which can still happen if it vanished after the check above.
  auto text = read_local_text(path, "auth.json");
  if (!text.ok()) return err(text.error().text());
  if (!*text) return err("还没有登录 Grok 账号（未找到 auth.json），请先在会话里执行 grok login");
  if (!parse_grok_auth(**text)) return err("auth.json 里没有有效的登录凭据，请重新执行 grok login");
  // The original text is returned rather than a re-serialized document, so a profile stores all
  // members of auth.json, not just the chosen one.
  return std::move(**text);
}

Result<db::ApiProfile> import_grok_oauth_profile(const db::Database& db, const std::string& name,
                                                 const std::string& text) {
  std::string n = trimmed(name);
  if (n.empty()) return err("账号名称不能为空");
  // Encryption comes before any row is touched, so a failure here leaves the database as it was.
  TRY_ASSIGN(auto sealed, db::encrypt_secret(text));
  db::ApiProfile p;
  p.name = n;
  p.provider = "xai-oauth";
  p.tool_id = agents::kGrok.id;
  p.auth_type = "oauth";
  p.oauth_payload = sealed;
  p.workspace_id = "local";
  // A login with a known email refreshes that profile under its existing id, and its name is
  // replaced by the one given. Otherwise a new id is inserted.
  if (auto existing = find_grok_profile_by_email(db, text)) {
    p.id = *existing;
    TRY(db::update_api_profile_row(db, p));
    // Reading the row back returns what the database holds, including columns not set in p.
    TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
    if (!back) return err("更新后读取档案失败");
    return std::move(*back);
  }
  p.id = uuid::new_v4();
  TRY(db::insert_api_profile_row(db, p));
  TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
  if (!back) return err("创建后读取档案失败");
  return std::move(*back);
}

Result<db::ApiProfile> import_grok_oauth_as_profile(const db::Database& db, const std::string& name) {
  TRY_ASSIGN(auto text, load_grok_auth_json());
  return import_grok_oauth_profile(db, name, text);
}

Result<GrokPrepareLogin> prepare_grok_new_login(const db::Database& db) {
  GrokPrepareLogin out;
  // Having no usable login yet is a normal start, so a failure here is not reported.
  if (auto current = load_grok_auth_json(); current.ok()) {
    // This must be asked before the import, since afterwards the email would be found even for an
    // account that was new.
    bool known = find_grok_profile_by_email(db, *current).has_value();
    auto saved = import_grok_oauth_profile(db, default_name(*current), *current);
    out.silentImported = saved.ok() && !known;
  }
  TRY_ASSIGN(auto home, agents::grok_home_dir());
  std::error_code ec;
  stdfs::create_directories(home, ec);
  if (ec) return err("创建 .grok 目录失败: " + AppError::io_message(ec));
  TRY_ASSIGN(auto auth, auth_path());
  TRY_ASSIGN(auto aside, adding_new_path());
  // Only the set-aside copy exists, so an earlier attempt ended before a new login was written. It
  // becomes auth.json again, and the next block moves it aside once more, so hadPrevious is
  // reported as true.
  if (present(aside) && !present(auth)) {
    stdfs::rename(aside, auth, ec);
    if (ec) return err("还原上次中断的登录凭据失败: " + AppError::io_message(ec));
  }
  if (present(auth)) {
    // Two logins at once: the older set-aside copy is replaced only once it
    // is stored as a profile.
    if (present(aside)) {
      auto older = read_local_text(aside, "auth.json.adding-new");
      if (older.ok() && *older && parse_grok_auth(**older)) {
        auto kept = import_grok_oauth_profile(db, default_name(**older), **older);
        if (!kept.ok()) return err("上次暂存的登录凭据无法保存为档案，已保留原文件: " + kept.error().text());
      }
    }
    // The rename replaces an existing set-aside file. From here until the new login is written
    // there is no auth.json, so finalize_grok_new_login fails rather than storing the old account
    // again.
    stdfs::rename(auth, aside, ec);
    if (ec) return err("暂存当前登录凭据失败: " + AppError::io_message(ec));
    out.hadPrevious = true;
  }
  return out;
}

Result<db::ApiProfile> finalize_grok_new_login(const db::Database& db, const std::optional<std::string>& name) {
  TRY_ASSIGN(auto text, load_grok_auth_json());
  std::string n = name ? trimmed(*name) : std::string{};
  // An absent or blank name falls back to the account's email, or to a fixed label if there is
  // none.
  if (n.empty()) n = default_name(text);
  TRY_ASSIGN(auto saved, import_grok_oauth_profile(db, n, text));
  // Only now that the new login is stored may the previous one's copy go.
  TRY_ASSIGN(auto aside, adding_new_path());
  std::error_code ec;
  stdfs::remove(aside, ec);
  return saved;
}

// Meant to follow prepare_grok_new_login: an auth.json found here is taken as the unfinished login
// and removed, even when no set-aside copy exists to replace it.
Status<> abort_grok_new_login() {
  TRY_ASSIGN(auto auth, auth_path());
  TRY_ASSIGN(auto aside, adding_new_path());
  std::error_code ec;
  if (present(auth)) {
    stdfs::remove(auth, ec);
    if (ec) return err("清理本次登录凭据失败: " + AppError::io_message(ec));
  }
  if (present(aside)) {
    stdfs::rename(aside, auth, ec);
    if (ec) return err("还原原账号凭据失败: " + AppError::io_message(ec));
  }
  return ok_unit();
}

Result<std::optional<GrokAccountInfo>> get_grok_account_info(const db::Database& db,
                                                             const std::optional<std::string>& profile_id) {
  auto view = [](const std::string& text) -> std::optional<GrokAccountInfo> {
    auto a = parse_grok_auth(text);
    if (!a) return std::nullopt;
    return GrokAccountInfo{a->email, a->expires_at, a->auth_mode};
  };
  // With an id the details come from the stored payload, without one from the auth.json in use. A
  // missing profile, payload or file, or text without a credential, gives an empty result and not
  // an error.
  if (profile_id) {
    TRY_ASSIGN(auto p, ap::get_api_profile_by_id(db, *profile_id));
    if (!p || !p->oauth_payload) return std::optional<GrokAccountInfo>{};
    auto plain = db::decrypt_secret(*p->oauth_payload);
    if (!plain.ok()) return std::optional<GrokAccountInfo>{};
    return view(*plain);
  }
  TRY_ASSIGN(auto path, auth_path());
  TRY_ASSIGN(auto text, read_local_text(path, "auth.json"));
  if (!text) return std::optional<GrokAccountInfo>{};
  return view(*text);
}

Result<GrokAuthStatus> get_grok_auth_status() {
  GrokAuthStatus s;
  TRY_ASSIGN(auto auth, auth_path());
  s.authFilePath = auth.string();
  s.authFileExists = present(auth);
  if (auto cfg = agents::grok_config_toml_path(); cfg.ok()) {
    auto text = read_local_text(*cfg, "config.toml");
    std::string t = text.ok() ? text->value_or("") : std::string{};
    // This is a text search, not a TOML parse. A header such as [model."grok-4.5"] counts, and so
    // do the tables that the managed block writes.
    s.hasCustomModel = t.find("[model.") != std::string::npos || t.find("[endpoints]") != std::string::npos;
  }
  auto env_set = [](const char* name) {
    auto v = process::effective_env(name);
    return v && !text::trim(*v).empty();
  };
  s.hasEnvApiKey = env_set("XAI_API_KEY") || env_set("GROK_CODE_XAI_API_KEY");
  // The first source present names the mode: with both a custom model and an auth.json it is
  // "custom_model", and an environment key counts only when neither exists.
  s.mode = s.hasCustomModel ? "custom_model" : s.authFileExists ? "oauth" : s.hasEnvApiKey ? "env_api_key" : "none";
  s.hasValidAuth = s.mode != "none";
  return s;
}

}  // namespace brinvel::agent_config
