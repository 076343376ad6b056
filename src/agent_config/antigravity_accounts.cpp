/*
 * Keeps agy's Google logins as encrypted profile rows and moves them in and out of the system
 * keyring, where Current is the login in use and AddingNew one set aside. Each import first looks
 * for a row of the same account and updates it instead of adding a second. Adding an account runs
 * in order: prepare stores the current login and sets it aside, then finalize stores the new one,
 * or abort puts the old one back. The account's email travels inside the stored text and is taken
 * out when a switch writes the keyring. The last functions read and write settings.json for a
 * workspace.
 */
#include "agent_config/antigravity_accounts.h"
#include "agents/proxy_env.h"

#include <chrono>
#include <ctime>

#include "agent_config/antigravity_keyring.h"
#include "agent_config/grok_kimi_files.h"
#include "agents/agent.h"
#include "agents/paths.h"
#include "api_profiles/network_proxy.h"
#include "api_profiles/store.h"
#include "base/casefold.h"
#include "base/json_access.h"
#include "base/hash.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "providers/utils.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

namespace ap = api_profiles;

namespace {


// A missing key, a value of another type and a non-object all read as "", so callers can pass
// unchecked JSON. The contains test must come first, because indexing a const object with an
// absent key is undefined.
std::string text_at(const Json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string{};
}

// A blank email counts as none, so it neither identifies an account nor names a profile.
std::optional<std::string> stored_email(const Json& doc) {
  std::string e = trimmed(text_at(doc, "_brinvel_email"));
  if (e.empty()) return std::nullopt;
  return e;
}

// An empty or unreadable expiry counts as not expired, and so does a time equal to the current
// second.
bool expired_at(const std::string& expiry) {
  auto t = providers::parse_rfc3339(expiry);
  return t && *t < std::time(nullptr);
}

// What two logins are compared by. Either part may be absent; with both absent it matches nothing,
// not even another empty one.
struct Identity {
  std::optional<std::string> email;
  std::optional<std::string> fingerprint;
};

Identity identity_of(const std::string& text) {
  Identity id;
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return id;
  if (auto e = stored_email(doc)) {
    id.email = text::fold_ascii(*e);
  }
  if (doc.contains("token")) {
    std::string rt = text_at(doc["token"], "refresh_token");
    // Trimming serves only the blank test; the hash covers the refresh token exactly as it stands.
    if (!text::trim(rt).empty()) id.fingerprint = hash::sha256_hex(rt);
  }
  return id;
}

// Emails decide whenever both sides have one: different emails mean different accounts even with
// equal fingerprints. If one side lacks an email, only equal refresh token hashes match.
bool same_account(const Identity& a, const Identity& b) {
  if (a.email && b.email) return *a.email == *b.email;
  return a.fingerprint && b.fingerprint && *a.fingerprint == *b.fingerprint;
}

// The row found, with its credential already decrypted so that the import can read the old email
// without opening it again.
struct Match {
  db::ApiProfile profile;
  std::string stored;
};

// Decrypts the local profiles one after another and stops at the first that matches. A row without
// a payload or one that cannot be decrypted is passed over, so it does not block the search of the
// others.
std::optional<Match> find_by_identity(const db::Database& db, const std::string& text) {
  auto id = identity_of(text);
  auto rows = db::list_local_api_profiles(db.conn, std::string(agents::kAntigravity.id));
  if (!rows.ok()) return std::nullopt;
  for (auto& p : *rows) {
    if (!p.oauth_payload) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    if (same_account(id, identity_of(*plain))) return Match{p, *plain};
  }
  return std::nullopt;
}

// A failure is only logged, because the profile is already stored and the callers still return it.
void activate_quietly(const db::Database& db, const std::string& ws, const std::string& id) {
  if (auto a = ap::set_active_api_profile(db, ws, std::string(agents::kAntigravity.id), id); !a.ok())
    log::warn("antigravity", "[antigravity] 档案已入库但激活失败: " + a.error().text());
}

}  // namespace

std::string sorted_compact_json(const Json& value) { return sorted_keys(value).dump(); }

// Text that is not a JSON object comes back unchanged; an object is rewritten with sorted keys
// even if it held no email.
std::string without_stored_email(const std::string& text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
  doc.erase("_brinvel_email");
  return sorted_compact_json(doc);
}

// Replaces an email already there. Text that is not an object comes back unchanged, so the email
// is then not recorded.
std::string with_stored_email(const std::string& text, const std::string& email) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
  doc["_brinvel_email"] = email;
  return sorted_compact_json(doc);
}

// Only a non-blank access token is required. An expired login still parses and is marked so, and
// missing email, expiry or auth method become "".
std::optional<AntigravityAccountInfo> parse_antigravity_credential(const std::string& text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("token") || !doc["token"].is_object())
    return std::nullopt;
  if (text::trim(text_at(doc["token"], "access_token")).empty()) return std::nullopt;
  AntigravityAccountInfo v;
  v.email = stored_email(doc).value_or("");
  v.expiresAt = text_at(doc["token"], "expiry");
  v.authMode = text_at(doc, "auth_method");
  v.expired = expired_at(v.expiresAt);
  return v;
}

// Called before anything is changed: the keyring calls take no workspace, so for a remote one they
// would act on this machine's login.
Status<> reject_remote_workspace(const std::string& workspace_id, const std::string& action) {
  if (is_remote_workspace(workspace_id))
    return err("远程工作区暂不支持" + action +
               "：agy 的登录凭据存在各自机器的系统 keyring 里，且它不认任何环境变量来指定凭据，"
               "无法从本机代为切换。请直接在该远程机器上用 agy 登录。");
  return ok_unit();
}

// Makes an absent or unusable login an error, where the status and account readers below report it
// as an empty answer.
Result<std::string> read_current_antigravity_credential() {
  TRY_ASSIGN(auto secret, antigravity_keyring_get_secret(AgyEntry::Current));
  if (!secret)
    return err("还没有登录 Antigravity 账号，请先新建一个 Antigravity 会话并按提示完成 Google 授权");
  if (!parse_antigravity_credential(*secret)) return err("当前 Antigravity 凭据结构异常或为空，请重新登录");
  return std::move(*secret);
}

// Settings that cannot be read leave the defaults in place, so a lookup is still possible.
AntigravityUserinfo antigravity_userinfo(const db::Database& db) {
  AntigravityUserinfo svc;
  auto settings = db::load_all_settings(db.read_conn);
  if (!settings.ok()) return svc;
  if (auto base = db::read_setting(*settings, kGoogleUserinfoBaseUrlSetting); base && !trimmed(*base).empty())
    svc.base_url = trimmed(*base);
  // Callers also pass this flag to the import, where it becomes the proxy choice of a new profile.
  svc.proxy_enabled = agents::get_proxy_setting(*settings, std::string(agents::kAntigravity.id));
  if (svc.proxy_enabled) svc.proxy_url = agents::build_proxy_url(agents::load_network_proxy_settings(*settings));
  return svc;
}

// Asks the userinfo service whose token this is. Each failure returns the text as it came, so a
// login can be stored without an email; the call may block for up to 15 seconds.
std::string attach_antigravity_email(const AntigravityUserinfo& svc, const std::string& text) {
  auto doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return text;
  // An email already recorded saves the request.
  if (stored_email(doc)) return text;
  const Json token = doc.contains("token") ? doc["token"] : Json();
  if (expired_at(text_at(token, "expiry"))) return text;  // an expired token is not sent
  std::string access = trimmed(text_at(token, "access_token"));
  if (access.empty()) return text;
  http::Request req;
  req.url = trim_base_url(svc.base_url) + "/oauth2/v3/userinfo";
  req.timeout = std::chrono::seconds(15);
  req.proxy = svc.proxy_url;
  req.headers = {{"Authorization", "Bearer " + access}};
  // Checked before sending, since the header carries the access token.
  if (auto refused = http::refuse_credential_url(req.url)) {
    log::warn("antigravity", "[antigravity] " + *refused);
    return text;
  }
  auto r = http::send(req);
  if (!r.ok()) return text;
  if (r->status < 200 || r->status > 299) {
    log::warn("antigravity", "[antigravity] userinfo 返回 " + std::to_string(r->status) + "，档案将退回手动命名");
    return text;
  }
  auto body = Json::parse(r->body, nullptr, false);
  std::string email = body.is_discarded() ? std::string{} : trimmed(text_at(body, "email"));
  if (email.empty()) return text;
  return with_stored_email(text, email);
}

// Stores a login as a new profile, or refreshes the row of the same account. Both ways end by
// reading the row back, so the caller gets what the database holds.
Result<db::ApiProfile> import_antigravity_credential_profile(const db::Database& db, bool proxy_enabled,
                                                             const std::optional<std::string>& name,
                                                             const std::string& text) {
  std::optional<std::string> n;
  // A blank name counts as not given, so it cannot overwrite the name of an existing profile.
  if (name && !trimmed(*name).empty()) n = trimmed(*name);
  auto match = find_by_identity(db, text);
  db::ApiProfile p;
  p.provider = "google-oauth";
  p.tool_id = agents::kAntigravity.id;
  p.auth_type = "oauth";
  p.workspace_id = "local";
  if (!match) {
    auto doc = Json::parse(text, nullptr, false);
    auto email = doc.is_discarded() ? std::nullopt : stored_email(doc);
    p.name = n ? *n : email ? *email : "Antigravity 账号";
    TRY_ASSIGN(auto sealed, db::encrypt_secret(text));
    p.oauth_payload = sealed;
    p.id = uuid::new_v4();
    p.use_proxy = proxy_enabled;
    TRY(db::insert_api_profile_row(db, p));
    TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
    if (!back) return err("创建后读取档案失败");
    return std::move(*back);
  }
  std::string updated = text;
  auto doc = Json::parse(text, nullptr, false);
  auto old_doc = Json::parse(match->stored, nullptr, false);
  // A match by refresh token can bring a text without an email, for example when the lookup
  // failed. The old email is carried over; otherwise the refresh would lose it, and a later login
  // with another refresh token would no longer match.
  if (!doc.is_discarded() && !stored_email(doc) && !old_doc.is_discarded())
    if (auto old_email = stored_email(old_doc)) updated = with_stored_email(text, *old_email);
  TRY_ASSIGN(auto sealed, db::encrypt_secret(updated));
  p.id = match->profile.id;
  p.name = n ? *n : match->profile.name;
  // An existing profile keeps its own proxy choice; proxy_enabled counts only for new rows.
  p.use_proxy = match->profile.use_proxy;
  p.oauth_payload = sealed;
  TRY(db::update_api_profile_row(db, p));
  TRY_ASSIGN(auto back, ap::get_api_profile_by_id(db, p.id));
  if (!back) return err("更新后读取档案失败");
  return std::move(*back);
}

Result<std::vector<db::ApiProfile>> list_antigravity_api_profiles(const db::Database& db,
                                                                  const std::optional<std::string>& ws) {
  return ap::list_profiles_for_tool(db, remote::workspace_or_local(ws), std::string(agents::kAntigravity.id));
}

// Changes the name and proxy choice on a copy of the stored row, so the credential and the other
// fields stay as they were.
Status<> update_antigravity_api_profile(const db::Database& db, const std::string& id, const std::string& name,
                                        bool use_proxy) {
  std::string n = trimmed(name);
  if (n.empty()) return err("账号名称不能为空");
  TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, id));
  if (!found) return err("档案不存在: " + id);
  db::ApiProfile p = *found;
  p.name = n;
  p.use_proxy = use_proxy;
  return db::update_api_profile_row(db, p);
}

Status<> delete_antigravity_api_profile(const db::Database& db, const std::string& id,
                                        const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  TRY(reject_remote_workspace(workspace, "删除 Antigravity 账号档案"));
  // Read before the row is deleted, since afterwards it could not be told whether this profile was
  // the active one.
  TRY_ASSIGN(auto active, ap::find_active_profile(db, "local", std::string(agents::kAntigravity.id)));
  TRY(ap::delete_api_profile_row(db, id));
  // Only deleting the active profile clears the keyring; deleting another leaves the login in use
  // alone.
  if (active && active->id == id) {
    TRY(ap::set_active_api_profile(db, workspace, std::string(agents::kAntigravity.id), std::nullopt));
    TRY(antigravity_keyring_delete(AgyEntry::Current));
  }
  return ok_unit();
}

Status<> switch_antigravity_api_profile(const db::Database& db, const std::optional<std::string>& id,
                                        const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  TRY(reject_remote_workspace(workspace, "切换 Antigravity 账号"));
  TRY(ap::set_active_api_profile(db, workspace, std::string(agents::kAntigravity.id), id));
  // Without an id only the active mark is cleared; the keyring keeps its login.
  if (!id) return ok_unit();
  TRY_ASSIGN(auto found, ap::get_api_profile_by_id(db, *id));
  if (!found) return err("档案不存在: " + *id);
  if (!found->oauth_payload || found->oauth_payload->empty()) return err("该账号档案缺少登录凭据");
  TRY_ASSIGN(auto plain, db::decrypt_secret(*found->oauth_payload));
  // Checked before the write, so a damaged profile does not replace a working login in the
  // keyring.
  if (!parse_antigravity_credential(plain)) return err("该档案里的登录凭据已损坏或为空，无法切换");
  return antigravity_keyring_write(AgyEntry::Current, without_stored_email(plain));
}

// No login and an unreadable one both give the default status; only a failing keyring is an error.
Result<AntigravityAuthStatus> get_antigravity_auth_status() {
  AntigravityAuthStatus s;
  TRY_ASSIGN(auto secret, antigravity_keyring_get_secret(AgyEntry::Current));
  if (!secret) return s;
  auto view = parse_antigravity_credential(*secret);
  if (!view) return s;
  s.mode = "oauth";
  s.hasCredential = true;
  s.expiresAt = view->expiresAt;
  s.authMode = view->authMode;
  s.expired = view->expired;
  return s;
}

// With a profile id the stored login is described, without one the login in the keyring. A missing
// profile, or a payload that is absent or cannot be decrypted, gives an empty answer, while
// database and keyring failures are errors.
Result<std::optional<AntigravityAccountInfo>> get_antigravity_account_info(
    const db::Database& db, const std::optional<std::string>& profile_id) {
  if (profile_id) {
    TRY_ASSIGN(auto p, ap::get_api_profile_by_id(db, *profile_id));
    if (!p || !p->oauth_payload) return std::optional<AntigravityAccountInfo>{};
    auto plain = db::decrypt_secret(*p->oauth_payload);
    if (!plain.ok()) return std::optional<AntigravityAccountInfo>{};
    return parse_antigravity_credential(*plain);
  }
  TRY_ASSIGN(auto secret, antigravity_keyring_get_secret(AgyEntry::Current));
  if (!secret) return std::optional<AntigravityAccountInfo>{};
  return parse_antigravity_credential(*secret);
}

// Clears Current for a new login without losing the old one. silentImported tells that the old
// login became a new profile here, hadPrevious that it was set aside for abort to restore.
Result<AntigravityPrepareLogin> prepare_antigravity_new_login(const db::Database& db,
                                                              const std::optional<std::string>& ws) {
  TRY(reject_remote_workspace(remote::workspace_or_local(ws), "添加 Antigravity 账号"));
  AntigravityPrepareLogin out;
  auto svc = antigravity_userinfo(db);
  // A failed import does not stop the login, as the credential itself is still set aside below.
  if (auto current = read_current_antigravity_credential(); current.ok()) {
    auto text = attach_antigravity_email(svc, *current);
    // Asked before the import, which would otherwise make the account known in every case.
    bool known = find_by_identity(db, text).has_value();
    auto saved = import_antigravity_credential_profile(db, svc.proxy_enabled, std::nullopt, text);
    out.silentImported = saved.ok() && !known;
  }
  TRY_ASSIGN(auto current, antigravity_keyring_get_secret(AgyEntry::Current));
  TRY_ASSIGN(auto aside, antigravity_keyring_get_secret(AgyEntry::AddingNew));
  if (!current && aside) {
    // An interrupted attempt: its login is the current one again.
    TRY(antigravity_keyring_write(AgyEntry::Current, *aside));
    // Deleted only after the write succeeded, so a failure between the two leaves two copies
    // rather than none.
    TRY(antigravity_keyring_delete(AgyEntry::AddingNew));
    current = aside;
    // Emptied so that the block below does not store the restored login as a second one.
    aside.reset();
  }
  if (!current) return out;
  if (aside && parse_antigravity_credential(*aside)) {
    // Two logins at once: the older set-aside one is replaced only once stored.
    auto kept = import_antigravity_credential_profile(db, svc.proxy_enabled, std::nullopt,
                                                      attach_antigravity_email(svc, *aside));
    if (!kept.ok()) return err("上次暂存的 Antigravity 凭据无法保存为档案，已保留: " + kept.error().text());
  }
  // Written before Current is deleted, so the login is in at least one entry at each moment.
  TRY(antigravity_keyring_write(AgyEntry::AddingNew, *current));
  TRY(antigravity_keyring_delete(AgyEntry::Current));
  out.hadPrevious = true;
  return out;
}

// If no usable new login is in Current, this fails with the set-aside entry untouched, and abort
// can still restore it.
Result<db::ApiProfile> finalize_antigravity_new_login(const db::Database& db, const std::optional<std::string>& name,
                                                      const std::optional<std::string>& ws) {
  TRY_ASSIGN(auto text, read_current_antigravity_credential());
  auto svc = antigravity_userinfo(db);
  TRY_ASSIGN(auto saved,
             import_antigravity_credential_profile(db, svc.proxy_enabled, name, attach_antigravity_email(svc, text)));
  // Only now that the new login is stored may the previous one's entry go.
  TRY(antigravity_keyring_delete(AgyEntry::AddingNew));
  activate_quietly(db, remote::workspace_or_local(ws), saved.id);
  return saved;
}

// Belongs after prepare. A set-aside login overwrites whatever the attempt left in Current; with
// none set aside, Current is taken as the attempt's own and deleted, so calling this outside an
// attempt would remove the login in use.
Status<> abort_antigravity_new_login() {
  TRY_ASSIGN(auto aside, antigravity_keyring_get_secret(AgyEntry::AddingNew));
  if (aside) {
    TRY(antigravity_keyring_write(AgyEntry::Current, *aside));
    return antigravity_keyring_delete(AgyEntry::AddingNew);
  }
  return antigravity_keyring_delete(AgyEntry::Current);
}

// Stores the login in use as a profile and makes it active, leaving both keyring entries as they
// are.
Result<db::ApiProfile> import_antigravity_oauth_as_profile(const db::Database& db, const std::string& name,
                                                           const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  TRY(reject_remote_workspace(workspace, "导入 Antigravity 账号"));
  TRY_ASSIGN(auto text, read_current_antigravity_credential());
  auto svc = antigravity_userinfo(db);
  TRY_ASSIGN(auto saved,
             import_antigravity_credential_profile(db, svc.proxy_enabled, name, attach_antigravity_email(svc, text)));
  activate_quietly(db, workspace, saved.id);
  return saved;
}

namespace {

// An unknown home gives an empty local path instead of an error, because a remote workspace does
// not need it.
remote::WorkspaceFile settings_file() {
  auto home = agents::home(agents::kAntigravity);
  return {home.ok() ? *home / "settings.json" : stdfs::path{}, agents::remote_path(agents::kAntigravity, "settings.json"),
          "settings.json"};
}

}  // namespace

Result<std::string> read_antigravity_config(const remote::RemoteShells* hosts, const std::optional<std::string>& ws) {
  std::string workspace = remote::workspace_or_local(ws);
  if (!is_remote_workspace(workspace)) {
    // Reports an unknown home directory here, since settings_file drops that error.
    TRY(agents::user_home_dir());
  }
  TRY_ASSIGN(auto text, read_workspace_text_file(hosts, workspace, settings_file()));
  // No text to read gives "", not an error.
  return text.value_or("");
}

// Blank content skips the JSON check and is passed on, so the settings can be emptied.
Status<> write_antigravity_config(const remote::RemoteShells* hosts, const std::optional<std::string>& ws,
                                  const std::string& content) {
  std::string workspace = remote::workspace_or_local(ws);
  if (!is_remote_workspace(workspace)) {
    TRY(agents::user_home_dir());
  }
  // A broken text is refused before the agent's file is replaced: the agent
  // would start without its settings, and the form could not read it back.
  if (!text::trim(content).empty())
    if (auto parsed = parse_json(content); !parsed.ok())
      return AppError::invalid_input("settings.json 的内容" + parsed.error().message() + "，未写入");
  // The parsed value served only as a check; the text is passed on as given, with its own layout
  // and key order.
  return write_agent_workspace_file(hosts, workspace, settings_file(), content);
}

}  // namespace brinvel::agent_config
