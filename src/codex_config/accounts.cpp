/*
 * Manages Codex account and key profiles, and brings the store and Codex's own auth.json and
 * config.toml together, on this machine or on a remote host. A missing workspace means local; a
 * remote one sends file work through the host's shell. Switching writes the files first and marks
 * the profile active after. A new login takes two calls around the user's codex login:
 * prepare_new_codex_login saves the current account and sets auth.json aside as .adding-new, then
 * finalize_new_codex_login stores the new login or abort_new_codex_login puts the old one back.
 * Accounts are matched by their id token's claims.
 */
#include "codex_config/accounts.h"

#include "agents/agent.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "app/instance_import.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "codex_config/files.h"
#include "codex_config/remote.h"
#include "database/secrets.h"
#include "database/vault.h"
#include "platform/workspace.h"

namespace brinvel::codex_config {

namespace {

const std::string kTool{agents::kCodex.id};

std::string ws_or_local(const std::optional<std::string>& ws) { return ws ? *ws : "local"; }

Result<db::ApiProfile> read_back(const Env& env, const std::string& id, const char* missing) {
  TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(env.db, id));
  if (!p) return err(missing);
  return std::move(*p);
}

// The workspace's auth.json text, nullopt when missing.
Result<std::optional<std::string>> read_auth(const Env& env, const std::string& ws) {
  // On both paths a missing file is an empty optional and a failed read an error, so callers can
  // tell no login from an unreadable one.
  if (auto host = remote::remote_host_of(ws)) {
    TRY_ASSIGN(auto shell, codex_host_shell(env.hosts, *host));
    TRY_ASSIGN(auto remote, remote_codex_auth_json_path(*shell));
    auto t = read_remote_text(*shell, remote);
    if (!t.ok()) return err("读取远程 " + remote + " 失败: " + t.error().text());
    return std::move(*t);
  }
  TRY_ASSIGN(auto path, codex_auth_json_path());
  auto t = read_if_exists(path);
  if (!t.ok()) return err("读取 auth.json 失败: " + t.error().text());
  return std::move(*t);
}

// Finds the workspace's profile of the same account by decrypting stored logins and comparing
// claims, so a renamed profile is still found. The first match wins; rows that cannot be decrypted
// or parsed are passed over.
Result<std::optional<db::ApiProfile>> find_codex_login_profile(const Env& env, const std::string& ws,
                                                              const CodexIdTokenClaims& who) {
  TRY_ASSIGN(auto rows, api_profiles::list_profiles_for_tool(env.db, ws, kTool));
  for (auto& p : rows) {
    if (p.auth_type != "oauth" || !p.oauth_payload) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    auto c = parse_codex_id_token(*plain);
    if (c && same_account(*c, who)) return std::optional<db::ApiProfile>(std::move(p));
  }
  return std::optional<db::ApiProfile>{};
}

// Callers delete a set-aside login on true, so every doubt answers false: text without an id
// token, a failed lookup, no match.
bool codex_login_already_saved(const Env& env, const std::string& ws, const std::string& text) {
  auto who = parse_codex_id_token(text);
  if (!who) return false;
  auto found = find_codex_login_profile(env, ws, *who);
  return found.ok() && found->has_value();
}

// With an existing profile the login is replaced in place, so its id, workspace and other fields
// stay; otherwise a new row is inserted. Returns the id either way and does not make the profile
// active.
Result<std::string> save_codex_login_profile(const Env& env, const std::string& ws, const std::string& name,
                                             const std::string& text, const std::optional<db::ApiProfile>& existing) {
  app::offer_profile_login_to_vault(kTool, text);
  TRY_ASSIGN(auto sealed, db::encrypt_secret(text));
  if (existing) {
    db::ApiProfile p = *existing;
    p.name = name;
    p.auth_type = "oauth";
    p.oauth_payload = sealed;
    TRY(db::update_api_profile_row(env.db, p));
    return p.id;
  }
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = name;
  p.provider = "openai-oauth";
  p.tool_id = kTool;
  p.key_auth_type = "auto";
  p.auth_type = "oauth";
  p.oauth_payload = sealed;
  p.workspace_id = ws;
  auto proxy = app::proxy_enabled_for(env.db, kTool);
  // A new local profile takes over the tool's proxy setting; remote ones start without, and a
  // failed lookup counts as off.
  p.use_proxy = ws == "local" && proxy.ok() && *proxy;
  TRY(db::insert_api_profile_row(env.db, p));
  return p.id;
}

// After a remote finalize: the host's set-aside login is deleted only when it
// is saved as a profile; otherwise it is kept as a ".replaced." copy. Logged, never failing.
void dispose_remote_set_aside(const Env& env, const std::string& ws, remote::RemoteShell& shell) {
  auto path = remote_codex_auth_json_path(shell);
  if (!path.ok()) {
    log::warn(kLogTarget, "[codex] " + path.error().text());
    return;
  }
  const std::string aside = *path + ".adding-new";
  auto old = read_remote_text(shell, aside);
  if (!old.ok() || !*old) return;
  const std::string quoted = remote::shell_single_quote(aside);
  std::string script;
  if (codex_login_already_saved(env, ws, **old)) {
    script = "rm -f " + quoted;
  } else {
    log::warn(kLogTarget, "[codex] 远端 .adding-new 里的旧凭据未入库（非 OAuth 或身份不匹配），保留为 .replaced");
    // The script needs $f to be the auth.json path handed to run_remote_file_script. The
    // nanosecond stamp keeps one kept copy from overwriting another.
    script = "mv " + quoted + " \"$f.replaced.$(date +%s%N)\"; " + remote::remote_retention_script(".replaced.", 3);
  }
  if (auto r = run_remote_file_script(shell, *path, script, "处置远端 .adding-new 失败"); !r.ok())
    log::warn(kLogTarget, "[codex] " + r.error().text());
}

}  // namespace

// Resolves the workspace for callers that can work on this machine alone; a remote one is an error
// that names its host.
Result<std::string> local_workspace(const std::optional<std::string>& workspace_id) {
  std::string ws = ws_or_local(workspace_id);
  if (auto ref = platform::WorkspaceRef::parse(ws); ref.is_remote())
    return err("Remote host " + ref.host() + " 未连接");
  return ws;
}

Result<std::vector<db::ApiProfile>> list_codex_api_profiles(const Env& env, const std::optional<std::string>& ws) {
  return api_profiles::list_profiles_for_tool(env.db, ws_or_local(ws), kTool);
}

Result<db::ApiProfile> create_codex_api_profile(const Env& env, const CodexProfileInput& in,
                                                const std::optional<std::string>& ws) {
  TRY(api_profiles::check_new_key_profile(in.name, in.api_key, true));
  db::ApiProfile p;
  p.id = uuid::new_v4();
  p.name = in.name;
  p.provider = in.provider;
  p.api_key = in.api_key;
  p.base_url = in.base_url;
  p.model = in.model;
  p.use_proxy = in.use_proxy;
  p.tool_id = kTool;
  p.key_auth_type = "auto";
  p.auth_type = "api_key";
  p.workspace_id = ws_or_local(ws);
  TRY(db::insert_api_profile_row(env.db, p));
  return read_back(env, p.id, "创建 Codex 配置后无法查询到记录");
}

// Stores the new fields, then rewrites Codex's files if the profile is the active one of a local
// workspace; inactive and remote profiles change in the store alone.
Status<> update_codex_api_profile(const Env& env, const std::string& id, const CodexProfileInput& in) {
  db::ApiProfile f;
  f.id = id;
  f.name = in.name;
  f.provider = in.provider;
  f.api_key = in.api_key;
  f.base_url = in.base_url;
  f.model = in.model;
  f.use_proxy = in.use_proxy;
  f.key_auth_type = "auto";
  TRY_ASSIGN(bool changed, api_profiles::update_profile_fields_row(env.db, f));
  if (!changed) return err("Codex 配置 '" + id + "' 不存在");
  TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(env.db, id));
  if (!p || !p->is_active || platform::WorkspaceRef::parse(p->workspace_id).is_remote()) return ok_unit();
  if (p->auth_type == "oauth") {
    if (!p->oauth_payload) return ok_unit();
    TRY_ASSIGN(auto text, load_profile_oauth_payload(*p));
    return apply_oauth_payload_to_codex(text);
  }
  return apply_profile_to_codex_config(CodexApiConfig{p->base_url, p->api_key, p->model, p->provider}, env.proxy);
}

Status<> delete_codex_api_profile(const Env& env, const std::string& id) {
  TRY_ASSIGN(bool gone, api_profiles::delete_api_profile_row(env.db, id));
  if (!gone) return err("Codex 配置 '" + id + "' 不存在");
  return ok_unit();
}

// Prefers the vault's copy of the login over the row's own: the vault is searched under the tool
// id, a colon and the trimmed email from the id token. Without an email, a vault directory or such
// an entry the row's decrypted text is returned.
Result<std::string> load_profile_oauth_payload(const db::ApiProfile& p) {
  if (!p.oauth_payload) return err("OAuth 档案缺少凭证数据");
  TRY_ASSIGN(auto plain, db::decrypt_secret(*p.oauth_payload));
  if (auto c = parse_codex_id_token(plain); c && c->email) {
    std::string account(text::trim(*c->email));
    if (!account.empty() && db::credential_vault_dir()) {
      auto vault = db::load_vault_file();
      if (auto it = vault.find(std::string(kTool) + ":" + account); it != vault.end()) return it->second.credentials;
    }
  }
  return plain;
}

Status<> switch_codex_api_profile(const Env& env, const std::optional<std::string>& id,
                                  const std::optional<std::string>& ws_arg) {
  std::string ws = ws_or_local(ws_arg);
  // An unknown profile is answered as such before anything changes.
  std::optional<api_profiles::ApiProfile> p;
  // No id means going back to Codex's defaults, so p stays empty and is read below only behind a
  // check of id.
  if (id) {
    TRY_ASSIGN(p, api_profiles::get_api_profile_by_id(env.db, *id));
    if (!p) return AppError::not_found("API 配置 '" + *id + "' 不存在");
  }
  if (auto host = remote::remote_host_of(ws)) {
    // Only a login is written to the host; a key profile or none changes the store alone.
    if (id) {
      if (p->auth_type == "oauth") {
        // The login is decrypted before the shell is opened, so a profile that cannot be read
        // leaves the host alone.
        TRY_ASSIGN(auto text, load_profile_oauth_payload(*p));
        TRY_ASSIGN(auto shell, codex_host_shell(env.hosts, *host));
        TRY(write_remote_codex_login(*shell, text));
        // The login is already on the host at this point, so leftover provider settings in
        // config.toml are logged and do not fail the switch.
        if (auto s = clear_remote_codex_model_override(*shell); !s.ok())
          log::warn(kLogTarget, "[remote] 清理远端 config.toml provider 残留失败（不阻断）: " + s.error().text());
        log::info(kLogTarget, "[remote] switch_codex_api_profile in " + ws + " → 已把 OAuth 档案凭据写回远端 auth.json");
      }
    }
    return api_profiles::set_active_api_profile(env.db, ws, kTool, id);
  }
  // Codex's files first, the store after: a refused write leaves the active
  // profile as it was, and a kill in between is finished at the next start.
  return api_profiles::with_switch_mark(env.db, api_profiles::kPendingCodexSwitch, id, [&]() -> Status<> {
    if (!id) {
      TRY(reset_codex_to_defaults());
    } else if (p->auth_type == "oauth") {
      TRY_ASSIGN(auto text, load_profile_oauth_payload(*p));
      TRY(apply_oauth_payload_to_codex(text));
    } else {
      TRY(apply_profile_to_codex_config(CodexApiConfig{p->base_url, p->api_key, p->model, p->provider}, env.proxy));
    }
    return api_profiles::set_active_api_profile(env.db, ws, kTool, id);
  });
}

// Runs the whole switch again for the profile the mark names. The workspace is left out, hence
// local, since switch_codex_api_profile sets the mark for local switches alone.
Status<> finish_interrupted_codex_switch(const Env& env) {
  return api_profiles::finish_killed_switch(
      env.db, api_profiles::kPendingCodexSwitch, "Codex",
      [&](const std::optional<std::string>& id) { return switch_codex_api_profile(env, id, std::nullopt); });
}

// First step of adding an account: saves the present login as a profile, then moves auth.json out
// of the way so that codex login starts without one. The save comes first, and its failure stops
// the call before a file has moved.
Result<PrepareCodexLoginResult> prepare_new_codex_login(const Env& env, const std::optional<std::string>& ws_arg) {
  const std::string ws = ws_or_local(ws_arg);
  PrepareCodexLoginResult r;
  TRY_ASSIGN(auto current, read_auth(env, ws));
  if (current) {
    // An auth.json without a readable id token, such as a key-only one, gets no profile; it
    // survives as the set-aside file alone.
    if (auto who = parse_codex_id_token(*current)) {
      TRY_ASSIGN(auto existing, find_codex_login_profile(env, ws, *who));
      std::string name = existing ? existing->name
                         : who->email ? *who->email
                                      : "自动备份 " + time_text::local_now("%Y-%m-%d %H:%M");
      auto saved = save_codex_login_profile(env, ws, name, *current, existing);
      if (!saved.ok()) return err("备份当前账号失败，已中止（凭据未改动）: " + saved.error().text());
      r.silentImported = true;
      log::info(kLogTarget,
                std::string("[codex] 新建账号前已") + (existing ? "刷新" : "自动备份") + "当前账号档案: " + name);
    }
  }
  if (auto host = remote::remote_host_of(ws)) {
    TRY_ASSIGN(auto shell, codex_host_shell(env.hosts, *host));
    TRY_ASSIGN(auto home, remote_codex_home(*shell));
    // The script mirrors the local steps below; hadPrevious is read from the MOVED it prints.
    const std::string b = remote::shell_single_quote(home + "/auth.json.adding-new");
    // An interrupted login is put back first; an older set-aside file is archived, never overwritten.
    TRY_ASSIGN(auto out, run_remote_file_script(
                             *shell, home + "/auth.json",
                             "b=" + b + "; if [ -f \"$b\" ] && [ ! -f \"$f\" ]; then mv \"$b\" \"$f\"; fi; "
                             "if [ -f \"$b\" ]; then mv \"$b\" \"$b.$(date +%s%N)\"; fi; " +
                                 remote::remote_retention_script(".adding-new.", 3) +
                                 "if [ -f \"$f\" ]; then mv \"$f\" \"$b\"; echo MOVED; fi",
                             "归档远程 auth.json 失败"));
    r.hadPrevious = out.find("MOVED") != std::string::npos;
    r.codexHomeLabel = *host + ":" + home;
    return r;
  }
  TRY_ASSIGN(auto home, ensure_codex_home_dir());
  auto a = home / "auth.json";
  auto aside = a;
  aside += ".adding-new";
  std::error_code ec;
  // A lone .adding-new is the old login of an attempt that was cut short. It goes back to
  // auth.json here and is set aside again below, so it is not lost and hadPrevious comes out true.
  if (stdfs::exists(aside, ec) && !stdfs::exists(a, ec)) {
    stdfs::rename(aside, a, ec);
    if (ec) return err("还原上次中断的登录凭据失败: " + AppError::io_message(ec));
  }
  if (stdfs::exists(a, ec)) {
    // With both files present the older set-aside one gets a stamp added to its name, which frees
    // .adding-new for the rename below; that rename would otherwise overwrite it.
    if (stdfs::exists(aside, ec)) {
      auto archived = aside;
      archived += "." + nanos_stamp();
      stdfs::rename(aside, archived, ec);
      if (ec) return err("归档已有备份失败（" + archived.string() + "）: " + AppError::io_message(ec));
      prune_archives(a, ".adding-new.");
    }
    stdfs::rename(a, aside, ec);
    if (ec) return err("备份 auth.json 失败: " + AppError::io_message(ec));
    r.hadPrevious = true;
  }
  r.codexHomeLabel = home.string();
  return r;
}

// Last step of adding an account: reads the auth.json that codex login wrote, saves it as a
// profile, makes it active, then deals with the login set aside by prepare_new_codex_login. A
// profile of the same account is refreshed instead of doubled.
Result<db::ApiProfile> finalize_new_codex_login(const Env& env, const std::optional<std::string>& name_arg,
                                                const std::optional<std::string>& ws_arg) {
  const std::string ws = ws_or_local(ws_arg);
  TRY_ASSIGN(auto current, read_auth(env, ws));
  if (!current) return err("尚未检测到新登录的凭证（请在终端里完成 codex login）");
  auto who = parse_codex_id_token(*current);
  if (!who) return err("当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法保存为账号档案");
  TRY_ASSIGN(auto existing, find_codex_login_profile(env, ws, *who));
  std::string name;
  // A given name that is not blank wins, even over an existing profile's name, which is then
  // changed; after it come that profile's name, the email and a fixed text.
  if (name_arg && !text::trim(*name_arg).empty()) name = std::string(text::trim(*name_arg));
  else if (existing) name = existing->name;
  else if (who->email) name = *who->email;
  else name = "新 Codex 账号";
  TRY_ASSIGN(auto id, save_codex_login_profile(env, ws, name, *current, existing));
  TRY(api_profiles::set_active_api_profile(env.db, ws, kTool, id));
  if (auto host = remote::remote_host_of(ws)) {
    TRY_ASSIGN(auto shell, codex_host_shell(env.hosts, *host));
    if (auto s = clear_remote_codex_model_override(*shell); !s.ok())
      log::warn(kLogTarget, "[codex] finalize 清理 config.toml provider 残留失败（不阻断）: " + s.error().text());
    dispose_remote_set_aside(env, ws, *shell);
    return read_back(env, id, "入库后无法查询到新档案");
  }
  if (auto s = clear_codex_model_override(); !s.ok())
    log::warn(kLogTarget, "[codex] finalize 清理 config.toml provider 残留失败（不阻断）: " + s.error().text());
  // The new login is in the store now; the set-aside one goes only if it is saved too.
  TRY_ASSIGN(auto a, codex_auth_json_path());
  auto aside = a;
  aside += ".adding-new";
  if (auto old = read_if_exists(aside); old.ok() && *old) {
    std::error_code ec;
    // Logging in again to the same account ends here: the old login matches the row just saved and
    // is deleted. A key-only file has no id token, so it is kept under .replaced. with a stamp.
    if (codex_login_already_saved(env, ws, **old)) {
      stdfs::remove(aside, ec);
    } else {
      log::warn(kLogTarget, "[codex] 本机 .adding-new 里的旧凭据未入库（非 OAuth 或身份不匹配），保留为 .replaced");
      auto kept = a;
      kept += ".replaced." + nanos_stamp();
      stdfs::rename(aside, kept, ec);
      if (ec) log::warn(kLogTarget, "[codex] 保留旧凭据失败: " + AppError::io_message(ec));
      else prune_archives(a, ".replaced.");
    }
  }
  return read_back(env, id, "入库后无法查询到新档案");
}

// Ends an attempt without saving it. Returns true when the former login is back and false when
// there was none. It counts on prepare_new_codex_login having run: with no .adding-new present,
// the auth.json found is still archived and nothing takes its place.
Result<bool> abort_new_codex_login(const std::optional<std::string>& ws_arg, const remote::RemoteShells* hosts) {
  auto report = [](bool restored) {
    log::info(kLogTarget, std::string("[codex] 已取消新账号登录（") + (restored ? "已还原原账号" : "登录前无账号，已清空") + "）");
    return restored;
  };
  if (auto host = remote::remote_host_of(ws_or_local(ws_arg))) {
    TRY_ASSIGN(auto shell, codex_host_shell(hosts, *host));
    TRY_ASSIGN(auto path, remote_codex_auth_json_path(*shell));
    const std::string b = remote::shell_single_quote(path + ".adding-new");
    TRY_ASSIGN(auto out, run_remote_file_script(*shell, path,
                                                "b=" + b + "; if [ -f \"$f\" ]; then mv \"$f\" \"$f.aborted.$(date +%s%N)\"; fi; " +
                                                    remote::remote_retention_script(".aborted.", 3) +
                                                    "if [ -f \"$b\" ]; then mv \"$b\" \"$f\"; echo RESTORED; fi",
                                                "还原远程 auth.json 失败"));
    return report(out.find("RESTORED") != std::string::npos);
  }
  TRY_ASSIGN(auto a, codex_auth_json_path());
  auto aside = a;
  aside += ".adding-new";
  std::error_code ec;
  // The attempt's login, if the user got that far, is archived and not deleted; it has to go first
  // so that the old file's rename does not overwrite it.
  if (stdfs::exists(a, ec)) {
    auto archived = a;
    archived += ".aborted." + nanos_stamp();
    stdfs::rename(a, archived, ec);
    if (ec) return err("清理本次登录凭据失败: " + AppError::io_message(ec));
    prune_archives(a, ".aborted.");
  }
  bool restored = false;
  if (stdfs::exists(aside, ec)) {
    stdfs::rename(aside, a, ec);
    if (ec) return err("还原 auth.json 失败: " + AppError::io_message(ec));
    restored = true;
  }
  return report(restored);
}

// Saves the login in use under the given name without moving files or changing the active profile.
// If the account has a profile already, that one gets the new name and login, so importing twice
// makes one row.
Result<db::ApiProfile> import_codex_oauth_as_profile(const Env& env, const std::string& name_arg,
                                                     const std::optional<std::string>& ws_arg) {
  std::string name(text::trim(name_arg));
  if (name.empty()) return err("档案名称不能为空");
  const std::string ws = ws_or_local(ws_arg);
  TRY_ASSIGN(auto current, read_auth(env, ws));
  if (!current) return err("当前未登录 Codex 账号（auth.json 不存在）");
  auto who = parse_codex_id_token(*current);
  if (!who) return err("当前 auth.json 不是 OAuth 模式（缺少 tokens.id_token），无法导入为账号档案");
  TRY_ASSIGN(auto existing, find_codex_login_profile(env, ws, *who));
  TRY_ASSIGN(auto id, save_codex_login_profile(env, ws, name, *current, existing));
  return read_back(env, id, "导入 OAuth 档案后无法查询到记录");
}

// Reads the claims from a stored profile when an id is given, otherwise from the workspace's
// auth.json. A key profile, an unknown id, a missing file or a token that does not parse gives an
// empty result, not an error.
Result<std::optional<CodexAccountInfo>> get_codex_account_info(const Env& env,
                                                               const std::optional<std::string>& profile_id,
                                                               const std::optional<std::string>& ws) {
  std::optional<CodexIdTokenClaims> who;
  if (profile_id) {
    TRY_ASSIGN(auto p, api_profiles::get_api_profile_by_id(env.db, *profile_id));
    if (!p || p->auth_type != "oauth" || !p->oauth_payload) return std::optional<CodexAccountInfo>{};
    TRY_ASSIGN(auto text, load_profile_oauth_payload(*p));
    who = parse_codex_id_token(text);
  } else {
    TRY_ASSIGN(auto text, read_auth(env, ws_or_local(ws)));
    if (text) who = parse_codex_id_token(*text);
  }
  if (!who) return std::optional<CodexAccountInfo>{};
  return std::optional<CodexAccountInfo>(CodexAccountInfo{who->email, who->plan, who->name, who->account_id, who->exp});
}

// Tells the kind of login from the JSON's shape, without checking tokens or expiry. Tokens win
// over a key: with both a refresh_token and an OPENAI_API_KEY the answer is oauth, while an empty
// tokens object beside the key gives api_key.
std::string classify_codex_auth(const std::string& text) {
  if (text::trim(text).empty()) return "none";
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "none";
  // Null values and empty strings do not count, so a key set to null is no key.
  auto nonempty = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  if (auto t = j.find("tokens"); t != j.end() && t->is_object())
    if (nonempty(*t, "id_token") || nonempty(*t, "access_token") || nonempty(*t, "refresh_token")) return "oauth";
  if (nonempty(j, "OPENAI_API_KEY")) return "api_key";
  return "none";
}

// Reports where auth.json is, whether it exists and which kind of login it holds. A failed read is
// an error for a remote host; locally the content stays empty, so the mode is none though the file
// exists.
Result<CodexAuthStatus> get_codex_auth_status(const std::optional<std::string>& ws,
                                              const remote::RemoteShells* hosts) {
  CodexAuthStatus s;
  if (auto host = remote::remote_host_of(ws_or_local(ws))) {
    TRY_ASSIGN(auto shell, codex_host_shell(hosts, *host));
    TRY_ASSIGN(s.authFilePath, remote_codex_auth_json_path(*shell));
    auto t = read_remote_text(*shell, s.authFilePath);
    if (!t.ok()) return err("读取远程 " + s.authFilePath + " 失败: " + t.error().text());
    s.authFileExists = t->has_value();
    s.mode = classify_codex_auth(t->value_or(""));
    s.hasValidAuth = s.mode != "none";
    return s;
  }
  TRY_ASSIGN(auto path, codex_auth_json_path());
  std::error_code ec;
  s.authFileExists = stdfs::exists(path, ec);
  s.authFilePath = path.string();
  std::string content;
  if (s.authFileExists)
    if (auto t = read_if_exists(path); t.ok() && *t) content = **t;
  s.mode = classify_codex_auth(content);
  s.hasValidAuth = s.mode != "none";
  // An OPENAI_API_KEY in the environment is reported beside an account login alone, and for this
  // machine alone; the remote path returned above.
  if (s.mode == "oauth") {
    auto v = process::effective_env("OPENAI_API_KEY");
    s.envApiKeyConflict = v && !v->empty() && text::is_valid_utf8(*v);
  }
  return s;
}

}  // namespace brinvel::codex_config
