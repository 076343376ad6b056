/*
 * Reads and rewrites Codex's login and configuration on a remote host, with no local copy kept.
 * Both paths start from remote_codex_home, which the host resolves again on each call, and the
 * first step that fails ends the operation with its error. A config edit runs as read, change,
 * check, write, so the host's file is replaced only by text that has parsed. A login is checked
 * first, then the old file is copied, then the new text is written.
 */
#include "codex_config/remote.h"

#include "base/log.h"
#include "base/text.h"
#include "codex_config/config.h"
#include "codex_config/files.h"

namespace brinvel::codex_config {

using remote::RemoteShell;

Result<std::shared_ptr<remote::RemoteShell>> codex_host_shell(const remote::RemoteShells* hosts,
                                                     const std::string& host) {
  if (!hosts) return err("Remote host " + host + " 未连接");
  return remote::remote_shell_for(*hosts, host);
}

Result<std::string> remote_codex_home(remote::RemoteShell& shell) {
  return remote::resolve_remote_path(shell, std::string(kRemoteCodexHomeExpression));
}

Result<std::string> remote_codex_auth_json_path(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto home, remote_codex_home(shell));
  return home + "/auth.json";
}

Result<std::string> remote_codex_config_toml_path(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto home, remote_codex_home(shell));
  return home + "/config.toml";
}

Result<std::string> run_remote_file_script(remote::RemoteShell& shell, const std::string& path, const std::string& script,
                                           const std::string& label) {
  // The quoted path is bound to f once, so scripts refer to "$f" and a path with spaces stays one
  // word. With set -e a failing command ends the script, so a later success cannot hide it.
  TRY_ASSIGN(auto r, shell.exec("set -e; f=" + remote::shell_single_quote(path) + "; " + script));
  if (r.status != 0)
    return err(label + " (exit=" + std::to_string(r.status) + "): " + std::string(text::trim(r.err)));
  return std::move(r.out);
}

Result<std::optional<std::string>> read_remote_text(remote::RemoteShell& shell, const std::string& path) {
  return shell.read_file_if_present(path);
}

Result<toml::table> read_remote_codex_config(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto path, remote_codex_config_toml_path(shell));
  TRY_ASSIGN(auto text, read_remote_text(shell, path));
  if (!text) return toml::table{};
  auto t = parse_config_text(*text);
  if (!t.ok()) return err("远程 config.toml 无法解析，拒绝覆盖（请先修正该文件）: " + t.error().text());
  return std::move(*t);
}

Status<> write_remote_codex_config(remote::RemoteShell& shell, const toml::table& t) {
  TRY(check_config_table(t));
  std::string text;
  try {
    text = serialize_config(t);
  } catch (const std::exception& e) {
    return err(std::string("序列化 config.toml 失败: ") + e.what());
  }
  // The text is parsed back before the path is even resolved, so a serialization that cannot be
  // read again leaves the host's file untouched.
  if (auto back = parse_config_text(text); !back.ok())
    return err("config.toml 内容不是合法的 TOML，未写入: " + back.error().text());
  TRY_ASSIGN(auto path, remote_codex_config_toml_path(shell));
  return shell.write_file(path, text);
}

Status<> clear_remote_codex_model_override(remote::RemoteShell& shell) {
  TRY_ASSIGN(auto t, read_remote_codex_config(shell));
  // With no override to strip nothing is written, and the file keeps its exact text instead of
  // being serialized again.
  if (!strip_model_override(t)) return ok_unit();
  return write_remote_codex_config(shell, t);
}

Status<> write_remote_codex_login(remote::RemoteShell& shell, const std::string& credentials) {
  // Checked before anything is touched on the host.
  TRY_ASSIGN(std::string trimmed, checked_login_text(credentials));
  TRY_ASSIGN(auto path, remote_codex_auth_json_path(shell));
  // A first login has no auth.json and skips the copy, but the retention step still runs. A failed
  // cp gives a non-zero exit, and TRY then returns before the write, so an existing login is not
  // replaced without its backup.
  TRY(run_remote_file_script(shell, path,
                             "if [ -f \"$f\" ]; then cp \"$f\" \"$f.bak.$(date +%s%N)\"; fi; " +
                                 remote::remote_retention_script(".bak.", 3),
                             "备份远程 auth.json 失败"));
  // The login travels on the channel's input; auth.json is declared to hold
  // a secret, so the writer leaves it 0600 whatever its mode was.
  return shell.write_file(path, trimmed);
}

}  // namespace brinvel::codex_config
