#include "api_profiles/claude_accounts.h"
#include "agents/paths.h"
#include "agents/remote_files.h"

#include <algorithm>
#include <system_error>

#include "agents/agent.h"
#include "agents/claude_settings.h"
#include "api_profiles/claude_files.h"
#include "api_profiles/claude_login.h"
#include "app/instance_import.h"
#include "app/oauth_profiles.h"
#include "base/casefold.h"
#include "base/file_read.h"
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

constexpr const char* kLog = "brinvel_lib::services::api_config";
// Claude Code's files on a host, below its remote home as the descriptor spells it.
const std::string kRemoteClaudeDir(agents::kClaude.remote_home);
const std::string kRemoteCreds = agents::remote_path(agents::kClaude, ".credentials.json");
constexpr const char* kRemoteClaudeJson = agents::kClaudeRemoteJson;
const std::string kRemoteSettings = agents::remote_path(agents::kClaude, "settings.json");

bool present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

Status<> write_private_text(const stdfs::path& path, const std::string& text) {
  fs::AtomicWriteOptions options;
  options.new_file_mode = 0600;
  options.backup = false;
  return fs::write_file_atomic(path, text, options);
}

Result<std::shared_ptr<remote::RemoteShell>> host_shell(const remote::RemoteShells* hosts, const std::string& host) {
  if (!hosts) return err("Remote host " + host + " 未连接");
  return remote::remote_shell_for(*hosts, host);
}

Result<std::vector<ApiProfile>> claude_profiles_of(const db::Database& db, const std::string& workspace) {
  if (workspace == "local") return db::list_local_api_profiles(db.conn, std::string(agents::kClaude.id));
  return list_profiles_for_tool(db, workspace, std::string(agents::kClaude.id));
}

std::optional<ApiProfile> find_account_profile(const db::Database& db, const std::string& workspace,
                                               const std::string& email) {
  auto rows = claude_profiles_of(db, workspace);
  if (!rows.ok()) return std::nullopt;
  for (auto& p : *rows)
    if (profile_holds_account(p, email)) return std::move(p);
  return std::nullopt;
}

ApiProfile new_login_profile(const std::string& name, const std::string& payload, const std::string& workspace,
                             bool use_proxy, const std::string& model) {
  ApiProfile p;
  p.id = uuid::new_v4();
  p.name = name;
  p.provider = "anthropic-oauth";
  p.tool_id = agents::kClaude.id;
  p.model = model;
  p.use_proxy = use_proxy;
  p.key_auth_type = "auto";
  p.auth_type = "oauth";
  p.oauth_payload = payload;
  p.workspace_id = workspace;
  return p;
}

// The account of a login: locally from .claude.json, remotely from the host's.
std::optional<std::string> remote_account_email(remote::RemoteShell& shell) {
  auto text = shell.read_file(kRemoteClaudeJson);
  if (!text.ok()) return std::nullopt;
  return app::claude_json_oauth_email(*text);
}

// Saves the login in place before a new one is added; every failure makes it report false.
bool auto_backup_current_login(const db::Database& db, const std::string& workspace, remote::RemoteShell* shell) {
  std::optional<std::string> creds;
  if (shell) {
    auto r = shell->read_file(kRemoteCreds);
    if (r.ok() && !text::trim(*r).empty()) creds = std::move(*r);
  } else {
    creds = read_claude_credentials_text();
  }
  if (!creds || !claude_oauth_access_token(*creds).ok()) return false;
  auto email = shell ? remote_account_email(*shell) : read_claude_account_email();
  if (email && find_account_profile(db, workspace, *email)) return false;
  auto payload = build_claude_oauth_envelope(*creds, email);
  if (!payload.ok()) return false;
  std::string name = email ? *email : "自动备份 " + time_text::local_now("%Y-%m-%d %H:%M");
  bool proxy = shell ? false : global_proxy_for_new_profile(db);
  if (!db::insert_api_profile_row(db, new_login_profile(name, *payload, workspace, proxy, "")).ok()) return false;
  log::info(kLog, std::string(shell ? "远程新建账号前已自动备份当前 OAuth 为档案: " : "新建账号前已自动备份当前 OAuth 为档案: ") +
                      name);
  return true;
}

// A stale sidecar of an earlier attempt is archived, never overwritten.
Status<> archive_login_sidecar(const stdfs::path& path, const std::string& fallback) {
  if (!present(path)) return ok_unit();
  std::string name = path.filename().string();
  if (!text::is_valid_utf8(name)) name = fallback;
  auto target = path.parent_path() /
                (name + "." + time_text::local_now("%Y%m%d-%H%M%S") + "-" + uuid::new_v4().substr(0, 6));
  std::error_code ec;
  stdfs::rename(path, target, ec);
  if (ec) return err("归档历史 " + path.string() + " 失败: " + AppError::io_message(ec));
  return ok_unit();
}

Result<stdfs::path> claude_json_adding_new_path() {
  TRY_ASSIGN(auto cj, agents::claude_json_path());
  if (!cj.has_parent_path()) return err(std::string("无法定位 .claude.json 父目录"));
  return cj.parent_path() / ".claude.json.adding-new";
}

void reset_quota_after_login(const db::Database& db, const std::optional<std::string>& email) {
  if (!email) return;
  std::string key = text::fold_ascii(text::trim(*email));
  if (key.empty()) return;
  auto services = app::make_profile_import_services(db);
  if (auto s = services->reset_quota_state(std::string(agents::kClaude.id), key); !s.ok())
    log::warn("brinvel_lib::services::quota", "[额度监控] 复位账号 claude-code:" + key + " 的失败态失败: " +
                                                  s.error().text());
}

Status<> restore_claude_json_from(const stdfs::path& sidecar, const stdfs::path& claude_json) {
  if (!present(sidecar)) return ok_unit();
  if (auto s = agents::restore_private_file(sidecar, claude_json); !s.ok())
    return err("还原 .claude.json 失败: " + s.error().text());
  return ok_unit();
}

const char* kKeyEnvVars[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                             "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                             "ANTHROPIC_DEFAULT_HAIKU_MODEL", "CLAUDE_CODE_SUBAGENT_MODEL"};

// A remote JSON file: missing or blank is {}; unparsable text fails.
Result<Json> read_remote_json(remote::RemoteShell& shell, const std::string& path, const std::string& label) {
  TRY_ASSIGN(auto text, shell.read_file_if_present(path));
  if (!text || text::trim(*text).empty()) return Json::object();
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err("远程 " + label + " 解析失败: " + parsed.error().text());
  return std::move(*parsed);
}

Status<> write_remote_json(remote::RemoteShell& shell, const std::string& path, const Json& value) {
  return shell.write_file(path, fs::pretty_json(value));
}

Result<bool> clear_remote_anthropic_env(remote::RemoteShell& shell) {
  TRY_ASSIGN(Json settings, read_remote_json(shell, kRemoteSettings, "settings.json"));
  if (!settings.is_object()) return false;
  bool removed = false;
  if (settings.contains("env") && settings["env"].is_object()) {
    Json& env = settings["env"];
    for (const char* k : kKeyEnvVars) removed = env.erase(k) > 0 || removed;
    const char* w = "CLAUDE_CODE_AUTO_COMPACT_WINDOW";
    if (env.contains(w) && (env[w] == "1000000" || env[w] == 1000000)) removed = env.erase(w) > 0 || removed;
  }
  for (const char* k : {"apiKey", "apiKeyHelper"}) removed = settings.erase(k) > 0 || removed;
  if (!removed) return false;
  TRY(write_remote_json(shell, kRemoteSettings, settings));
  log::info(kLog, "[remote] 已清理远端 ~/.claude/settings.json 的 ANTHROPIC_* env");
  return true;
}

void tighten_remote_credentials(remote::RemoteShell& shell) {
  auto r = shell.exec("chmod 600 \"" + kRemoteCreds + "\"");
  if (!r.ok())
    log::warn(kLog, "[remote] chmod 600 凭据文件失败: " + r.error().text() + " —— 远端可能留下全局可读的 token 文件");
  else if (r->status != 0)
    log::warn(kLog, "[remote] chmod 600 凭据文件失败 (exit=" + std::to_string(r->status) + "): " +
                        std::string(text::trim(r->err)) + " —— 远端可能留下全局可读的 token 文件");
}

struct RemoteReconcile {
  std::optional<std::string> email;
  bool present = false, unreadable = false, mismatch = false;
};

Result<RemoteReconcile> reconcile_remote_claude_credentials(const db::Database& db, remote::RemoteShell& shell,
                                                            const std::string& host,
                                                            const std::optional<std::string>& expected) {
  RemoteReconcile out;
  auto read = shell.read_file_if_present(kRemoteCreds);
  if (!read.ok()) {
    log::warn(kLog, "[remote] 读远端凭据失败（非「不存在」，不当作没登录）: " + read.error().text());
    out.unreadable = true;
    return out;
  }
  if (!*read) return out;
  const std::string& creds = **read;
  out.present = !text::trim(creds).empty();
  if (!claude_oauth_access_token(creds).ok()) return out;
  auto cj = shell.read_file_if_present(kRemoteClaudeJson);
  if (!cj.ok()) log::warn(kLog, "[remote] 读远端 .claude.json 失败: " + cj.error().text());
  std::optional<std::string> email = cj.ok() && *cj ? app::claude_json_oauth_email(**cj) : std::nullopt;
  if (!email || text::trim(*email).empty()) return out;
  out.email = email;
  if (!expected) {
    log::info(kLog, "[remote] 未提供期望账号，跳过凭据同步（只报告远端现状）");
    return out;
  }
  if (text::fold_ascii(*email) != text::fold_ascii(*expected)) {
    log::warn(kLog, "[remote] 远端当前账号(" + *email + ")与期望账号(" + *expected + ")不一致，本次只读不写");
    out.mismatch = true;
    return out;
  }
  vault_refresh_profile_credentials(std::string(agents::kClaude.id), email, creds);
  auto remote_expiry = db::claude_oauth_summary(creds);
  if (!remote_expiry) return out;
  TRY_ASSIGN(auto profiles, db::list_all_api_profiles(db.conn));
  for (auto& p : profiles) {
    if (p.tool_id != agents::kClaude.id || p.auth_type != "oauth" || !p.oauth_payload) continue;
    auto plain = db::decrypt_secret(*p.oauth_payload);
    if (!plain.ok()) continue;
    auto e = parse_envelope(*plain);
    if (!e.ok() || !e->email || text::fold_ascii(*e->email) != text::fold_ascii(*email)) continue;
    if (e->credentials == creds) continue;
    auto own = db::claude_oauth_summary(e->credentials);
    if (own && *own >= *remote_expiry) continue;
    TRY_ASSIGN(std::string payload, build_claude_oauth_envelope(creds, email));
    p.oauth_payload = payload;
    TRY(db::update_api_profile_row(db, p));
    log::info(kLog, "[remote] 已用远端最新凭据刷新档案 id=" + p.id + " email=" + *email);
  }
  ClaudeOAuthEnvelope probe{1, creds, email};
  auto vault = resolve_envelope_credentials(probe, std::string(agents::kClaude.id));
  auto vault_expiry = db::claude_oauth_summary(vault.credentials);
  if (vault.credentials != creds && vault_expiry && *vault_expiry > *remote_expiry) {
    if (auto s = shell.write_file(kRemoteCreds, vault.credentials); !s.ok()) {
      log::warn(kLog, "[remote] 推回远端凭据失败: " + s.error().text());
    } else {
      log::info(kLog, "[remote] 本机凭据更新鲜，已推回远端: host=" + host + " email=" + *email);
      tighten_remote_credentials(shell);
    }
  }
  return out;
}

// The credentials' path and ".switch-bak.<time>-<eight>": no quote characters,
// so it can sit inside double quotes in the host's commands.
std::string remote_switch_archive_name() {
  return std::string(kRemoteCreds) + ".switch-bak." + time_text::local_now("%Y%m%d%H%M%S") + "-" +
         uuid::new_v4().substr(0, 8);
}

// Puts the host's previous login back (or removes the pushed one when there was
// none). Only logged: the error that caused the rollback is what the user sees.
void rollback_remote_credentials(remote::RemoteShell& shell, const std::string& host,
                                 const std::optional<std::string>& archive) {
  std::string cmd = archive ? "f=\"" + kRemoteCreds + "\"; b=\"" + *archive +
                                  "\"; if [ -f \"$b\" ]; then mv -f \"$b\" \"$f\"; else exit 3; fi"
                            : "rm -f \"" + kRemoteCreds + "\"";
  auto r = shell.exec(cmd);
  const std::string kept = archive.value_or("");
  if (!r.ok())
    log::warn(kLog, "[remote] 回滚远端凭据失败: " + r.error().text() + "；归档仍在 " + kept);
  else if (r->status != 0)
    log::warn(kLog, "[remote] 回滚远端凭据失败 (exit=" + std::to_string(r->status) + "): " +
                        std::string(text::trim(r->err)) + "；归档仍在 " + kept);
  else
    log::info(kLog, "[remote] 已回滚远端 .credentials.json（host=" + host + "）");
}

// Writes a login profile's credentials to the host, the previous ones archived
// first (the three newest archives stay). Answers the archive when one was made.
Result<std::optional<std::string>> push_login_to_host(const db::Database& db, remote::RemoteShell& shell,
                                                      const std::string& host, const ApiProfile& p, bool force) {
  if (auto r = reconcile_remote_claude_credentials(db, shell, host, expected_account_email(p)); !r.ok())
    log::warn(kLog, "[remote] 切换前回收远端凭据失败（继续切换）: " + r.error().text());
  TRY_ASSIGN(std::string envelope, resolve_claude_oauth_envelope(p));
  auto e = parse_envelope(envelope);
  if (!e.ok()) return err("解析 envelope 失败: " + e.error().text());
  TRY(claude_oauth_access_token(e->credentials));
  TRY(check_refresh_expiry(e->credentials, force,
                           "[remote] 用户确认强制切换：OAuth 档案的 refreshToken 记录显示已于 {} 过期，仍照写远端"));

  const std::string name = remote_switch_archive_name();
  TRY_ASSIGN(auto r, shell.exec("set -e; d=\"" + kRemoteClaudeDir + "\"; mkdir -p \"$d\"; f=\"$d/.credentials.json\"; "
                                "if [ -f \"$f\" ]; then cp \"$f\" \"" + name + "\" && echo ARCHIVED; fi; { " +
                                remote::remote_retention_script(".switch-bak.", 3) + " } || true"));
  if (r.status != 0)
    return err("归档远端原凭据失败 (exit=" + std::to_string(r.status) + "): " + std::string(text::trim(r.err)));
  std::optional<std::string> archive;
  if (contains(r.out, "ARCHIVED")) archive = name;

  // The credentials travel on the channel's input, never on a command line.
  if (auto s = shell.write_file(kRemoteCreds, e->credentials); !s.ok()) {
    rollback_remote_credentials(shell, host, archive);
    return err("写入远端 .credentials.json 失败: " + s.error().text());
  }
  tighten_remote_credentials(shell);
  auto account = [&]() -> Status<> {
    TRY_ASSIGN(Json cj, read_remote_json(shell, kRemoteClaudeJson, ".claude.json"));
    if (!cj.is_object()) return err(std::string("远端 ~/.claude.json 顶层不是 JSON 对象，拒绝覆盖"));
    set_claude_json_account(cj, e->email);
    return write_remote_json(shell, kRemoteClaudeJson, cj);
  };
  if (auto s = account(); !s.ok()) {
    rollback_remote_credentials(shell, host, archive);
    return err(s.error());
  }
  log::info(kLog, "[remote] OAuth 档案凭据已推到远端: host=" + host + " email=" + e->email.value_or(""));
  return archive;
}

void judge_env(const Json& settings, ClaudeAuthStatus& st) {
  const Json* env = settings.is_object() && settings.contains("env") ? &settings["env"] : nullptr;
  if (!env || !env->is_object()) return;
  auto nonempty = [](const Json& v) { return v.is_string() && !v.get<std::string>().empty(); };
  if (env->contains("ANTHROPIC_API_KEY")) st.hasApiKey = nonempty((*env)["ANTHROPIC_API_KEY"]);
  else if (env->contains("ANTHROPIC_AUTH_TOKEN")) st.hasApiKey = nonempty((*env)["ANTHROPIC_AUTH_TOKEN"]);
  if (env->contains("ANTHROPIC_BASE_URL") && (*env)["ANTHROPIC_BASE_URL"].is_string())
    st.currentBaseUrl = (*env)["ANTHROPIC_BASE_URL"].get<std::string>();
}

void set_mode(ClaudeAuthStatus& st) { st.mode = st.hasApiKey ? "api_key" : st.hasOAuth ? "oauth" : "none"; }

std::optional<ClaudeAccountInfo> info_or_null(ClaudeAccountInfo info) {
  if (!info.email && !info.plan && !info.expiresAt) return std::nullopt;
  return info;
}

}  // namespace

bool global_proxy_for_new_profile(const db::Database& db) {
  auto on = app::proxy_enabled_for(db, std::string(agents::kClaude.id));
  if (on.ok()) return *on;
  log::warn(kLog, "读取全局代理设置失败，新建 OAuth 档案按不使用代理处理: " + on.error().text());
  return false;
}

Status<> remove_claude_credentials_file() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  std::error_code ec;
  stdfs::remove(dir / ".credentials.json", ec);
  if (ec) return err("删除 .credentials.json 失败: " + AppError::io_message(ec));
  return ok_unit();
}

// .claude.json as a change of login must find it: missing, or a JSON object.
// Checked before the first file changes, so a refusal leaves everything as it was.
Status<> check_claude_json_rewritable() {
  TRY_ASSIGN(auto path, agents::claude_json_path());
  if (!present(path)) return ok_unit();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 .claude.json 失败: " + text.error().text());
  auto parsed = parse_json(*text);
  if (!parsed.ok()) return err("解析 .claude.json 失败（拒绝覆盖以保护用户配置）: " + parsed.error().text());
  if (!parsed->is_object()) return err(std::string(".claude.json 顶层不是 JSON 对象，拒绝覆盖"));
  return ok_unit();
}

Status<> clear_claude_json_login() {
  TRY_ASSIGN(auto path, agents::claude_json_path());
  if (!present(path)) return ok_unit();
  TRY(check_claude_json_rewritable());
  TRY(agents::update_private_json(path, "解析 .claude.json 失败（拒绝覆盖以保护用户配置）: ", [](Json& doc) -> Status<> {
    doc.erase("email");
    doc.erase("oauthAccount");
    return ok_unit();
  }));
  return ok_unit();
}

Result<PrepareNewLoginResult> prepare_new_account_login(const db::Database& db, const remote::RemoteShells* hosts,
                                                        const std::optional<std::string>& workspace_id) {
  const std::string workspace = workspace_id.value_or("local");
  if (auto host = remote::remote_host_of(workspace)) {
    TRY_ASSIGN(auto shell, host_shell(hosts, *host));
    PrepareNewLoginResult out{"远程 " + *host + ":~/.claude", auto_backup_current_login(db, workspace, shell.get())};
    TRY_ASSIGN(auto r, shell->exec("set -e; d=\"" + kRemoteClaudeDir + "\"; mkdir -p \"$d\"; f=\"$d/.credentials.json\"; "
                                   "b=\"$f.adding-new\"; if [ -f \"$b\" ]; then mv \"$b\" \"$b.$(date +%s%N)\"; fi; "
                                   "if [ -f \"$f\" ]; then mv \"$f\" \"$b\"; fi"));
    if (r.status != 0)
      return err("远程备份凭证失败 (exit=" + std::to_string(r.status) + "): " + std::string(text::trim(r.err)));
    return out;
  }
  TRY(check_claude_json_rewritable());
  PrepareNewLoginResult out;
  out.silentImported = auto_backup_current_login(db, workspace, nullptr);
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建配置目录失败: " + AppError::io_message(ec));
  const auto creds = dir / ".credentials.json";
  const auto sidecar = dir / ".credentials.json.adding-new";
  TRY(archive_login_sidecar(sidecar, ".credentials.json.adding-new"));
  if (present(creds)) {
    auto text = fs::read_file(creds);
    if (!text.ok()) return err("备份当前 Claude 凭证失败: " + text.error().text());
    if (auto s = write_private_text(sidecar, *text); !s.ok()) return err("备份当前 Claude 凭证失败: " + s.error().text());
  }
  TRY_ASSIGN(auto claude_json, agents::claude_json_path());
  TRY_ASSIGN(auto json_sidecar, claude_json_adding_new_path());
  TRY(archive_login_sidecar(json_sidecar, ".claude.json.adding-new"));
  if (present(claude_json)) {
    // The copy holds the account: it is private whatever mode .claude.json has.
    auto text = fs::read_settings_file(claude_json);
    if (!text.ok()) return err("备份 .claude.json 失败: " + text.error().text());
    if (auto s = write_private_text(json_sidecar, *text); !s.ok()) return err("备份 .claude.json 失败: " + s.error().text());
    TRY(clear_claude_json_login());
  }
  if (auto s = remove_claude_credentials_file(); !s.ok()) {
    if (present(json_sidecar))
      if (auto back = agents::restore_private_file(json_sidecar, claude_json); !back.ok())
        log::warn(kLog, "清空登录态失败后还原 .claude.json 也失败: " + back.error().text());
    return err("清空本机 Claude 登录态失败: " + s.error().text());
  }
  out.claudeConfigDir = dir.string();
  return out;
}

Result<ApiProfile> finalize_new_account_login(const db::Database& db, const remote::RemoteShells* hosts,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& workspace_id,
                                              const std::optional<std::string>& model) {
  const std::string workspace = workspace_id.value_or("local");
  const auto host = remote::remote_host_of(workspace);
  std::shared_ptr<remote::RemoteShell> shell;
  std::string creds;
  if (host) {
    TRY_ASSIGN(shell, host_shell(hosts, *host));
    auto r = shell->read_file_if_present(kRemoteCreds);
    if (!r.ok()) return err("读取远程新凭证失败: " + r.error().text());
    if (!*r) return err(std::string("尚未检测到新登录的凭证（请在内置终端完成 claude /login）"));
    creds = std::move(**r);
  } else {
    TRY(agents::claude_config_dir());
    auto text = read_claude_credentials_text();
    if (!text) return err(std::string("尚未检测到新登录的凭证（请在内置终端完成 claude /login）"));
    creds = std::move(*text);
  }
  TRY(claude_oauth_access_token(creds));
  auto email = shell ? remote_account_email(*shell) : read_claude_account_email();
  std::optional<ApiProfile> existing = email ? find_account_profile(db, workspace, *email) : std::nullopt;
  TRY_ASSIGN(std::string payload, build_claude_oauth_envelope(creds, email));
  std::optional<std::string> given_name;
  if (name && !text::trim(*name).empty()) given_name = std::string(text::trim(*name));
  std::string id;
  if (existing) {
    ApiProfile p = *existing;
    if (given_name) p.name = *given_name;
    if (model) p.model = *model;
    p.auth_type = "oauth";
    p.oauth_payload = payload;
    TRY(db::update_api_profile_row(db, p));
    log::info(kLog, std::string(host ? "远程已存在同 email OAuth 档案，替换 oauth_payload: id="
                                     : "已存在同 email OAuth 档案，替换 oauth_payload: id=") +
                        p.id + ", email=" + email.value_or(""));
    id = p.id;
  } else {
    std::string n = given_name ? *given_name : email ? *email : "新 OAuth 档案";
    bool proxy = host ? false : global_proxy_for_new_profile(db);
    ApiProfile p = new_login_profile(n, payload, workspace, proxy, model.value_or(""));
    TRY(db::insert_api_profile_row(db, p));
    id = p.id;
  }
  // Only now that the new login is stored may the set-aside one go.
  if (shell) {
    (void)shell->exec("rm -f \"" + kRemoteCreds + ".adding-new\"");
  } else {
    std::error_code ec;
    if (auto dir = agents::claude_config_dir(); dir.ok()) stdfs::remove(*dir / ".credentials.json.adding-new", ec);
    if (auto j = claude_json_adding_new_path(); j.ok()) stdfs::remove(*j, ec);
  }
  if (host) {
    TRY(set_active_api_profile(db, workspace, std::string(agents::kClaude.id), id));
  } else {
    TRY(activate_claude_code_profile_local(db, id));
  }
  vault_write_profile_credentials(std::string(agents::kClaude.id), email, creds);
  reset_quota_after_login(db, email);
  TRY_ASSIGN(auto stored, get_api_profile_by_id(db, id));
  if (!stored) return err(std::string("入库后无法查询到新档案"));
  return std::move(*stored);
}

Status<> abort_new_account_login(const remote::RemoteShells* hosts, const std::optional<std::string>& workspace_id) {
  const std::string workspace = workspace_id.value_or("local");
  if (auto host = remote::remote_host_of(workspace)) {
    TRY_ASSIGN(auto shell, host_shell(hosts, *host));
    TRY_ASSIGN(auto r, shell->exec("f=\"" + kRemoteCreds + "\"; b=\"$f.adding-new\"; if [ -f \"$b\" ]; then "
                                   "if [ -f \"$f\" ]; then mv \"$f\" \"$f.aborted.$(date +%s%N)\" 2>/dev/null || true; "
                                   "fi; mv \"$b\" \"$f\"; fi"));
    if (r.status != 0)
      return err("远程还原凭证失败 (exit=" + std::to_string(r.status) + "): " + std::string(text::trim(r.err)));
    return ok_unit();
  }
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  TRY_ASSIGN(auto claude_json, agents::claude_json_path());
  TRY_ASSIGN(auto json_sidecar, claude_json_adding_new_path());
  const auto creds = dir / ".credentials.json";
  const auto sidecar = dir / ".credentials.json.adding-new";
  if (present(creds)) {
    auto text = fs::read_file(creds);
    Status<> kept = text.ok() ? write_private_text(dir / (".credentials.json.aborted." +
                                                          time_text::local_now("%Y%m%d-%H%M%S")),
                                                   *text)
                              : Status<>(err(text.error().text()));
    if (!kept.ok()) log::warn(kLog, "归档被放弃的登录凭证失败: " + kept.error().text());
  }
  auto removed = remove_claude_credentials_file();
  if (!removed.ok()) log::warn(kLog, "清除本次放弃的登录凭证失败: " + removed.error().text());
  if (present(sidecar)) {
    std::error_code ec;
    stdfs::rename(sidecar, creds, ec);
    if (ec) return err("还原 .credentials.json 失败: " + AppError::io_message(ec));
    return restore_claude_json_from(json_sidecar, claude_json);
  }
  TRY(restore_claude_json_from(json_sidecar, claude_json));
  if (!removed.ok()) return err("清除本次登录的凭证失败: " + removed.error().text());
  return ok_unit();
}

Status<> clear_claude_oauth_login_state(const std::optional<std::string>& workspace_id) {
  if (remote::remote_host_of(workspace_id.value_or("local")))
    return err(std::string("远程 workspace 请在该主机终端执行 `claude /logout` 清除登录态"));
  TRY(check_claude_json_rewritable());
  (void)backup_claude_credentials();
  TRY(remove_claude_credentials_file());
  return clear_claude_json_login();
}

Result<ApiProfile> import_claude_oauth_as_profile(const db::Database& db, const std::string& name) {
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return err(std::string("档案名称不能为空"));
  auto creds = read_claude_credentials_text();
  if (!creds) return err(std::string("读取 Claude 凭证失败：本机未登录 OAuth 账号"));
  TRY(claude_oauth_access_token(*creds));
  TRY_ASSIGN(std::string payload, build_claude_oauth_envelope(*creds, read_claude_account_email()));
  ApiProfile p = new_login_profile(trimmed, payload, "local", global_proxy_for_new_profile(db), "");
  TRY(db::insert_api_profile_row(db, p));
  TRY_ASSIGN(auto stored, get_api_profile_by_id(db, p.id));
  if (!stored) return err(std::string("导入 OAuth 档案后无法查询到记录"));
  return std::move(*stored);
}

Result<std::optional<ClaudeAccountInfo>> get_claude_account_info(const db::Database& db, const remote::RemoteShells* hosts,
                                                                 const std::optional<std::string>& profile_id,
                                                                 const std::optional<std::string>& workspace_id) {
  using Out = std::optional<ClaudeAccountInfo>;
  if (profile_id) {
    TRY_ASSIGN(auto found, get_api_profile_by_id(db, *profile_id));
    if (!found || found->auth_type != "oauth" || !found->oauth_payload) return Out{};
    TRY_ASSIGN(std::string text, resolve_claude_oauth_envelope(*found));
    auto e = parse_envelope(text);
    if (!e.ok()) return Out{};
    ClaudeAccountInfo info{e->email, std::nullopt, std::nullopt};
    if (auto s = parse_claude_oauth_credentials(e->credentials)) {
      info.plan = s->subscription_type;
      info.expiresAt = s->expires_at;
    }
    return Out{info};
  }
  const std::string workspace = workspace_id.value_or("local");
  ClaudeAccountInfo info;
  if (auto host = remote::remote_host_of(workspace)) {
    auto shell = host_shell(hosts, *host);
    if (!shell.ok()) return err("读取远程凭证失败: " + shell.error().text());
    auto read = (*shell)->read_file_if_present(kRemoteCreds);
    if (!read.ok()) return err("读取远程凭证失败: " + read.error().text());
    if (!*read) return Out{};
    const std::string& creds = **read;
    if (auto s = parse_claude_oauth_credentials(creds)) {
      info.plan = s->subscription_type;
      info.expiresAt = s->expires_at;
    }
    info.email = remote_account_email(**shell);
    return info_or_null(info);
  }
  // Without a readable login file nothing is known about the current account.
  auto creds = read_claude_credentials_text();
  if (!creds || !parse_json(*creds).ok()) return Out{};
  if (auto s = parse_claude_oauth_credentials(*creds)) {
    info.plan = s->subscription_type;
    info.expiresAt = s->expires_at;
  }
  info.email = read_claude_account_email();
  return info_or_null(info);
}

Result<ClaudeAuthStatus> get_claude_auth_status(const remote::RemoteShells* hosts,
                                                const std::optional<std::string>& workspace_id) {
  ClaudeAuthStatus st;
  const std::string workspace = workspace_id.value_or("local");
  if (auto host = remote::remote_host_of(workspace)) {
    auto shell = host_shell(hosts, *host);
    if (shell.ok()) {
      auto has = [&](const std::string& p) {
        auto r = (*shell)->file_exists(p);
        return r.ok() && *r;
      };
      st.hasOAuth = has(kRemoteCreds) || has(std::string(kRemoteCreds) + ".official-backup");
      auto text = (*shell)->read_file(kRemoteSettings);
      if (text.ok() && !text::trim(*text).empty())
        if (auto parsed = parse_json(*text); parsed.ok()) judge_env(*parsed, st);
    }
    set_mode(st);
    return st;
  }
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  st.hasOAuth = present(dir / ".credentials.json") || present(dir / ".credentials.json.official-backup");
  if (present(dir / "settings.json")) {
    auto text = fs::read_file(dir / "settings.json");
    if (text.ok())
      if (auto parsed = parse_json(*text); parsed.ok()) judge_env(*parsed, st);
  }
  set_mode(st);
  return st;
}

Result<EnsureRemoteOnboardingResult> ensure_remote_claude_onboarding(const db::Database& db,
                                                                     const remote::RemoteShells* hosts,
                                                                     const std::string& workspace) {
  log::info(kLog, "[remote] ensure_remote_claude_onboarding called, workspace=" + workspace);
  EnsureRemoteOnboardingResult out;
  auto host = remote::remote_host_of(workspace);
  if (!host) {
    out.status = "no_op_local";
    return out;
  }
  TRY_ASSIGN(auto shell, host_shell(hosts, *host));
  TRY_ASSIGN(Json cj, read_remote_json(*shell, kRemoteClaudeJson, ".claude.json"));
  if (!cj.is_object()) cj = Json::object();
  bool changed = false;
  for (const char* k : {"hasCompletedOnboarding", "bypassPermissionsModeAccepted"}) {
    if (!(cj.contains(k) && cj[k] == true)) {
      cj[k] = true;
      changed = true;
    }
  }
  if (changed) {
    TRY(write_remote_json(*shell, kRemoteClaudeJson, cj));
    log::info(kLog, "[remote] 已写入远端 ~/.claude.json: hasCompletedOnboarding=true, bypassPermissionsModeAccepted=true");
  } else {
    log::info(kLog, "[remote] 远端 ~/.claude.json 已含 onboarding + bypass 标记，跳过写入");
  }
  TRY_ASSIGN(auto active, find_active_profile(db, workspace, std::string(agents::kClaude.id)));
  auto clean = [&]() -> std::optional<bool> {
    auto r = clear_remote_anthropic_env(*shell);
    if (!r.ok()) {
      log::warn(kLog, "[remote] 清理远端 ANTHROPIC_* env 失败: " + r.error().text());
      return std::nullopt;
    }
    return *r;
  };
  if (!active) {
    log::info(kLog, "[remote] workspace " + workspace +
                        " 没有 active Claude Profile，清理远端 ANTHROPIC_* env 后仅写 onboarding 标记。用户可在远端 PTY 跑 claude "
                        "/login 自助登录，或在 设置→Claude Code 启用 Profile。");
    (void)clean();
    out.status = "onboarding_only_no_profile";
    return out;
  }
  const ApiProfile& p = *active;
  if (p.auth_type != "api_key") {
    log::info(kLog, "[remote] workspace " + workspace + " active Profile 是 " + p.auth_type +
                        " 类型，清理远端 settings.json 的 ANTHROPIC_* env 让 OAuth 接管");
    out.clearedEnv = clean();
    auto r = reconcile_remote_claude_credentials(db, *shell, *host, expected_account_email(p));
    if (!r.ok()) {
      log::warn(kLog, "[remote] spawn 前对账远端凭据失败: " + r.error().text());
      out.status = "oauth_credentials_missing";
      return out;
    }
    out.remoteAccountEmail = r->email;
    out.status = r->unreadable                ? "oauth_credentials_unreadable"
                 : r->present && r->mismatch ? "oauth_account_mismatch"
                 : r->present                ? "oauth_credentials_present"
                                             : "oauth_credentials_missing";
    return out;
  }
  if (p.api_key.empty()) {
    log::warn(kLog, "[remote] workspace " + workspace + " Profile 的 api_key 为空，清理残留 env 后跳过写入");
    (void)clean();
    out.status = "onboarding_only_empty_key";
    return out;
  }
  log::info(kLog, "[remote] ensure_remote_claude_onboarding: 找到 active Profile name=" + p.name +
                      ", base_url=" + p.base_url);
  TRY_ASSIGN(Json settings, read_remote_json(*shell, kRemoteSettings, "settings.json"));
  if (!settings.is_object()) settings = Json::object();
  if (!settings.contains("env") || !settings["env"].is_object()) settings["env"] = Json::object();
  Json& env = settings["env"];
  const bool token = p.key_auth_type == "auth_token";
  env.erase(token ? "ANTHROPIC_API_KEY" : "ANTHROPIC_AUTH_TOKEN");
  env[token ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY"] = p.api_key;
  if (!p.base_url.empty()) env["ANTHROPIC_BASE_URL"] = p.base_url;
  else env.erase("ANTHROPIC_BASE_URL");
  TRY(write_remote_json(*shell, kRemoteSettings, settings));
  if (!token) {
    auto approve = [&]() -> Status<> {
      std::string tail = p.api_key.size() > 20 ? p.api_key.substr(p.api_key.size() - 20) : p.api_key;
      TRY_ASSIGN(Json doc, read_remote_json(*shell, kRemoteClaudeJson, ".claude.json"));
      if (!doc.is_object()) doc = Json::object();
      if (!doc.contains("customApiKeyResponses") || !doc["customApiKeyResponses"].is_object())
        doc["customApiKeyResponses"] = Json{{"approved", Json::array()}, {"rejected", Json::array()}};
      Json& responses = doc["customApiKeyResponses"];
      if (!responses.contains("approved") || !responses["approved"].is_array()) responses["approved"] = Json::array();
      Json& approved = responses["approved"];
      if (std::find(approved.begin(), approved.end(), Json(tail)) != approved.end()) return ok_unit();
      approved.push_back(tail);
      TRY(write_remote_json(*shell, kRemoteClaudeJson, doc));
      log::info(kLog, "[remote] 已批准自定义 API Key（customApiKeyResponses.approved += key 末20位）");
      return ok_unit();
    };
    if (auto s = approve(); !s.ok())
      log::warn(kLog, "[remote] 写入 customApiKeyResponses.approved 失败（claude 可能仍会弹批准提示）: " + s.error().text());
  }
  log::info(kLog, "[remote] ensure_remote_claude_onboarding 写入完成: settings.json env 已注入");
  out.status = "written";
  out.wroteApiKey = true;
  out.wroteBaseUrl = !p.base_url.empty();
  return out;
}

Status<> switch_remote_claude_profile(const db::Database& db, const remote::RemoteShells* hosts,
                                     const std::string& workspace, const std::optional<std::string>& id, bool force) {
  log::info(kLog, "[remote] switch_api_profile in workspace=" + workspace + " id=" + id.value_or(""));
  auto host = remote::remote_host_of(workspace);
  if (!host) return err("不是远程工作区: " + workspace);
  // An unreachable host is reported before anything, the active profile included, changes.
  TRY_ASSIGN(auto shell, host_shell(hosts, *host));
  bool pushed = false;
  std::optional<std::string> archive;
  if (id) {
    TRY_ASSIGN(auto found, get_api_profile_by_id(db, *id));
    if (!found) return err("API 配置 '" + *id + "' 不存在");
    if (found->auth_type == "oauth") {
      TRY_ASSIGN(archive, push_login_to_host(db, *shell, *host, *found, force));
      pushed = true;
    }
  }
  if (auto s = set_active_api_profile(db, workspace, std::string(agents::kClaude.id), id); !s.ok()) {
    if (pushed) {
      log::warn(kLog, "[remote] DB 激活失败，回滚远端凭据: " + s.error().text());
      rollback_remote_credentials(*shell, *host, archive);
    }
    return s;
  }
  auto ensured = ensure_remote_claude_onboarding(db, hosts, workspace);
  if (!ensured.ok()) {
    if (!pushed) return err(ensured.error());
    log::warn(kLog, "[remote] 凭据已切到远端，但写 onboarding / 清 env 失败（不影响凭据本身）: " + ensured.error().text());
    return ok_unit();
  }
  if (pushed && ensured->status != "oauth_credentials_present")
    log::warn(kLog, "[remote] 凭据刚写入远端，但复查状态为 " + ensured->status + "（远端账号=" +
                        ensured->remoteAccountEmail.value_or("") + "）—— 写入可能未落到位");
  log::info(kLog, "[remote] switch_api_profile 完成: workspace=" + workspace + " ensure_status=" + ensured->status);
  return ok_unit();
}

}  // namespace brinvel::api_profiles
