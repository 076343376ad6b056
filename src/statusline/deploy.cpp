/*
 * Installs the bundled status-line script and keeps the statusLine entry of Claude Code's
 * settings.json pointing at it, on this machine or a remote host. shell_of turns the workspace id
 * into a shell, or into a null pointer that selects the local branch. A local deployment also
 * records the script's digest, and later inspections compare the file with it to tell an outdated
 * copy from an edited one. Remote hosts have no such record, so there only versions are compared.
 * The operations that change something finish by reading the status anew.
 */
#include "statusline/deploy.h"
#include "agents/paths.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <system_error>

#include "base/casefold.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"

namespace brinvel::statusline {

// Without extern these const names would be local to this translation unit. The length is kept
// apart from the text, so builtin_script does not depend on a terminating zero.
extern const char kBuiltinScript[];
extern const std::size_t kBuiltinScript_size;

namespace {

using remote::RemoteShell;
using remote::RemoteShells;

// Digests of scripts that releases before fingerprints deployed; an untouched
// copy of one of them is outdated, not edited. This program has no such
// releases yet.
constexpr std::array<const char*, 0> kKnownScriptDigests{};

// Must match the declaration in the bundled script character for character. Otherwise
// builtin_version is empty and version_lower never reports an update.
constexpr const char* kVersionPrefix = "const STATUSLINE_VERSION = \"";

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives names like "20250131-235959", in UTC, so backups sort by time whatever the local time zone
// is.
std::string utc_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// With the list empty this is false for every digest, so a script without a recorded digest counts
// as edited unless it equals the bundled one.
bool is_known_digest(const std::string& digest) {
  for (const char* d : kKnownScriptDigests)
    if (digest == d) return true;
  return false;
}

// A deployed script without a readable version counts as older than the bundled one. An equal or
// higher version does not: "2.10.0" deployed against "2.9.1" bundled gives false, because the
// parts are compared as numbers.
bool version_lower(const std::optional<std::string>& deployed) {
  auto builtin = builtin_version();
  if (builtin.empty()) return false;
  if (!deployed) return true;
  return parse_version_triple(*deployed) < parse_version_triple(builtin);
}

// Each level is checked for its type, since the file is edited by others too. An entry without a
// text command reads as no status line at all, which refuse_third_party lets pass.
std::optional<std::string> command_of(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  auto sl = settings.find("statusLine");
  if (sl == settings.end() || !sl->is_object()) return std::nullopt;
  auto cmd = sl->find("command");
  if (cmd == sl->end() || !cmd->is_string()) return std::nullopt;
  return cmd->get<std::string>();
}

// The script path a builtin command names: the first quoted text, else the
// first word ending in ".js".
std::optional<std::string> pick_script_path(const std::string& command) {
  // Quotes come first because a quoted path may hold spaces: node "/home/a b/x.js" gives /home/a
  // b/x.js. Empty or unclosed quotes fall through to the word scan, where node /opt/x.js --flag
  // gives /opt/x.js.
  auto q1 = command.find('"');
  if (q1 != std::string::npos) {
    auto q2 = command.find('"', q1 + 1);
    if (q2 != std::string::npos && q2 > q1 + 1) return command.substr(q1 + 1, q2 - q1 - 1);
  }
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    auto start = i;
    while (i < command.size() && !std::isspace(static_cast<unsigned char>(command[i]))) ++i;
    auto word = command.substr(start, i - start);
    if (word.size() >= 3 && word.ends_with(".js")) return word;
  }
  return std::nullopt;
}

Result<Json> parse_settings_text(const std::string& text, const char* parse_prefix) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err(std::string(parse_prefix) + parsed.error().text());
  return parsed;
}

// A missing file is an empty object; an empty or broken one is an error, so
// it is never taken for empty and written back.
Result<Json> read_local_settings(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return Json::object();
  auto text = fs::read_file(path);
  if (!text.ok()) return err("读取 settings.json 失败: " + text.error().text());
  return parse_settings_text(*text, "解析 settings.json 失败: ");
}

// Read-modify-write of settings.json: Claude Code writes the file too, so the
// edit runs again if the file changed between the read and the rename.
Status<> edit_local_settings(const stdfs::path& path, const std::function<void(Json&)>& change) {
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return err("创建 settings.json 目录失败: " + AppError::io_message(ec));
  // The callback may run more than once, so `change` must depend only on the document it is given.
  // A parse error is returned instead of a new text, which keeps a broken file from being
  // replaced.
  auto r = fs::update_file(path, [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    Json doc = Json::object();
    if (current) {
      auto parsed = parse_settings_text(*current, "解析 settings.json 失败: ");
      if (!parsed.ok()) return err(parsed.error());
      doc = std::move(*parsed);
    }
    change(doc);
    return std::optional<std::string>(fs::pretty_json(doc));
  });
  if (!r.ok()) return err("写入 settings.json 失败: " + r.error().text());
  return ok_unit();
}

void backup_claude_settings(const stdfs::path& settings) {
  std::error_code ec;
  if (!stdfs::exists(settings, ec)) return;
  auto target = settings.parent_path() / ("settings.json.bak." + utc_stamp());
  // A copy that fails part way leaves no half backup, and the copy keeps the
  // settings' own mode (it may hold the person's tokens).
  if (auto w = fs::copy_file_atomic(settings, target, fs::AtomicWriteOptions{.backup = false}); !w.ok())
    log::warn(kLogTarget, "备份 settings.json 失败: " + w.error().text());
  else log::info(kLogTarget, "已备份 settings.json -> " + target.string());
}

// The quotes keep a path with spaces in one piece for the shell, and pick_script_path reads the
// path back from between them.
Json statusline_entry(const std::string& script_path) {
  Json e = Json::object();
  e["type"] = "command";
  e["command"] = "node \"" + script_path + "\"";
  return e;
}

// A command counts as ours when it contains kScriptName anywhere, the same test as in
// statusline_mode_of. No command, or `force`, passes.
Status<> refuse_third_party(const std::optional<std::string>& existing, bool force) {
  // The interface asks before replacing: it tests the code and names the
  // other tool's command from the refusal's data, as this read found it.
  if (!force && existing && existing->find(kScriptName) == std::string::npos)
    return AppError::coded(AppError::Kind::Refused, "THIRD_PARTY_DETECTED", "Claude Code 已在使用其他状态栏: " + *existing)
        .with_data(compact_json(Json{{"command", *existing}}));
  return ok_unit();
}

// Unlike the local reader, this takes an empty or blank file as an empty object. Text that does
// not parse is still an error.
Result<Json> read_remote_settings(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto text, shell.read_file_if_present(kRemoteSettingsPath));
  if (!text || text::trim(*text).empty()) return Json::object();
  return parse_settings_text(*text, "远程 settings.json 解析失败: ");
}

// No workspace id means "local". Success with a null pointer stands for this machine, so callers
// must test the pointer after the result; an error means the remote shell could not be had.
Result<std::shared_ptr<remote::RemoteShell>> shell_of(const remote::RemoteShells& hosts, const OptWs& ws) {
  auto host = remote::remote_host_of(ws.value_or("local"));
  if (!host) return std::shared_ptr<remote::RemoteShell>{};
  return remote::remote_shell_for(hosts, *host);
}

Result<StatusLineStatus> setup_remote(remote::RemoteShell& shell, bool enabled, bool force) {
  if (enabled) {
    TRY(deploy_remote_statusline_script(shell));
  }
  TRY_ASSIGN(auto doc, read_remote_settings(shell));
  if (!doc.is_object()) doc = Json::object();
  TRY(refuse_third_party(command_of(doc), force));
  if (enabled) doc["statusLine"] = statusline_entry(kRemoteScriptPath);
  else doc.erase("statusLine");
  TRY(shell.write_file(kRemoteSettingsPath, fs::pretty_json(doc) + "\n"));
  return remote_statusline_status(shell);
}

Result<StatusLineStatus> setup_local(bool enabled, bool force) {
  // The script goes first: if it cannot be written, settings.json is left without an entry that
  // names it.
  if (enabled) {
    TRY(deploy_statusline_script());
  }
  TRY_ASSIGN(auto p, local_paths());
  TRY_ASSIGN(auto doc, read_local_settings(p.settings));
  auto existing = command_of(doc);
  TRY(refuse_third_party(existing, force));
  // A backup is made only when a forced call meets an existing command. Its failure is logged and
  // does not stop the edit.
  if (force && existing) backup_claude_settings(p.settings);
  auto script = p.script.string();
  TRY(edit_local_settings(p.settings, [&](Json& d) {
    // A document that is valid JSON but no object, such as a list, is passed back without a new
    // entry.
    if (!d.is_object()) return;
    if (enabled) d["statusLine"] = statusline_entry(script);
    else d.erase("statusLine");
  }));
  return local_statusline_status();
}

}  // namespace

std::string_view builtin_script() { return {kBuiltinScript, kBuiltinScript_size}; }

std::string builtin_version() { return parse_statusline_version(builtin_script()).value_or(""); }

// Takes the text between the prefix and the next quote, at the first place the prefix occurs. A
// declaration of "1.4.2" gives 1.4.2; a missing prefix or closing quote gives none.
std::optional<std::string> parse_statusline_version(std::string_view text) {
  auto at = text.find(kVersionPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + std::string_view(kVersionPrefix).size();
  auto end = text.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

// Reads up to three dot-separated numbers; a part that is missing, not all digits or too large for
// 32 bits becomes 0. So "1.2" gives {1, 2, 0}, "1.2.3-beta" gives {1, 2, 0}, and a fourth part is
// ignored.
std::array<std::uint32_t, 3> parse_version_triple(std::string_view text) {
  std::array<std::uint32_t, 3> out{0, 0, 0};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > text.size()) break;
    auto dot = text.find('.', start);
    auto piece = text::trim(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    std::uint32_t v = 0;
    bool okay = !piece.empty();
    std::uint64_t acc = 0;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') {
        okay = false;
        break;
      }
      // `acc` is at most 0xffffffff before this step, so ten times that plus a digit cannot
      // overflow 64 bits; the check below then catches the excess.
      acc = acc * 10 + static_cast<std::uint64_t>(ch - '0');
      if (acc > 0xffffffffULL) {
        okay = false;
        break;
      }
    }
    if (okay) v = static_cast<std::uint32_t>(acc);
    out[static_cast<std::size_t>(i)] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// For comparing only, not for opening files: backslashes become slashes and trailing slashes go,
// so "x\y.js" and "x/y.js/" come out the same.
std::string normalize_command_path(std::string_view path) {
  std::string s(path);
  for (auto& c : s)
    if (c == '\\') c = '/';
  while (!s.empty() && s.back() == '/') s.pop_back();
  return text::fold_ascii(s);
}

Result<LocalPaths> local_paths() {
  TRY_ASSIGN(auto dir, agents::claude_config_dir());
  LocalPaths p;
  p.config_dir = dir;
  p.extensions = dir / "extensions";
  p.script = p.extensions / kScriptName;
  p.meta = p.extensions / ".cc_quota_statusline.meta.json";
  p.user_backup = p.extensions / (std::string(kScriptName) + ".user.bak");
  p.settings = dir / "settings.json";
  return p;
}

// A record that is missing, broken or incomplete reads as a default one. Its empty sha256 tells
// inspect_deployed_script that no fingerprint is known.
DeployMeta read_deploy_meta(const LocalPaths& p) {
  auto text = fs::read_file(p.meta);
  if (!text.ok()) return {};
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return {};
  auto meta = decode<DeployMeta>(j);
  // All four members are required.
  for (auto key : {"version", "sha256", "deployedAt", "userManaged"})
    if (!j.is_object() || !j.contains(key)) return {};
  return meta.ok() ? *meta : DeployMeta{};
}

Status<> write_deploy_meta(const LocalPaths& p, const DeployMeta& meta) {
  std::error_code ec;
  stdfs::create_directories(p.extensions, ec);
  if (ec) return err("创建 extensions 目录失败: " + AppError::io_message(ec));
  auto r = fs::write_file_atomic(p.meta, fs::pretty_json(Json(meta)), fs::AtomicWriteOptions{.backup = false});
  if (!r.ok()) return err("写入部署指纹失败: " + r.error().text());
  return ok_unit();
}

// Answers whether the deployed file is older than the bundled script and whether someone edited
// it. These are independent: an untouched copy from an earlier deployment is outdated without
// drift, because its digest still matches the record.
Inspection inspect_deployed_script(const LocalPaths& p) {
  Inspection out;
  auto meta = read_deploy_meta(p);
  auto text = fs::read_file(p.script);
  if (!text.ok()) {
    out.user_managed = meta.userManaged;
    return out;
  }
  out.deployed_version = parse_statusline_version(*text);
  out.update_available = version_lower(out.deployed_version);
  // A script the user has taken over counts as drifted even if its text is unchanged, so the
  // digest is not consulted.
  if (meta.userManaged) {
    out.drift = true;
    out.user_managed = true;
    return out;
  }
  auto digest = hash::sha256_hex(*text);
  // The recorded digest decides when there is one. Without it, text equal to the bundled script,
  // or a known digest, counts as untouched.
  if (!meta.sha256.empty()) out.drift = digest != meta.sha256;
  else if (*text == builtin_script()) out.drift = false;
  else out.drift = !is_known_digest(digest);
  return out;
}

std::string statusline_mode_of(const std::optional<std::string>& command) {
  if (!command) return "none";
  return command->find(kScriptName) != std::string::npos ? "builtin" : "third_party";
}

Result<StatusLineStatus> local_statusline_status() {
  TRY_ASSIGN(auto p, local_paths());
  StatusLineStatus s;
  std::error_code ec;
  // Without a script file, the version, drift, takeover and update members keep their defaults.
  s.script_deployed = stdfs::exists(p.script, ec);
  TRY_ASSIGN(auto settings, read_local_settings(p.settings));
  s.command = command_of(settings);
  s.mode = statusline_mode_of(s.command);
  if (s.script_deployed) {
    auto ins = inspect_deployed_script(p);
    s.deployed_version = ins.deployed_version;
    s.drift_detected = ins.drift;
    s.user_managed = ins.user_managed;
    s.update_available = ins.update_available;
  }
  // The mode only says that the command contains the script's name. This tells whether it names
  // the very file deployed here, not a copy in another directory; if no path can be picked, the
  // member keeps its default.
  if (s.mode == "builtin")
    if (auto picked = pick_script_path(*s.command))
      s.command_path_managed = normalize_command_path(*picked) == normalize_command_path(p.script.string());
  s.enabled = s.mode == "builtin";
  s.script_path = p.script.string();
  s.settings_path = p.settings.string();
  s.bundled_version = builtin_version();
  return s;
}

Result<StatusLineStatus> remote_statusline_status(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto settings, read_remote_settings(shell));
  StatusLineStatus s;
  s.command = command_of(settings);
  s.mode = statusline_mode_of(s.command);
  TRY_ASSIGN(auto exists, shell.file_exists(kRemoteScriptPath));
  s.script_deployed = exists;
  if (exists)
    if (auto text = shell.read_file(kRemoteScriptPath); text.ok()) s.deployed_version = parse_statusline_version(*text);
  // If the script exists but cannot be read, deployed_version is none and version_lower reports an
  // update. Drift and takeover stay at their defaults, as no record is kept remotely.
  s.update_available = exists && version_lower(s.deployed_version);
  s.enabled = s.mode == "builtin";
  s.script_path = kRemoteScriptPath;
  s.settings_path = kRemoteSettingsPath;
  s.bundled_version = builtin_version();
  return s;
}

Status<> deploy_statusline_script() {
  TRY_ASSIGN(auto p, local_paths());
  std::error_code ec;
  stdfs::create_directories(p.extensions, ec);
  if (ec) return err("创建 extensions 目录失败: " + AppError::io_message(ec));
  // Inspection must come before the write, while the old text and its record can still be
  // compared. A failed backup is logged and the overwrite goes on.
  if (stdfs::exists(p.script, ec) && inspect_deployed_script(p).drift) {
    // An earlier backup stays whole until the new one is complete.
    if (auto w = fs::copy_file_atomic(p.script, p.user_backup, fs::AtomicWriteOptions{.backup = false}); !w.ok())
      log::warn(kLogTarget, "备份用户改动的 statusLine 脚本失败（继续覆盖）: " + w.error().text());
    else log::info(kLogTarget, "覆盖前已备份用户改动的 statusLine 脚本 -> " + p.user_backup.string());
  }
  auto w = fs::write_file_atomic(p.script, builtin_script(), fs::AtomicWriteOptions{.backup = false});
  if (!w.ok()) return err("写入脚本文件失败: " + w.error().text());
  // The record follows the script, so a failed script write leaves the old pair matching. The
  // false ends any takeover by the user: deploying makes the script ours again.
  return write_deploy_meta(p, DeployMeta{builtin_version(), hash::sha256_hex(builtin_script()), now_millis(), false});
}

Status<> deploy_remote_statusline_script(remote::RemoteShell& shell) {
  return shell.write_file(kRemoteScriptPath, std::string(builtin_script()));
}

Result<StatusLineStatus> setup_statusline(const remote::RemoteShells& hosts, bool enabled, bool force, const OptWs& ws) {
  TRY_ASSIGN(auto shell, shell_of(hosts, ws));
  if (shell) return setup_remote(*shell, enabled, force);
  return setup_local(enabled, force);
}

// Replaces only the script and leaves the statusLine entry as it is, so no check for another
// tool's command is needed.
Result<StatusLineStatus> update_statusline_script(const remote::RemoteShells& hosts, const OptWs& ws) {
  TRY_ASSIGN(auto shell, shell_of(hosts, ws));
  if (shell) {
    TRY(deploy_remote_statusline_script(*shell));
    return remote_statusline_status(*shell);
  }
  TRY(deploy_statusline_script());
  return local_statusline_status();
}

Result<StatusLineStatus> get_statusline_status(const remote::RemoteShells& hosts, const OptWs& ws) {
  TRY_ASSIGN(auto shell, shell_of(hosts, ws));
  if (shell) return remote_statusline_status(*shell);
  return local_statusline_status();
}

Result<StatusLineStatus> set_statusline_user_managed(bool user_managed, const OptWs& ws) {
  if (remote::remote_host_of(ws.value_or("local"))) return err("远程 workspace 不支持脚本接管标记");
  TRY_ASSIGN(auto p, local_paths());
  // Read first, so that changing the mark keeps the recorded version, digest and time. Where no
  // record was readable, the new one has an empty sha256 and inspection goes by the script's text.
  auto meta = read_deploy_meta(p);
  meta.userManaged = user_managed;
  TRY(write_deploy_meta(p, meta));
  return local_statusline_status();
}

// Brings an untouched local script up to the bundled text at start-up. Failures are only logged,
// so start-up goes on.
void refresh_statusline_on_startup() {
  constexpr const char* kWarn = "刷新 statusLine 内置脚本失败（不影响启动）: ";
  auto status = local_statusline_status();
  if (!status.ok()) {
    log::warn("brinvel_lib", kWarn + status.error().text());
    return;
  }
  if (status->mode != "builtin" || !status->script_deployed) return;
  // Redeploying would overwrite the user's text and clear the takeover mark, so both cases end
  // here.
  if (status->user_managed || status->drift_detected) {
    log::info(kLogTarget, "statusLine 脚本已被用户接管或检测到手工改动，跳过自动刷新: " + status->script_path);
    return;
  }
  auto p = local_paths();
  if (!p.ok()) return;
  auto text = fs::read_file(p->script);
  // The whole text is compared, not the version, so a changed script is refreshed even if its
  // version number stayed the same. When the text already matches, only a missing fingerprint is
  // added, which lets later edits be noticed.
  if (text.ok() && *text == builtin_script()) {
    if (read_deploy_meta(*p).sha256.empty())
      (void)write_deploy_meta(*p,
                              DeployMeta{builtin_version(), hash::sha256_hex(builtin_script()), now_millis(), false});
    return;
  }
  if (auto d = deploy_statusline_script(); !d.ok()) log::warn("brinvel_lib", kWarn + d.error().text());
  else log::info(kLogTarget, "已把内置 statusLine 脚本刷新到 v" + builtin_version() + ": " + p->script.string());
}

}  // namespace brinvel::statusline
