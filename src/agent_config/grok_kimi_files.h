#pragma once
// What the Grok, Kimi and Antigravity configuration code shares: escaping of
// outside text for TOML basic strings, line walks that keep every byte of the
// lines they do not touch, a TOML validity check before any rewrite, private
// atomic writes, and files addressed either locally or on a remote host.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/workspace_file.h"
#include "remote/shell.h"
#include "base/result.h"

namespace brinvel::agent_config {

namespace stdfs = std::filesystem;

// The full escaping of a TOML basic string: backslash, double quote and every
// control character (as \b \t \n \f \r or \uXXXX), so text from outside (a
// server's model ids, a pasted key) can never end the string or the line.
std::string toml_basic_escape(std::string_view text);

// One line of a text with its own terminator ("\n", "\r\n" or "" for a final
// line without one), so an edit can put back the lines it keeps unchanged.
struct TextLine {
  std::string_view body;
  std::string_view end;
};
std::vector<TextLine> split_text_lines(std::string_view text);

// Nothing when the text parses as TOML; otherwise the refusal naming the file,
// so a file the program cannot read safely is never rewritten.
Status<> check_toml_text(std::string_view text, std::string_view name);

// The local file's text, none when it does not exist; "读取 {name} 失败: {}" otherwise.
Result<std::optional<std::string>> read_local_text(const stdfs::path& path, std::string_view name);
// Atomic replacement with a ".bak" copy; the file and its copy end up private
// (0600) whatever mode the file had, because these files hold keys or tokens.
Status<> write_private_file(const stdfs::path& path, std::string_view text, std::string_view name);

// The host's shell of a "remote:<id>" workspace ("Remote host {id} 未连接").
Result<std::shared_ptr<remote::RemoteShell>> workspace_shell(const remote::RemoteShells* hosts,
                                                                  const std::string& workspace_id);
// The file's text or none when absent, locally or on the workspace's host.
Result<std::optional<std::string>> read_workspace_text_file(const remote::RemoteShells* hosts,
                                                            const std::string& workspace_id, const remote::WorkspaceFile& f);
// The whole file replaced with `text`: here through the atomic writer (private
// when new, an existing file keeps its mode), on a host through its shell.
Status<> write_agent_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                                    const remote::WorkspaceFile& f, const std::string& text);
// Remote only; a failure is logged and never reaches the caller.
void chmod_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                          const remote::WorkspaceFile& f, const std::string& mode);

bool is_remote_workspace(const std::string& workspace_id);
std::string trimmed(std::string_view text);
// Trimmed, then trailing "/" removed.
std::string trim_base_url(std::string_view text);

}  // namespace brinvel::agent_config
