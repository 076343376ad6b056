#include "remote/shell.h"

#include "agents/remote_files.h"

#include "base/encoding.h"
#include "base/text.h"
#include "platform/workspace.h"

namespace brinvel::remote {

std::string remote_path_word(const std::string& path) {
  // An agent's remote home and a path below it (agents::remote_path): the
  // "${...}" part stays expandable, and only variables can expand there.
  if (text::starts_with(path, "${") && path.find_first_of("`\"\\") == std::string::npos &&
      path.find("$(") == std::string::npos) {
    if (auto close = path.find('}'); close != std::string::npos) {
      std::string rest = path.substr(close + 1);
      return "\"" + path.substr(0, close + 1) + "\"" + (rest.empty() ? "" : shell_single_quote(rest));
    }
  }
  if (text::starts_with(path, "$HOME")) {
    std::string rest = path.substr(5);
    return rest.empty() ? "\"$HOME\"" : "\"$HOME\"" + shell_single_quote(rest);
  }
  return shell_single_quote(path);
}

Result<std::string> resolve_remote_path(RemoteShell& shell, const std::string& expression) {
  // The expression is one of this program's constants, never outside text,
  // so it may stand inside double quotes where the host expands it. Only
  // variables ($NAME, ${NAME...}) may expand there: a command substitution or
  // a character that ends the quoted word is refused before anything is sent.
  if (expression.find_first_of("`\"\\") != std::string::npos || expression.find("$(") != std::string::npos)
    return err("解析远程路径失败 (" + expression + "): 只允许变量展开");
  TRY_ASSIGN(auto r, shell.exec("printf '%s' \"" + expression + "\""));
  if (r.status != 0 || text::trim(r.out).empty())
    return err("解析远程路径失败 (" + expression + "): " + std::string(text::trim(r.err)));
  return r.out;
}

std::string received_whole_check(std::size_t bytes) {
  const std::string n = std::to_string(bytes);
  return "got=$(wc -c < \"$t\" | tr -d ' ') && if [ \"$got\" != " + n + " ]; then rm -f \"$t\"; echo \"$got\" >&2; exit " +
         std::to_string(kShortWriteStatus) + "; fi";
}

AppError short_write_error(const std::string& path, const std::string& said, std::size_t bytes) {
  return AppError("远程写入 " + path + " 只收到 " + std::string(text::trim(said)) + " 字节（应为 " +
                  std::to_string(bytes) + " 字节），文件未改动");
}

std::string remote_retention_script(const std::string& suffix, int keep) {
  return "ls -1t \"$f\"" + suffix + "* 2>/dev/null | tail -n +" + std::to_string(keep + 1) +
         " | while IFS= read -r x; do rm -f \"$x\"; done; ";
}

Result<std::string> RemoteShell::read_file(const std::string& path) {
  TRY_ASSIGN(auto text, read_file_if_present(path));
  if (!text) return err("远程文件不存在: " + path);
  return std::move(*text);
}

Result<std::optional<std::string>> RemoteShell::read_file_if_present(const std::string& path) {
  return read_word_if_present(remote_path_word(path), path);
}

Result<std::optional<std::string>> RemoteShell::read_word_if_present(const std::string& word, const std::string& label) {
  // Base64 keeps any byte of the file intact through the channel.
  TRY_ASSIGN(auto r, exec("if [ ! -f " + word + " ]; then exit 44; fi; base64 < " + word));
  if (r.status == 44) return std::optional<std::string>();
  if (r.status == -1) return err("远程读取 " + label + " 未收到退出码：SSH 连接在传输过程中断开，内容不完整");
  if (r.status != 0)
    return err("远程读取失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  std::string compact;
  for (char c : r.out)
    if (c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  auto decoded = encoding::base64_decode(compact);
  if (!decoded.ok()) return err("base64 解码失败: " + decoded.error().text());
  return std::optional<std::string>(std::move(*decoded));
}

Status<> RemoteShell::write_file(const std::string& path, const std::string& text) {
  const std::string word = remote_path_word(path);
  // A new file is private from its first byte and an existing one keeps its
  // mode, unless the file is declared to hold a secret (an agent's key or
  // login: agents::host_secret_file_pattern), which ends 0600 whatever its
  // mode was and whoever writes it. The file is replaced only by everything
  // that was sent.
  TRY_ASSIGN(auto r, exec("umask 077; p=" + word + "; mkdir -p \"$(dirname \"$p\")\" && t=\"$p.brinvel-tmp.$$\" && cat > \"$t\" && " +
                              received_whole_check(text.size()) + " && { case \"$p\" in " +
                              agents::host_secret_file_pattern() +
                              ") chmod 600 \"$t\" ;; *) [ ! -e \"$p\" ] || chmod \"$(stat -c %a \"$p\" 2>/dev/null || echo 600)\" \"$t\" ;; esac; } && "
                              "mv -f \"$t\" \"$p\" || { rm -f \"$t\"; exit 1; }",
                          text));
  if (r.status == -1) return err("远程写入 " + path + " 未收到退出码：SSH 连接在写入过程中断开，文件未写入");
  if (r.status == kShortWriteStatus) return err(short_write_error(path, r.err, text.size()));
  if (r.status != 0)
    return err("远程写入失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  return ok_unit();
}

Result<bool> RemoteShell::file_exists(const std::string& path) {
  TRY_ASSIGN(auto r, exec("if [ -f " + remote_path_word(path) + " ]; then echo YES; else echo NO; fi"));
  return r.out.find("YES") != std::string::npos;
}

void RemoteShells::connect(const std::string& host_id, std::shared_ptr<RemoteShell> shell) {
  std::lock_guard lock(mu_);
  hosts_[host_id] = std::move(shell);
}

void RemoteShells::disconnect(const std::string& host_id) {
  std::lock_guard lock(mu_);
  hosts_.erase(host_id);
}

std::shared_ptr<RemoteShell> RemoteShells::find(const std::string& host_id) const {
  std::lock_guard lock(mu_);
  auto it = hosts_.find(host_id);
  return it == hosts_.end() ? nullptr : it->second;
}

std::optional<std::string> remote_host_of(const std::string& workspace_id) {
  auto ws = platform::WorkspaceRef::parse(workspace_id);
  if (!ws.is_remote()) return std::nullopt;
  return ws.host();
}

Result<std::shared_ptr<RemoteShell>> remote_shell_for(const RemoteShells& hosts, const std::string& host_id) {
  auto shell = hosts.find(host_id);
  if (!shell) return err("Remote host " + host_id + " 未连接");
  return shell;
}

}  // namespace brinvel::remote
