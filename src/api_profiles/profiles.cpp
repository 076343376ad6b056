/*
 * Stores, edits, copies and switches API profiles, and derives the environment variables they
 * stand for. A local switch runs as a small transaction: a mark in the settings table, private
 * snapshots of the affected files, the new files, then the activation in the database, with the
 * files put back if either of the last two fails. If the process dies midway, the mark names the
 * target and finish_interrupted_claude_switch runs the switch again. Sweeps remove snapshots that
 * such a death leaves behind. Switches for a remote workspace are handed to
 * switch_remote_claude_profile instead.
 */
#include "api_profiles/profiles.h"
#include "agents/agent.h"
#include "agents/paths.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include "api_profiles/claude_accounts.h"
#include "api_profiles/claude_files.h"
#include "api_profiles/claude_login.h"
#include "base/casefold.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "database/settings.h"

namespace brinvel::api_profiles {
namespace {

constexpr const char* kProfilesLog = "brinvel_lib::services::api_profiles";
// Serves both as the list check_env_conflicts looks through and as the list of names
// remove_env_var accepts, so a new name here can be reported and removed alike.
constexpr const char* kConflictVars[] = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL"};

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

AppError profile_missing(const std::string& id) { return AppError::not_found("API 配置 '" + id + "' 不存在"); }

// Accepts a whole decimal part from 0 to 255. "256" fails on the range and "1a" because parsing
// stops before the end of the part.
bool is_byte(std::string_view part, int& value) {
  if (part.empty() || part.size() > 3) return false;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  return ec == std::errc() && p == part.data() + part.size() && value >= 0 && value <= 255;
}

// Looks at the link itself and does not follow it, so a dangling symlink counts as present. Taken
// for absent, it would get a snapshot without a copy, and a rollback would delete the link.
bool profile_file_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec)) && !ec;
}

// The state of one file before a switch. The copy lies in the same directory as the file; label is
// used in log lines only.
struct Snapshot {
  stdfs::path file;
  std::optional<stdfs::path> copy;  // none: the file did not exist before the switch
  const char* label;
};

// Snapshot names are built with this marker and the sweep searches for it. After a change, copies
// left under the old marker would no longer be found.
constexpr std::string_view kSwitching = ".switching.";

// Used for the snapshot copies and for the writes that put files back, so neither leaves a further
// backup with the same secrets.
fs::AtomicWriteOptions snapshot_write() {
  fs::AtomicWriteOptions o;
  o.backup = false;
  o.private_file = true;  // the copies hold the key and the login
  o.new_file_mode = 0600;
  return o;
}

// Puts each file back as it was before the switch, atomically and under the
// same guard as every other writer of the file; a file already as it was is
// left alone.
void restore_switch_snapshots(const std::vector<Snapshot>& set) {
  for (const auto& s : set) {
    std::error_code ec;
    if (s.copy) {
      auto saved = fs::read_file(*s.copy);
      Status<> put = saved.ok() ? Status<>(ok_unit()) : Status<>(saved.error());
      if (saved.ok()) {
        fs::UpdateOptions o;
        o.write = snapshot_write();
        // Asked for only when putting a file back; the copies themselves are written without it.
        o.write.durable = true;
        auto r = fs::update_file(
            s.file,
            [&](const std::optional<std::string>& now) -> Result<std::optional<std::string>> {
              if (now == *saved) return std::optional<std::string>();
              return std::optional<std::string>(*saved);
            },
            o);
        if (!r.ok()) put = r.error();
      }
      // A file that cannot be put back is logged and the loop goes on, so one failure does not
      // keep the others from being restored.
      if (!put.ok()) log::warn(kProfilesLog, std::string("回滚 ") + s.label + " 失败: " + put.error().text());
      stdfs::remove(*s.copy, ec);
    } else {
      // The file did not exist before, so going back means removing what the switch may have
      // created.
      stdfs::remove(s.file, ec);
    }
  }
}

Status<> switch_local_files(const db::Database& db, const std::optional<std::string>& id, bool force);

// The mark is in the database before any file is touched, and stays there if the process dies
// inside switch_local_files.
Status<> switch_local(const db::Database& db, const std::optional<std::string>& id, bool force) {
  return with_switch_mark(db, kPendingClaudeSwitch, id, [&] { return switch_local_files(db, id, force); });
}

// The order matters: sweep old copies, snapshot every file, write the new login, activate it in
// the database, sync the proxy, drop the copies. Nothing is changed before all snapshots exist. An
// id of none switches to the official login.
Status<> switch_local_files(const db::Database& db, const std::optional<std::string>& id, bool force) {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  sweep_stale_switching_snapshots(dir);
  TRY_ASSIGN(auto claude_json, agents::claude_json_path());
  // .claude.json may lie outside the config directory, and its snapshot is written beside it, so
  // that directory is swept as well.
  if (claude_json.has_parent_path()) sweep_stale_switching_snapshots(claude_json.parent_path());
  if (!claude_json.has_parent_path()) return err(std::string("无法定位 .claude.json 父目录"));

  // "{file}.switching.{pid}.{stamp}": the pid tells a later switch that the writer is gone.
  const std::string stamp =
      std::to_string(::getpid()) + "." + time_text::local_now("%Y%m%d-%H%M%S") + "-" + uuid::new_v4().substr(0, 8);
  // One file to snapshot; failure is the beginning of the error text when its copy cannot be made.
  struct Plan {
    stdfs::path file;
    const char* label;
    const char* failure;
  };
  // A rollback covers exactly these files. Code that makes a switch write another one has to add
  // it here, or a failed switch would leave that file changed.
  const std::vector<Plan> plan = {
      {dir / ".credentials.json", ".credentials.json", "快照 .credentials.json 失败: "},
      {dir / "settings.json", "settings.json", "快照 settings.json 失败: "},
      {claude_json, ".claude.json", "快照 .claude.json 失败: "},
      {dir / ".credentials.json.official-backup", ".official-backup", "快照 .official-backup 失败: "},
  };
  std::vector<Snapshot> snapshots;
  // For the paths that need no rollback. restore_switch_snapshots removes the copies itself.
  auto drop_snapshots = [&] {
    for (const auto& s : snapshots) {
      std::error_code ec;
      if (s.copy) stdfs::remove(*s.copy, ec);
    }
  };
  for (const auto& p : plan) {
    Snapshot s{p.file, std::nullopt, p.label};
    if (profile_file_present(p.file)) {
      auto copy = p.file.parent_path() / (p.file.filename().string() + std::string(kSwitching) + stamp);
      auto bytes = fs::read_file(p.file);
      Status<> made = bytes.ok() ? fs::write_file_atomic(copy, *bytes, snapshot_write()) : Status<>(bytes.error());
      if (!made.ok()) {
        // No file has been changed at this point, so removing the copies already made is enough.
        drop_snapshots();
        return err(p.failure + made.error().text());
      }
      s.copy = copy;
    }
    snapshots.push_back(std::move(s));
  }

  // A lambda, so that every early return inside it, including those of TRY_ASSIGN, ends at the one
  // rollback below.
  auto apply = [&]() -> Status<> {
    if (!id) return apply_profile_to_claude(std::nullopt);
    // What Claude Code refreshed on disk is kept before another login replaces it.
    if (auto r = reconcile_oauth(db); !r.ok())
      log::warn(kProfilesLog, "switch 前 reconcile 失败（继续切换）: " + r.error().text());
    TRY_ASSIGN(auto found, get_api_profile_by_id(db, *id));
    if (!found) return err("API 配置 '" + *id + "' 不存在");
    // An OAuth profile replaces the login from its stored envelope and passes force on; a key
    // profile is written by apply_profile_to_claude, which has no such flag.
    if (found->auth_type == "oauth") {
      if (!found->oauth_payload) return err(std::string("OAuth 档案缺少凭证数据"));
      TRY_ASSIGN(std::string envelope, resolve_claude_oauth_envelope(*found));
      return switch_claude_profile(envelope, force);
    }
    return apply_profile_to_claude(*found);
  };
  if (auto s = apply(); !s.ok()) {
    log::warn(kProfilesLog, "Profile 切换失败，回滚文件系统: " + s.error().text());
    restore_switch_snapshots(snapshots);
    return s;
  }
  // Activation comes after the files are in place. If it fails the files go back, so they still
  // match the profile the database calls active.
  if (auto s = activate_claude_code_profile_local(db, id); !s.ok()) {
    log::warn(kProfilesLog, "Profile DB 激活失败，回滚文件系统: " + s.error().text());
    restore_switch_snapshots(snapshots);
    return s;
  }
  // Past this point the switch stands: a proxy that cannot be synced is logged and does not undo
  // it.
  if (auto s = sync_claude_settings_proxy(db); !s.ok())
    log::warn(kProfilesLog, "同步代理到 settings.json 失败（切换本身已成功）: " + s.error().text());
  drop_snapshots();
  return ok_unit();
}

}  // namespace

// Returns a risk level, "none", "local-only" or "lan-only", and the text that explains it. Only
// the text of the URL is judged; names are not resolved.
std::pair<std::string, std::string> url_risk(const std::string& base_url) {
  std::string url(text::trim(base_url));
  if (url.empty()) return {"none", ""};
  std::string host = url;
  if (auto s = host.find("://"); s != std::string::npos) host = host.substr(s + 3);
  host = host.substr(0, host.find('/'));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (auto colon = host.rfind(':'); colon != std::string::npos) {
    std::string before = host.substr(0, colon);
    if (before.find(']') == std::string::npos || before.back() == ']') host = before;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  host = text::fold_ascii(host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host.rfind("127.", 0) == 0)
    return {"local-only",
            "这是本机环回地址，复制到远程主机后会指向那台服务器自己，几乎肯定连不通。导入后请把它改成远端能访问的地址。"};
  if (host == "0.0.0.0") return {"local-only", "0.0.0.0 是监听地址不是访问地址，复制过去无法作为客户端端点使用。"};
  std::vector<int> parts;
  size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    int v = 0;
    if (!is_byte(std::string_view(host).substr(start, dot == std::string::npos ? std::string::npos : dot - start), v))
      break;
    parts.push_back(v);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The dots are counted too, because the loop merely stops at a bad part: "10.0.0.1.example"
  // yields four parts but has four dots, so it is a name and not an address.
  bool quad = parts.size() == 4 && std::count(host.begin(), host.end(), '.') == 3;
  if (quad && (parts[0] == 10 || (parts[0] == 192 && parts[1] == 168) || (parts[0] == 169 && parts[1] == 254) ||
               (parts[0] == 172 && parts[1] >= 16 && parts[1] <= 31)))
    return {"lan-only", "这是内网地址，只有当远程主机与它在同一个局域网时才通。"};
  return {"none", ""};
}

// Blanks alone count as empty for both fields. create_api_profile passes false for key_required,
// so it accepts a profile without a key.
Status<> check_new_key_profile(std::string_view name, std::string_view api_key, bool key_required) {
  if (text::trim(name).empty()) return err(std::string("档案名称不能为空"));
  if (key_required && text::trim(api_key).empty()) return err(std::string("API Key 不能为空"));
  return ok_unit();
}

// Makes a key profile for Claude Code, in the "local" workspace unless one is given. The new row
// is read back, so the caller gets what the database holds and not the local struct.
Result<ApiProfile> create_api_profile(const db::Database& db, const ProfileInput& in,
                                      const std::optional<std::string>& workspace_id) {
  TRY(check_new_key_profile(in.name, in.api_key, false));
  ApiProfile p;
  p.id = uuid::new_v4();
  p.name = in.name;
  p.provider = in.provider;
  p.api_key = in.api_key;
  p.base_url = in.base_url;
  p.tool_id = agents::kClaude.id;
  p.model = in.model.value_or("");
  p.use_proxy = in.use_proxy.value_or(false);
  p.key_auth_type = normalize_key_auth_type(in.key_auth_type);
  p.auth_type = "api_key";
  p.workspace_id = workspace_id.value_or("local");
  TRY(db::insert_api_profile_row(db, p));
  TRY_ASSIGN(auto stored, get_api_profile_by_id(db, p.id));
  if (!stored) return err(std::string("创建 API 配置后无法查询到记录"));
  return std::move(*stored);
}

// Saves the row first and then, for the active local Claude profile, rewrites Claude Code's files.
// An error from that later step does not mean the edit was lost.
Result<std::optional<ApiProfile>> update_api_profile(const db::Database& db, const std::string& id,
                                                     const ProfileInput& in) {
  ApiProfile p;
  p.id = id;
  p.name = in.name;
  p.provider = in.provider;
  p.api_key = in.api_key;
  p.base_url = in.base_url;
  p.model = in.model.value_or("");
  p.use_proxy = in.use_proxy.value_or(false);
  p.key_auth_type = normalize_key_auth_type(in.key_auth_type);
  TRY_ASSIGN(bool changed, update_profile_fields_row(db, p));
  if (!changed) return profile_missing(id);
  TRY_ASSIGN(auto stored, get_api_profile_by_id(db, id));
  // An inactive profile is not in use, so its edit ends with the row.
  if (!stored || !stored->is_active) return stored;
  // The active profile is what Claude Code runs with: an edit takes effect at once.
  if (stored->tool_id == agents::kClaude.id && stored->workspace_id == "local") {
    if (stored->auth_type == "oauth") {
      if (stored->oauth_payload) {
        TRY_ASSIGN(std::string envelope, resolve_claude_oauth_envelope(*stored));
        // A refused login rewrite is only logged, while a failure to write a key profile below is
        // returned to the caller.
        if (auto s = switch_claude_profile(envelope, false); !s.ok())
          log::warn(kProfilesLog, "编辑后重写 OAuth 凭据跳过（不影响编辑本身）: " + s.error().text());
      }
    } else {
      TRY(apply_profile_to_claude(*stored));
    }
    if (auto s = sync_claude_settings_proxy(db); !s.ok())
      log::warn(kProfilesLog, "同步代理到 settings.json 失败（档案已保存）: " + s.error().text());
  }
  return stored;
}

Status<> delete_api_profile(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(bool deleted, delete_api_profile_row(db, id));
  if (!deleted) return profile_missing(id);
  // The row is already gone, so a failed proxy sync is logged and the deletion still counts as
  // done.
  if (auto s = sync_claude_settings_proxy(db); !s.ok())
    log::warn(kProfilesLog, "删除档案后同步代理失败: " + s.error().text());
  return ok_unit();
}

// Lists the source profiles that could be copied. OAuth logins are left out, and so is any name
// the target already has; names are compared exactly, so "Work" and "work" differ.
Result<std::vector<CopyCandidate>> list_workspace_copy_candidates(const db::Database& db, const std::string& source,
                                                                   const std::string& target,
                                                                   const std::string& tool_id) {
  TRY_ASSIGN(auto existing, list_profiles_for_tool(db, target, tool_id));
  TRY_ASSIGN(auto from, list_profiles_for_tool(db, source, tool_id));
  std::vector<CopyCandidate> out;
  for (const auto& p : from) {
    if (p.auth_type == "oauth") continue;
    bool taken = false;
    for (const auto& e : existing) taken = taken || e.name == p.name;
    if (taken) continue;
    auto [risk, reason] = url_risk(p.base_url);
    out.push_back({p.id, p.name, p.provider, p.base_url, p.model, risk, reason});
  }
  return out;
}

// Items are handled one by one: a failure adds a line to errors and the rest go on, so created and
// errors can both be filled.
CopyResult copy_profiles_to_workspace(const db::Database& db, const std::vector<CopyItem>& items,
                                      const std::string& target) {
  CopyResult out;
  for (const auto& item : items) {
    auto found = get_api_profile_by_id(db, item.sourceProfileId);
    if (!found.ok()) {
      out.errors.push_back(item.sourceProfileId + "：" + found.error().text());
      continue;
    }
    if (!*found) {
      out.errors.push_back("源档案 " + item.sourceProfileId + " 已不存在");
      continue;
    }
    // The copy starts as the whole source profile, so what is not set below, such as the key,
    // provider and model, carries over.
    ApiProfile p = std::move(**found);
    if (p.auth_type == "oauth") {
      out.errors.push_back(p.name + "：登录态档案无法跨机器搬运");
      continue;
    }
    if (item.nameOverride) p.name = *item.nameOverride;
    if (item.baseUrlOverride) p.base_url = trim_trailing_slashes(std::string(text::trim(*item.baseUrlOverride)));
    p.id = uuid::new_v4();
    p.auth_type = "api_key";
    p.oauth_payload.reset();
    p.workspace_id = target;
    if (auto s = db::insert_api_profile_row(db, p); !s.ok()) {
      out.errors.push_back(p.name + "：" + s.error().text());
      continue;
    }
    out.created.push_back(p.id);
  }
  return out;
}

// No active profile is not an error; it gives an empty map.
Result<EnvMap> get_workspace_active_env(const db::Database& db, const std::string& workspace_id,
                                        const std::string& tool_id) {
  TRY_ASSIGN(auto found, find_active_profile(db, workspace_id, tool_id));
  if (!found) return EnvMap{};
  return profile_key_env(*found, tool_id);
}

// An OAuth profile gives an empty map, since its login is not passed through variables. So does a
// tool without a branch below.
EnvMap profile_key_env(const db::ApiProfile& p, const std::string& tool_id) {
  EnvMap env;
  if (p.auth_type != "api_key") return env;
  // Empty values are left out: an unset base URL must not reach the tool as an empty variable.
  auto put = [&](const std::string& k, const std::string& v) {
    if (!v.empty()) env[k] = v;
  };
  if (tool_id == agents::kClaude.id) {
    // The key goes into one of the two variables, never both.
    put(p.key_auth_type == "auth_token" ? "ANTHROPIC_AUTH_TOKEN" : "ANTHROPIC_API_KEY", p.api_key);
    put("ANTHROPIC_BASE_URL", p.base_url);
  } else if (tool_id == agents::kCodex.id) {
    put("OPENAI_API_KEY", p.api_key);
    put("OPENAI_BASE_URL", p.base_url);
  } else if (tool_id == agents::kGemini.id) {
    put("GEMINI_API_KEY", p.api_key);
    put("GOOGLE_GEMINI_BASE_URL", p.base_url);
  } else if (tool_id == agents::kOpenCodeData.id) {
    put(provider_api_key_env(p.provider), p.api_key);
    std::string var;
    if (p.provider == "anthropic") var = "ANTHROPIC_BASE_URL";
    else if (p.provider == "openai") var = "OPENAI_BASE_URL";
    else if (p.provider == "google" || p.provider == agents::kGemini.id) var = "GOOGLE_GEMINI_BASE_URL";
    else if (p.provider == "deepseek") var = "DEEPSEEK_BASE_URL";
    else if (p.provider == "groq") var = "GROQ_BASE_URL";
    else if (p.provider == "xai") var = "XAI_BASE_URL";
    else {
      // Other providers get a name made from their own: "my-host" becomes "MY_HOST_BASE_URL".
      for (char c : p.provider) var.push_back(c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      var += "_BASE_URL";
    }
    put(var, p.base_url);
    put("__OPENCODE_PROFILE_MODEL__", p.model);
  }
  // Pi's provider variables belong to Pi's own configuration and come with it.
  return env;
}

// Without a workspace the switch is local. hosts is used only when the workspace names a remote
// host.
Status<> switch_api_profile(const db::Database& db, const std::optional<std::string>& id,
                            const std::optional<std::string>& workspace_id, bool force, const remote::RemoteShells* hosts) {
  std::string workspace = workspace_id.value_or("local");
  if (remote::remote_host_of(workspace)) return switch_remote_claude_profile(db, hosts, workspace, id, force);
  return switch_local(db, id, force);
}

// Wraps run in a mark of the form "pid:id", such as "4321:abc", or "4321:" for the official login.
// If the mark cannot be written, run is not called, since a kill during it would leave no trace.
Status<> with_switch_mark(const db::Database& db, const db::Setting<std::string>& key, const std::optional<std::string>& id,
                          const std::function<Status<>()>& run) {
  const std::string mine = std::to_string(::getpid()) + ":" + id.value_or("");
  TRY(db::write_setting(db, key, mine));
  auto done = run();
  // Finished or put back: either way the files and the database agree. The
  // mark goes only while it is still this switch's (another may have started since).
  auto now = db::read_setting(db.conn, key);
  if (now.ok() && *now == std::optional<std::string>(mine)) (void)db::clear_setting(db, key);
  return done;
}

// The outer optional says whether there is a switch to redo, the inner one which profile it was
// for. None outside means nothing to do; none inside means the official login.
Result<std::optional<std::optional<std::string>>> killed_switch_target(const db::Database& db, const db::Setting<std::string>& key) {
  using Out = std::optional<std::optional<std::string>>;
  TRY_ASSIGN(auto mark, db::read_setting(db.conn, key));
  if (!mark) return Out{};
  auto colon = mark->find(':');
  // Stays 0 when no pid can be read, and such a mark is taken as left by a killed switch.
  long pid = 0;
  if (colon != std::string::npos) {
    auto [end, perr] = std::from_chars(mark->data(), mark->data() + colon, pid);
    if (perr != std::errc() || end != mark->data() + colon) pid = 0;
  }
  // A switch still running in another process finishes on its own.
  if (pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) == 0) return Out{};
  std::optional<std::string> id;
  // "4321:abc" gives "abc"; for "4321:" nothing follows the colon and the id stays none.
  if (colon != std::string::npos && colon + 1 < mark->size()) id = mark->substr(colon + 1);
  return Out{id};
}

// Does nothing when killed_switch_target finds no target; otherwise its result is that of redo.
Status<> finish_killed_switch(const db::Database& db, const db::Setting<std::string>& key, const std::string& agent,
                              const std::function<Status<>(const std::optional<std::string>& id)>& redo) {
  TRY_ASSIGN(auto target, killed_switch_target(db, key));
  if (!target) return ok_unit();
  log::warn(kProfilesLog, "上次的 " + agent + " 档案切换被中断，重新完成切换: " + target->value_or("官方登录"));
  // On success the mark is left to redo, which for Claude Code goes through switch_local and so
  // writes and clears its own under the same key. On failure it is cleared here, so the same
  // target is not tried again on each call.
  auto redone = redo(*target);
  // A target that is gone (or refused) leaves the files as the database has them.
  if (!redone.ok()) {
    (void)db::clear_setting(db, key);
    log::warn(kProfilesLog, "重新完成被中断的切换失败: " + redone.error().text());
  }
  return redone;
}

// Redoes with force off, so whatever switch_claude_profile refuses without force stays refused
// here.
Status<> finish_interrupted_claude_switch(const db::Database& db) {
  return finish_killed_switch(
      db, kPendingClaudeSwitch, "Claude Code", [&](const std::optional<std::string>& id) -> Status<> {
        // The mark can hold kActiveProfileTarget in place of a profile id. It then means whichever
        // profile the database has as active now, or the official login when there is none.
        if (id != kActiveProfileTarget) return switch_local(db, id, false);
        TRY_ASSIGN(auto active, active_claude_code_profile(db));
        return switch_local(db, active ? std::optional<std::string>(active->id) : std::nullopt, false);
      });
}

// Goes by file names in this one directory, without descending. A directory that cannot be read
// ends the loop at once and nothing is reported.
void sweep_stale_switching_snapshots(const std::filesystem::path& dir) {
  std::error_code ec;
  auto now = stdfs::file_time_type::clock::now();
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto at = name.find(kSwitching);
    if (at == std::string::npos) continue;
    // A snapshot whose switch was killed goes at once; one without a writer's
    // pid, or whose pid now names another program, once it is an hour old.
    std::string_view rest = std::string_view(name).substr(at + kSwitching.size());
    long pid = 0;
    auto [end_of_pid, perr] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // In "settings.json.switching.4321.x" the digits must be followed by a dot for 4321 to count
    // as a pid. Only ESRCH proves the writer gone; a refused signal means the process exists under
    // another user, and its copy stays until the age limit.
    bool writer_gone = perr == std::errc() && end_of_pid != rest.data() + rest.size() && *end_of_pid == '.' &&
                       pid > 0 && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
    std::error_code tec;
    auto mtime = stdfs::last_write_time(it->path(), tec);
    // If the modification time cannot be read, age is no ground for removal.
    if (writer_gone || (!tec && now - mtime > std::chrono::seconds(3600))) stdfs::remove(it->path(), tec);
  }
}

// Up to 8 bytes become asterisks of the same length, because first four and last four would show
// all of them. "abcdefghijkl" becomes "abcd…ijkl".
std::string mask_secret(const std::string& value) {
  if (value.size() <= 8) return std::string(value.size(), '*');
  return value.substr(0, 4) + "…" + value.substr(value.size() - 4);
}

// Each entry is a pair of name and displayable value. Variables that are set but empty are not
// reported.
std::vector<std::vector<std::string>> check_env_conflicts() {
  std::vector<std::vector<std::string>> out;
  for (const char* name : kConflictVars) {
    auto v = process::effective_env(name);
    if (!v || v->empty()) continue;
    // The base URL stays readable apart from credentials inside it, so the user can see where it
    // points; the two keys are masked.
    std::string shown = std::string(name) == "ANTHROPIC_BASE_URL" ? http::redact_credentials(*v) : mask_secret(*v);
    out.push_back({name, shown});
  }
  return out;
}

// Only names in kConflictVars are accepted, so a caller cannot use this to drop other variables
// such as PATH.
Status<> remove_env_var(const std::string& key) {
  bool allowed = false;
  for (const char* name : kConflictVars) allowed = allowed || key == name;
  if (!allowed) return err("不允许移除环境变量: " + key);
  // Removed through the children's overlay: the process environment itself is
  // never changed while other threads may read it.
  auto overlay = process::inherited_overlay();
  // An entry without a value marks the variable as removed, which differs from having no entry.
  // The other overlay entries are kept.
  overlay[key] = std::nullopt;
  process::set_inherited_overlay(std::move(overlay));
  return ok_unit();
}

}  // namespace brinvel::api_profiles
