#pragma once
// What the writers of the agents' files share: JSON files read for a rewrite (a file
// that does not hold a JSON object is refused, never taken as empty), the
// sorted two-space form the agents' JSON files are written in, credential
// files kept private, and files of a workspace that may live on a remote host.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel::remote {

namespace stdfs = std::filesystem;

// Two-space pretty JSON with sorted keys.
std::string sorted_json_text(const Json& value);

// The object a rewrite starts from: no file or blank text is an empty object;
// text that is not a JSON object is refused with "{name} 不是有效的 JSON 对象，
// 为避免覆盖已中止写入: {reason}" so the user's file is never lost.
Result<Json> object_for_rewrite(const std::optional<std::string>& current, const std::string& name);

// Whole-file text, nullopt when the file does not exist; a read failure is
// "读取 {path} 失败: {reason}" (the whole path: the same name is in every
// agent's folder).
Result<std::optional<std::string>> read_text_if_exists(const stdfs::path& path);

enum class Privacy { Plain, Secret };

// Read-modify-write of an agent's file through fs::update_file: the previous
// text is kept as "{file}.bak", the mode stays, a new file is 0644 (0600 for
// Secret, which also narrows an existing file to 0600). The edit answers the
// new text or nullopt to leave the file alone. Failures: "写入 {name} 失败: {reason}".
Result<bool> rewrite_file(const stdfs::path& path, const std::string& name, Privacy privacy,
                          const std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>& edit);

// Replaces a file's whole text atomically with the same backup and modes.
Status<> replace_file(const stdfs::path& path, const std::string& name, Privacy privacy, const std::string& text);

// ---- Files of a workspace ("local", or "remote:<host>" through the host's shell)

struct WorkspaceFile {
  stdfs::path local;
  std::string remote_expression;
  std::string name;  // in messages
  Privacy privacy = Privacy::Plain;
};

// The file's text; a missing file is "" (remote: a failure mentioning "不存在").
Result<std::string> read_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                                        const WorkspaceFile& file);
// Replaces the file's text (local: atomically with a backup; remote: the
// host's shell, private from its first byte).
Status<> write_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                              const WorkspaceFile& file, const std::string& text);

// "local" for an absent id.
std::string workspace_or_local(const std::optional<std::string>& workspace_id);

}  // namespace brinvel::remote
