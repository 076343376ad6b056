/*
 * Reads Claude Code's account address and access token out of JSON texts, bundles the callbacks
 * the backup migration runs on, and offers stored OAuth logins to the shared credential vault. The
 * two readers turn malformed input into an empty optional, so callers need no error path for it;
 * the bundle hands out one directly and wraps the other around a file read. The vault pass is
 * separate: it lists the stored profiles, decrypts the payloads of two agents and offers each in
 * turn.
 */
#include "app/oauth_profiles.h"

#include "agents/agent.h"
#include "app/instance_import.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_access.h"
#include "base/log.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/vault.h"

namespace brinvel::app {
namespace {

constexpr const char* kOauthProfilesTarget = "brinvel_lib";
constexpr const char* kOauthApiTarget = "brinvel_lib::services::api_config";

}  // namespace

std::optional<std::string> claude_json_oauth_email(const std::string& claude_json_text) {
  auto j = parse_json(claude_json_text);
  if (!j.ok()) return std::nullopt;
  // The account's own address wins whenever it is there, whatever it holds.
  const Json* account = member(*j, "oauthAccount");
  // An "oauthAccount" without "emailAddress" still falls back to the top-level "email". An
  // "emailAddress" that is present but not a string does not: the result is then none.
  const Json* chosen = account ? member(*account, "emailAddress") : nullptr;
  if (!chosen) chosen = member(*j, "email");
  if (!chosen || !chosen->is_string()) return std::nullopt;
  return chosen->get<std::string>();
}

std::optional<std::string> claude_oauth_access_token(const std::string& credentials) {
  auto j = parse_json(credentials);
  if (!j.ok()) return std::nullopt;
  const Json* oauth = member(*j, "claudeAiOauth");
  const Json* token = oauth ? member(*oauth, "accessToken") : nullptr;
  if (!token || !token->is_string() || token->get<std::string>().empty()) return std::nullopt;
  return token->get<std::string>();
}

OAuthMigrationServices make_oauth_migration_services(db::Database db, stdfs::path claude_json) {
  OAuthMigrationServices s;
  // The callbacks hold their own copies of `db` and the path, so they do not refer to this
  // function's parameters after it returns.
  s.local_claude_auth_types = [db]() -> Result<std::vector<std::string>> {
    TRY_ASSIGN(auto rows, db::list_local_api_profiles(db.conn, std::string(agents::kClaude.id)));
    std::vector<std::string> types;
    for (const auto& r : rows) types.push_back(r.auth_type);
    return types;
  };
  s.access_token = claude_oauth_access_token;
  // The file is read at each call, not when the bundle is made, so a later change to it is seen;
  // an unreadable file counts as no address.
  s.account_email = [claude_json = std::move(claude_json)]() -> std::optional<std::string> {
    auto text = fs::read_file(claude_json);
    if (!text.ok()) return std::nullopt;
    return claude_json_oauth_email(*text);
  };
  s.encrypt = [](const std::string& plain) { return db::encrypt_secret(plain); };
  // This callback has no way to return an error, so a failed settings read is logged and becomes
  // "no proxy" instead of stopping the migration.
  s.proxy_for_new_profile = [db] {
    auto on = proxy_enabled_for(db, std::string(agents::kClaude.id));
    if (on.ok()) return *on;
    log::warn(kOauthApiTarget, "读取全局代理设置失败，新档案按不使用代理处理: " + on.error().text());
    return false;
  };
  s.insert = [db](const NewOAuthProfile& p) {
    db::ApiProfile row;
    row.id = p.id;
    row.name = p.name;
    row.provider = p.provider;
    row.tool_id = p.tool_id;
    row.use_proxy = p.use_proxy;
    row.key_auth_type = p.key_auth_type;
    row.auth_type = p.auth_type;
    row.oauth_payload = p.oauth_payload;
    row.workspace_id = p.workspace_id;
    return db::insert_api_profile_row(db, row);
  };
  return s;
}

std::size_t reconcile_oauth_profiles_with_vault(const db::Database& db) {
  if (!db::credential_vault_dir()) return 0;
  auto profiles = db::list_all_api_profiles(db.read_conn);
  if (!profiles.ok()) {
    log::warn(kOauthProfilesTarget, "[凭据共享库] 读取档案失败，跳过本次对账: " + profiles.error().text());
    return 0;
  }
  std::size_t offered = 0;
  for (const auto& p : *profiles) {
    if (p.auth_type != "oauth" || !p.oauth_payload) continue;
    if (p.tool_id != agents::kClaude.id && p.tool_id != agents::kCodex.id) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    // A payload that cannot be decrypted is passed over and not counted; the remaining profiles
    // still get their turn.
    if (!plain.ok()) continue;
    if (offer_profile_login_to_vault(p.tool_id, *plain)) ++offered;
  }
  if (offered) log::info(kOauthProfilesTarget, "[凭据共享库] 已对账 " + std::to_string(offered) + " 个 OAuth 档案");
  return offered;
}

}  // namespace brinvel::app
