/*
 * Gives callers one way to read and replace a text file whether it lies on this machine or on a
 * remote host. The workspace id decides: an id with a host goes through that host's shell, any
 * other to the local path. Local writes go through the `fs` helpers with a backup, and a Secret
 * file is narrowed before and after. The JSON helpers serve edits: one yields the object to
 * change, the other the text to store.
 */
#include "remote/workspace_file.h"

#include <sys/stat.h>

#include "base/json_access.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::remote {

std::string sorted_json_text(const Json& value) { return fs::pretty_json(sorted_keys(value)); }

// Text such as `[1]` parses but is refused as well, since a rewrite needs an object to put its
// keys in.
Result<Json> object_for_rewrite(const std::optional<std::string>& current, const std::string& name) {
  if (!current || text::trim(*current).empty()) return Json::object();
  auto parsed = parse_json(*current);
  if (!parsed.ok()) return err(name + " 不是有效的 JSON 对象，为避免覆盖已中止写入: " + parsed.error().text());
  if (!parsed->is_object()) return err(name + " 不是有效的 JSON 对象，为避免覆盖已中止写入: 顶层不是对象");
  return parsed;
}

Result<std::optional<std::string>> read_text_if_exists(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) {
    // `exists` answers false for a failed lookup too; only `ec` tells that from a missing file,
    // which a rewrite would take as an empty start.
    if (ec) return err("读取 " + path.string() + " 失败: " + AppError::io_message(ec));
    return std::optional<std::string>{};
  }
  auto t = fs::read_settings_file(path);
  if (!t.ok()) return err("读取 " + path.string() + " 失败: " + t.error().text());
  return std::optional<std::string>{std::move(*t)};
}

namespace {

fs::AtomicWriteOptions write_options(Privacy privacy) {
  fs::AtomicWriteOptions o;
  o.backup = true;
  o.new_file_mode = privacy == Privacy::Secret ? 0600 : 0644;
  return o;
}

// With no file there yet, chmod fails and its result is dropped, so this can run before a first
// write.
void narrow(const stdfs::path& path, Privacy privacy) {
  if (privacy == Privacy::Secret) ::chmod(path.c_str(), 0600);
}

}  // namespace

Result<bool> rewrite_file(const stdfs::path& path, const std::string& name, Privacy privacy,
                          const std::function<Result<std::optional<std::string>>(const std::optional<std::string>&)>& edit) {
  narrow(path, privacy);  // the backup copies the mode: a secret is never copied wider
  fs::UpdateOptions o;
  o.write = write_options(privacy);
  // Refusals of the edit pass through as they are; only the write itself is labelled.
  std::optional<AppError> refused;
  auto r = fs::update_file(
      path,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        auto next = edit(current);
        // Kept aside so that a refusal by the edit can be told from a failure of the write after
        // `update_file` returns.
        if (!next.ok()) refused = next.error();
        return next;
      },
      o);
  if (!r.ok()) {
    if (refused) return *refused;
    return err("写入 " + name + " 失败: " + r.error().text());
  }
  narrow(path, privacy);
  return *r;
}

// Unlike `rewrite_file`, this never looks at the current text, so a change made since the caller
// read the file is overwritten.
Status<> replace_file(const stdfs::path& path, const std::string& name, Privacy privacy, const std::string& text) {
  narrow(path, privacy);
  if (auto s = fs::write_file_atomic(path, text, write_options(privacy)); !s.ok())
    return err("写入 " + name + " 失败: " + s.error().text());
  narrow(path, privacy);
  return ok_unit();
}

namespace {

Result<std::shared_ptr<remote::RemoteShell>> shell_of(const remote::RemoteShells* hosts,
                                                            const std::string& host) {
  // No host table reads to the user like a host that is not connected.
  if (!hosts) return err("Remote host " + host + " 未连接");
  return remote::remote_shell_for(*hosts, host);
}

}  // namespace

Result<std::string> read_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                                        const WorkspaceFile& file) {
  if (auto host = remote::remote_host_of(workspace_id)) {
    TRY_ASSIGN(auto shell, shell_of(hosts, *host));
    TRY_ASSIGN(auto path, remote::resolve_remote_path(*shell, file.remote_expression));
    TRY_ASSIGN(auto t, shell->read_file_if_present(path));
    return t.value_or(std::string());
  }
  TRY_ASSIGN(auto t, read_text_if_exists(file.local));
  return t.value_or(std::string());
}

Status<> write_workspace_file(const remote::RemoteShells* hosts, const std::string& workspace_id,
                              const WorkspaceFile& file, const std::string& text) {
  if (auto host = remote::remote_host_of(workspace_id)) {
    TRY_ASSIGN(auto shell, shell_of(hosts, *host));
    TRY_ASSIGN(auto path, remote::resolve_remote_path(*shell, file.remote_expression));
    // `file.privacy` plays no part here: the shell's `write_file` sets the mode.
    return shell->write_file(path, text);
  }
  std::error_code ec;
  stdfs::create_directories(file.local.parent_path(), ec);
  // Directories that already exist leave `ec` clear, so only a real failure stops the write.
  if (ec) return err("创建目录失败（" + file.local.parent_path().string() + "）: " + AppError::io_message(ec));
  return replace_file(file.local, file.name, file.privacy, text);
}

std::string workspace_or_local(const std::optional<std::string>& workspace_id) {
  return workspace_id ? *workspace_id : std::string("local");
}

}  // namespace brinvel::remote
