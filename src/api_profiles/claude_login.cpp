/*
 * Reads, backs up and replaces the login Claude Code keeps on disk, and converts it to and from
 * the envelope that login profiles store encrypted. Switching validates the envelope and the files
 * to be rewritten, takes a backup, then writes credentials, account and settings in that order.
 * The reverse path, reconcile_oauth, carries tokens from disk into the credential vault and the
 * matching stored profile. When a profile is resolved for use, non-empty vault credentials for its
 * account replace the profile's own snapshot. Credentials travel as raw text throughout, which
 * lets copies be compared exactly.
 */
#include "api_profiles/claude_login.h"
#include "agents/paths.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "agents/agent.h"
#include "api_profiles/claude_files.h"
#include "app/instance_import.h"
#include "app/oauth_profiles.h"
#include "base/json_access.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/api_profiles.h"
#include "database/secrets.h"
#include "database/vault.h"

namespace brinvel::api_profiles {
namespace {

constexpr const char* kClaudeLoginLog = "brinvel_lib::services::api_config";

// Does not follow links: a dangling symlink is present, and reading it then fails instead of
// passing for a missing file.
bool login_file_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// Uses the wall clock because the recorded expiry it is compared with counts milliseconds since
// the Unix epoch.
std::int64_t login_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// .claude.json for a rewrite: missing or blank is {}, anything unparsable or
// not an object is refused so the user's file is never replaced.
Result<Json> read_claude_json_for_rewrite(const stdfs::path& path) {
  // Only a truly absent or blank file may start from {}. A file that exists but cannot be read is
  // an error, since treating it as empty would lose the user's configuration on the rewrite.
  if (!login_file_present(path)) return Json::object();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 .claude.json 失败: " + text.error().text());
  if (text::trim(*text).empty()) return Json::object();
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err("解析 .claude.json 失败（拒绝覆盖以保护用户配置）: " + parsed.error().text());
  if (!parsed->is_object()) return err(std::string(".claude.json 顶层不是 JSON 对象，拒绝覆盖"));
  return std::move(*parsed);
}

Status<> write_login_file(const stdfs::path& path, const std::string& text) {
  fs::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.private_file = true;
  options.backup = false;  // credential files keep their own rolling backups
  return fs::write_file_atomic(path, text, options);
}

// Runs from year down to second, so sorting names as text sorts them by time, to the second. The
// pruning in backup_claude_credentials depends on that.
std::string stamp_six() { return time_text::local_now("%Y%m%d-%H%M%S") + "-" + uuid::new_v4().substr(0, 6); }

}  // namespace

// Only "credentials" is mandatory, and its text is not checked here. A missing or non-integer "v"
// keeps the default 1, and a missing or null "email" means none, but an e-mail of another type is
// refused.
Result<ClaudeOAuthEnvelope> parse_envelope(const std::string& text) {
  auto j = parse_json(text);
  if (!j.ok()) return err(j.error().text());
  const Json* creds = member(*j, "credentials");
  if (!creds || !creds->is_string()) return err(std::string("缺少 credentials 字段"));
  ClaudeOAuthEnvelope e;
  if (const Json* v = member(*j, "v"); v && v->is_number_integer()) e.v = v->get<int>();
  e.credentials = creds->get<std::string>();
  if (const Json* em = member(*j, "email"); em && !em->is_null()) {
    if (!em->is_string()) return err(std::string("email 不是文本"));
    e.email = em->get<std::string>();
  }
  return e;
}

// Counterpart of parse_envelope: an absent e-mail is written as an explicit null, which reads back
// as none.
std::string envelope_text(const ClaudeOAuthEnvelope& e) {
  Json j = Json::object();
  j["v"] = e.v;
  j["credentials"] = e.credentials;
  j["email"] = e.email ? Json(*e.email) : Json(nullptr);
  return j.dump();
}

Result<std::string> claude_oauth_access_token(const std::string& credentials) {
  // Parsed here only to tell broken JSON apart from valid JSON without an OAuth token; the two
  // cases give different messages.
  auto j = parse_json(credentials);
  if (!j.ok()) return err("凭证不是合法 JSON: " + j.error().text());
  if (auto token = app::claude_oauth_access_token(credentials)) return *token;
  return err(std::string("当前不是 Claude OAuth 模式（缺少 claudeAiOauth.accessToken）"));
}

// None means blank or unparsable text. Valid JSON without claudeAiOauth still gives a summary,
// with both fields empty, so a result does not prove that a login exists.
std::optional<ClaudeOAuthSummary> parse_claude_oauth_credentials(const std::string& credentials) {
  if (text::trim(credentials).empty()) return std::nullopt;
  auto j = parse_json(credentials);
  if (!j.ok()) return std::nullopt;
  ClaudeOAuthSummary s;
  const Json* oauth = member(*j, "claudeAiOauth");
  if (const Json* t = oauth ? member(*oauth, "subscriptionType") : nullptr; t && t->is_string())
    s.subscription_type = t->get<std::string>();
  if (const Json* x = oauth ? member(*oauth, "expiresAt") : nullptr; x && x->is_number_integer())
    s.expires_at = x->get<std::int64_t>();
  return s;
}

std::optional<std::string> refresh_token_expired_at(const std::string& credentials) {
  auto j = parse_json(credentials);
  if (!j.ok()) return std::nullopt;
  const Json* oauth = member(*j, "claudeAiOauth");
  const Json* at = oauth ? member(*oauth, "refreshTokenExpiresAt") : nullptr;
  // No recorded expiry, or one that is not an integer, counts as not expired, so such a login can
  // be switched to without force.
  if (!at || !at->is_number_integer()) return std::nullopt;
  std::int64_t ms = at->get<std::int64_t>();
  // The comparison is strict: a login whose expiry equals the current millisecond already counts
  // as expired.
  if (login_now_ms() < ms) return std::nullopt;
  // Beyond the year 9999 a calendar date says nothing; the raw number does.
  if (ms < 0 || ms / 1000 > 253402300799LL) return "时间戳 " + std::to_string(ms);
  // The division drops the milliseconds, so 1700000000999 is shown as second 1700000000, in local
  // time.
  return time_text::local(static_cast<std::time_t>(ms / 1000), "%Y-%m-%d %H:%M");
}

std::optional<std::string> read_claude_credentials_text() {
  auto dir = agents::claude_config_dir();
  if (!dir.ok()) return std::nullopt;
  auto text = fs::read_file(*dir / ".credentials.json");
  if (!text.ok() || text::trim(*text).empty()) return std::nullopt;
  // The text is returned untrimmed; reconcile_oauth compares it character for character with the
  // stored copy.
  return std::move(*text);
}

// Unlike read_claude_credentials_text, this reports why there is no login: missing file, read
// failure and parse failure each have their own message.
Result<Json> read_claude_credentials() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  auto path = dir / ".credentials.json";
  if (!login_file_present(path)) return err("未找到 " + path.string());
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 .credentials.json 失败: " + text.error().text());
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err("解析 .credentials.json 失败: " + parsed.error().text());
  return std::move(*parsed);
}

std::optional<std::string> read_claude_account_email() {
  auto path = agents::claude_json_path();
  if (!path.ok()) return std::nullopt;
  auto text = fs::read_file(*path);
  if (!text.ok()) return std::nullopt;
  return app::claude_json_oauth_email(*text);
}

void set_claude_json_account(Json& doc, const std::optional<std::string>& email) {
  // Without an e-mail the account entries are removed, so that new credentials are not shown under
  // the previous account's name.
  if (!email || text::trim(*email).empty()) {
    doc.erase("email");
    doc.erase("oauthAccount");
    return;
  }
  // When the address already matches, oauthAccount is kept with whatever else it holds. A
  // different address replaces the whole object, so details of the old account cannot stay
  // attached to the new one.
  const Json* account = member(doc, "oauthAccount");
  const Json* address = account ? member(*account, "emailAddress") : nullptr;
  if (!(address && address->is_string() && address->get<std::string>() == *email))
    doc["oauthAccount"] = Json{{"emailAddress", *email}};
  doc["email"] = *email;
}

Status<> backup_claude_credentials() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  auto creds = dir / ".credentials.json";
  // With no login on disk nothing is copied, but old backups are still pruned below.
  if (login_file_present(creds)) {
    // Written whole under a fresh name and private whatever the login's own mode.
    auto login = fs::read_file(creds);
    if (!login.ok()) return err("备份 .credentials.json 失败: " + login.error().text());
    fs::AtomicWriteOptions options;
    options.backup = false;
    options.private_file = true;
    options.new_file_mode = 0600;
    if (auto s = fs::write_file_atomic(dir / (".credentials.json.bak." + stamp_six()), *login, options); !s.ok())
      return err("备份 .credentials.json 失败: " + s.error().text());
  }
  std::vector<stdfs::path> backups;
  std::error_code ec;
  // An error ends the scan quietly, and pruning then works on the names gathered so far.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (text::starts_with(it->path().filename().string(), ".credentials.json.bak.")) backups.push_back(it->path());
  std::sort(backups.begin(), backups.end(),
            [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
  // The oldest come first, so with five backups indexes 0 and 1 are removed and three remain.
  // Adding 3 to i, not subtracting it from the unsigned size, avoids wrapping when there are fewer
  // than three.
  for (size_t i = 0; i + 3 < backups.size(); ++i) stdfs::remove(backups[i], ec);
  return ok_unit();
}

Status<> check_refresh_expiry(const std::string& credentials, bool force, const std::string& forced_warning) {
  auto expired = refresh_token_expired_at(credentials);
  if (!expired) return ok_unit();
  // The refusal comes before any write, because switching would replace a working login on disk
  // with one that may be dead. The bracketed tag at the start of the message identifies this case.
  if (!force)
    return err("[OAUTH_REFRESH_EXPIRED] 该账号的登录凭据按记录已于 " + *expired +
               " 过期。继续切换会用这份凭据覆盖磁盘上当前的登录态，若它真的失效了 CLI "
               "会要求重新登录。可以直接强制切换试试（很多时候仍然可用），不行再用「添加账号」重新登录这个账号（登录后会自动更新此档案）。");
  std::string warning = forced_warning;
  // Only the first "{}" is filled in; a text without one is logged unchanged.
  if (auto at = warning.find("{}"); at != std::string::npos) warning.replace(at, 2, *expired);
  log::warn(kClaudeLoginLog, warning);
  return ok_unit();
}

// The envelope must already be decrypted. Checks come first, so an unusable envelope, an expired
// login without force or an unparsable file stops the switch while the current login is still in
// place.
Status<> switch_claude_profile(const std::string& envelope_json, bool force) {
  auto parsed = parse_envelope(envelope_json);
  if (!parsed.ok()) return err("解析 envelope 失败: " + parsed.error().text());
  const ClaudeOAuthEnvelope& e = *parsed;
  // The token itself is not needed; the call only refuses credentials that carry none.
  TRY(claude_oauth_access_token(e.credentials));
  TRY(check_refresh_expiry(e.credentials, force, "用户确认强制切换：OAuth 档案的 refreshToken 记录显示已于 {} 过期，仍照写磁盘"));
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 .claude 目录失败: " + AppError::io_message(ec));
  // Every file the switch rewrites is checked before the first one changes.
  TRY_ASSIGN(auto claude_json, agents::claude_json_path());
  // The parsed document is dropped. This is a trial read, and the update further down reads the
  // file again.
  TRY(read_claude_json_for_rewrite(claude_json));
  auto settings_path = dir / "settings.json";
  TRY(agents::read_json_object_file(settings_path, "settings.json 无法解析，拒绝覆盖: "));
  // Taken after the checks, so a refused switch does not push an older backup out of the three
  // kept, and before the write, so the replaced login can be recovered.
  TRY(backup_claude_credentials());
  if (auto s = write_login_file(dir / ".credentials.json", e.credentials); !s.ok())
    return err("写入 .credentials.json 失败: " + s.error().text());

  TRY(agents::update_private_json(claude_json,
                          "解析 .claude.json 失败（拒绝覆盖以保护用户配置）: ", [&](Json& doc) -> Status<> {
                            set_claude_json_account(doc, e.email);
                            return ok_unit();
                          }));

  // A missing settings.json holds nothing to clear, so none is created. In an existing one, a
  // leftover key or base URL from a key profile would steer Claude Code away from the login just
  // written.
  if (login_file_present(settings_path)) {
    auto written =
        agents::update_private_json(settings_path, "settings.json 无法解析，拒绝覆盖: ", [&](Json& settings) -> Status<> {
          clear_profile_settings(settings);
          return ok_unit();
        });
    if (!written.ok()) return err("写入 settings.json 失败: " + written.error().text());
  }
  return ok_unit();
}

// Falls back to the envelope as given when it has no e-mail, no vault directory is available, the
// account has no entry or the entry is empty. Version and e-mail are kept in each case.
ClaudeOAuthEnvelope resolve_envelope_credentials(ClaudeOAuthEnvelope e, const std::string& tool_id) {
  auto key = prefixed_nonempty(tool_id, e.email);
  if (!key || !db::credential_vault_dir()) return e;
  auto accounts = db::load_vault_file();
  if (auto it = accounts.find(*key); it != accounts.end() && !it->second.credentials.empty())
    e.credentials = it->second.credentials;
  return e;
}

// The result is plaintext containing the login, in the form switch_claude_profile accepts.
Result<std::string> resolve_claude_oauth_envelope(const ApiProfile& profile) {
  if (!profile.oauth_payload) return err(std::string("OAuth 档案缺少凭证数据"));
  TRY_ASSIGN(std::string plain, db::decrypt_secret(*profile.oauth_payload));
  auto e = parse_envelope(plain);
  if (!e.ok()) return err("OAuth envelope 解析失败: " + e.error().text());
  return envelope_text(resolve_envelope_credentials(std::move(*e), profile.tool_id));
}

// False covers having no usable login, no known account, no matching profile and a profile already
// up to date; errors are reserved for failures of the database or of encryption.
Result<bool> reconcile_oauth(const db::Database& db) {
  auto disk = read_claude_credentials_text();
  if (!disk || !app::claude_oauth_access_token(*disk)) return false;
  auto email = read_claude_account_email();
  if (!email || text::trim(*email).empty()) return false;
  // Offered before the profiles are searched, so the vault can get the newer tokens even when no
  // stored profile belongs to this account.
  vault_refresh_profile_credentials(std::string(agents::kClaude.id), email, *disk);
  TRY_ASSIGN(auto profiles, db::list_all_api_profiles(db.conn));
  const std::string wanted = text::fold_ascii(*email);
  for (auto& p : profiles) {
    if (p.tool_id != agents::kClaude.id || p.auth_type != "oauth" || !p.oauth_payload) continue;
    // A profile that cannot be decrypted or parsed is passed over, so one damaged row does not
    // block the refresh of the right one.
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    auto e = parse_envelope(*plain);
    if (!e.ok() || !e->email || text::fold_ascii(*e->email) != wanted) continue;
    // Disk always wins: Claude Code refreshes its own tokens there.
    if (e->credentials == *disk) return false;
    // The envelope is rebuilt at version 1 with the e-mail as spelled on disk, which may differ in
    // case from the stored one.
    TRY_ASSIGN(std::string sealed, db::encrypt_secret(envelope_text({1, *disk, *email})));
    p.oauth_payload = sealed;
    p.auth_type = "oauth";
    TRY(db::update_api_profile_row(db, p));
    log::info(kClaudeLoginLog, "reconcile_oauth: 已用磁盘最新凭证刷新档案 id=" + p.id + " email=" + *email);
    return true;
  }
  return false;
}

// Tool "t" with account " a " gives "t:a". An account that is missing or only blanks has no key,
// which callers take as a reason to leave the vault alone.
std::optional<std::string> prefixed_nonempty(const std::string& tool_id, const std::optional<std::string>& account) {
  if (!account) return std::nullopt;
  std::string trimmed(text::trim(*account));
  if (trimmed.empty()) return std::nullopt;
  return tool_id + ":" + trimmed;
}

void vault_refresh_profile_credentials(const std::string& tool_id, const std::optional<std::string>& account,
                                       const std::string& credentials) {
  // Also guarantees that account holds a value before it is dereferenced below.
  if (!prefixed_nonempty(tool_id, account)) return;
  if (tool_id == agents::kClaude.id) {
    // The vault's own offer takes an envelope: the same freshness rule serves every caller.
    app::offer_profile_login_to_vault(tool_id, envelope_text({1, credentials, *account}));
  } else {
    // Other tools' credentials are offered as they are, without the Claude envelope.
    app::offer_profile_login_to_vault(tool_id, credentials);
  }
}

void vault_write_profile_credentials(const std::string& tool_id, const std::optional<std::string>& account,
                                     const std::string& credentials) {
  auto key = prefixed_nonempty(tool_id, account);
  if (!key) return;
  auto fail = [&](const FailureText& e) {
    log::warn(db::kVaultTarget, "[凭据共享库] 写入 " + *key + " 失败（退回本地快照）: " + e);
  };
  // The lock lives until the function returns and is passed to the save, so the vault file is
  // changed only while it is held. Failing to get it is logged and the write is skipped.
  auto lock = db::acquire_vault_lock();
  if (!lock.ok()) return fail(lock.error().text());
  // The account is stored trimmed so that it agrees with the one inside the key.
  std::string trimmed(text::trim(*account));
  if (auto s = db::save_vault_file(*lock, *key, credentials, trimmed); !s.ok()) fail(s.error().text());
}

Result<std::string> build_claude_oauth_envelope(const std::string& credentials,
                                                const std::optional<std::string>& email) {
  return db::encrypt_secret(envelope_text({1, credentials, email}));
}

bool profile_holds_account(const ApiProfile& p, const std::string& email) {
  // The comparison is exact, including case. A profile without a readable e-mail gives none and so
  // never matches, not even an empty argument.
  return p.auth_type == "oauth" && expected_account_email(p) == std::optional<std::string>(email);
}

// Decrypts the payload on each call. A failure to decrypt or parse looks the same as having no
// e-mail, and a returned e-mail keeps its stored spelling, untrimmed.
std::optional<std::string> expected_account_email(const ApiProfile& p) {
  if (p.auth_type != "oauth" || !p.oauth_payload) return std::nullopt;
  auto plain = db::decrypt_secret(*p.oauth_payload);
  if (!plain.ok()) return std::nullopt;
  auto e = parse_envelope(*plain);
  if (!e.ok() || !e->email || text::trim(*e->email).empty()) return std::nullopt;
  return e->email;
}

}  // namespace brinvel::api_profiles
