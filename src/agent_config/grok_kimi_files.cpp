/*
 * Local and remote versions of the same file operations, plus the small text helpers around them.
 * The workspace functions branch on is_remote_workspace: a local file goes to read_local_text or
 * write_private_file, while a remote one needs its host's shell, then its path expression resolved
 * on that host, then the shell's own read or write. The writers do not look at the content, so
 * check_toml_text has to run before them when the text is TOML. Failures travel back as Result or
 * Status, except in chmod_workspace_file, which only logs them.
 */
#include "agent_config/grok_kimi_files.h"

#include "base/toml.h"

#include <cstdio>
#include <system_error>

#include "base/file_read.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/workspace.h"

#include <filesystem>

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

std::string toml_basic_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up could be negative, pass
  // the c < 0x20 test and be escaped one by one instead of being copied.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// The views point into the caller's text, which must outlive the lines. "a\r\nb" gives {"a",
// "\r\n"} and {"b", ""}; a final newline adds no empty line after it, and empty text gives no
// lines. Joining every body and end in order gives back the input.
std::vector<TextLine> split_text_lines(std::string_view text) {
  std::vector<TextLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(pos), {}});
      break;
    }
    std::size_t body_end = nl;
    // For an empty line body_end equals pos, and at the start of the text there is no byte before
    // the newline to look at.
    if (body_end > pos && text[body_end - 1] == '\r') --body_end;
    lines.push_back({text.substr(pos, body_end - pos), text.substr(body_end, nl + 1 - body_end)});
    pos = nl + 1;
  }
  return lines;
}

Status<> check_toml_text(std::string_view text, std::string_view name) {
  try {
    (void)parse_toml(text);
  } catch (const toml::parse_error& e) {
    return err(std::string(name) + " 的内容" + toml_parse_failure(e) + "，已拒绝改写（原文件未改动）");
  }
  return ok_unit();
}

Result<std::optional<std::string>> read_local_text(const stdfs::path& path, std::string_view name) {
  std::error_code ec;
  // exists() also returns false when the check itself fails, and then ec is set. Only a clean "not
  // there" counts as absent; otherwise the read below runs and reports its own error.
  if (!stdfs::exists(path, ec) && !ec) return std::optional<std::string>{};
  auto text = fs::read_settings_file(path);
  if (!text.ok()) return err("读取 " + std::string(name) + " 失败: " + text.error().text());
  return std::optional<std::string>{std::move(*text)};
}

Status<> write_private_file(const stdfs::path& path, std::string_view text, std::string_view name) {
  fs::AtomicWriteOptions o;
  o.new_file_mode = 0600;
  o.private_file = true;  // the file and its backup, whatever mode the file had
  auto w = fs::write_file_atomic(path, text, o);
  if (!w.ok()) return err("写入 " + std::string(name) + " 失败: " + w.error().text());
  return ok_unit();
}

bool is_remote_workspace(const std::string& workspace_id) { return platform::WorkspaceRef::parse(workspace_id).is_remote(); }

std::string trimmed(std::string_view t) { return std::string(text::trim(t)); }

std::string trim_base_url(std::string_view t) {
  std::string s = trimmed(t);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<std::shared_ptr<remote::RemoteShell>> workspace_shell(const remote::RemoteShells* hosts,
                                                         const std::string& workspace_id) {
  auto host = remote::remote_host_of(workspace_id);
  if (!host) return err("不是远程工作区: " + workspace_id);
  // A null registry is handled as an empty one, so both cases take the same lookup and fail in the
  // same way.
  static const remote::RemoteShells none;
  return remote::remote_shell_for(hosts ? *hosts : none, *host);
}

Result<std::optional<std::string>> read_workspace_text_file(const remote::RemoteShells* hosts,
                                                            const std::string& workspace_id, const remote::WorkspaceFile& f) {
  if (!is_remote_workspace(workspace_id)) return read_local_text(f.local, f.name);
  TRY_ASSIGN(auto shell, workspace_shell(hosts, workspace_id));
  TRY_ASSIGN(auto path, remote::resolve_remote_path(*shell, f.remote_expression));
  auto text = shell->read_file_if_present(path);
  if (!text.ok()) return err("读取 " + f.name + " 失败: " + text.error().text());
  return std::move(*text);
}

Status<> write_agent_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                                    const remote::WorkspaceFile& f, const std::string& text) {
  if (!is_remote_workspace(workspace_id)) return write_private_file(f.local, text, f.name);
  TRY_ASSIGN(auto shell, workspace_shell(hosts, workspace_id));
  TRY_ASSIGN(auto path, remote::resolve_remote_path(*shell, f.remote_expression));
  // No mode is passed to the shell here; setting one on a remote file is the separate call
  // chmod_workspace_file.
  return shell->write_file(path, text);
}

void chmod_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id, const remote::WorkspaceFile& f,
                          const std::string& mode) {
  if (!is_remote_workspace(workspace_id)) return;
  // The TRY macros return from the enclosing function, so the steps sit in a lambda that can
  // return a Status, while the outer function returns nothing.
  auto done = [&]() -> Status<> {
    TRY_ASSIGN(auto shell, workspace_shell(hosts, workspace_id));
    TRY_ASSIGN(auto path, remote::resolve_remote_path(*shell, f.remote_expression));
    // "|| true" hides a failing chmod on the host, so what gets logged below is a missing shell,
    // an unresolved path or a failed exec.
    TRY(shell->exec("chmod " + mode + " " + remote::shell_single_quote(path) + " 2>/dev/null || true"));
    return ok_unit();
  }();
  if (!done.ok()) log::warn("remote", "[remote] chmod " + mode + " " + f.remote_expression + " 失败（忽略）: " + done.error().text());
}

}  // namespace brinvel::agent_config
