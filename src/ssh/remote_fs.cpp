#include "ssh/remote_fs.h"

#include "base/encoding.h"
#include "base/image_types.h"
#include "base/text.h"
#include "ssh/file_io.h"

namespace brinvel::ssh {

namespace {

using text::shell_single_quote;

constexpr const char* kFsNotConnected = "远程主机未连接";
// Every answer here is a line or two; a file read is its base64.
constexpr std::size_t kSmallOutput = 1u << 20;
constexpr auto kLimit = std::chrono::seconds(60);

Result<ChannelRun> run_small(SshConnectionPool& pool, const std::string& host_id, const std::string& command,
                             bool combined = false) {
  RunOptions o;
  o.limit = kLimit;
  o.max_output = kSmallOutput;
  o.combined = combined;
  TRY_ASSIGN(auto r, pool.run(host_id, command, o));
  r.out = text::lossy_utf8(r.out);
  r.err = text::lossy_utf8(r.err);
  return r;
}

// A directory the user named: trimmed, the empty path is the home directory.
std::string directory_word(const std::string& path) {
  std::string p(text::trim(path));
  return quote_remote_shell_path(p.empty() ? std::string("~") : p);
}

std::string fs_strip_trailing_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

std::string fs_exit_text(const std::optional<int>& status) { return std::to_string(status.value_or(-1)); }

}  // namespace

std::string join_remote_path(const std::string& parent, const std::string& name) {
  return fs_strip_trailing_slashes(parent) + "/" + name;
}

std::string remote_parent_of(const std::string& path) {
  const std::string p = fs_strip_trailing_slashes(path);
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

Result<bool> check_remote_directory_exists(SshConnectionPool& pool, const std::string& host_id,
                                           const std::string& path) {
  if (!pool.is_connected(host_id)) return err(kFsNotConnected);
  TRY_ASSIGN(auto r, run_small(pool, host_id, "[ -d " + directory_word(path) + " ] && echo YES || echo NO", true));
  return r.out.find("YES") != std::string::npos;
}

Result<std::string> create_remote_directory(SshConnectionPool& pool, const std::string& host_id,
                                            const std::string& parent, const std::string& raw_name) {
  if (!pool.is_connected(host_id)) return err(kFsNotConnected);
  const std::string name(text::trim(raw_name));
  if (name.empty()) return err("目录名不能为空");
  if (name.find("..") != std::string::npos) return err("目录名禁止包含 ..");
  if (name[0] == '/') return err("目录名不能以 / 开头（请用绝对路径模式）");
  const std::string dir = directory_word(parent) + "/" + shell_single_quote(name);
  TRY_ASSIGN(auto r, run_small(pool, host_id,
                               "set -e; mkdir -p -- " + dir + "; echo __OK__:\"$(cd -- " + dir + " && pwd)\"", true));
  if (r.status == 0) {
    for (auto line : text::split(r.out, '\n'))
      if (text::starts_with(line, "__OK__:")) return std::string(text::trim(line.substr(7)));
    return err("创建成功但未返回路径: " + r.out);
  }
  return err("创建目录失败（exit=" + fs_exit_text(r.status) + "）: " + first_lines(r.out));
}

Result<std::string> create_remote_file(SshConnectionPool& pool, const std::string& host_id, const std::string& parent,
                                       const std::string& name) {
  if (name.find_first_of("/\\") != std::string::npos) return err("文件名不能包含路径分隔符");
  const std::string path = join_remote_path(parent, name);
  // With noclobber the redirection refuses an entry that is there already.
  TRY_ASSIGN(auto r, run_small(pool, host_id, "set -C; : > " + shell_single_quote(path)));
  if (r.status == 0) return path;
  return err("新建文件失败: " + std::string(text::trim(r.err)));
}

Result<std::string> rename_remote_path(SshConnectionPool& pool, const std::string& host_id, const std::string& path,
                                       const std::string& new_name) {
  if (new_name.find_first_of("/\\") != std::string::npos) return err("名称不能包含路径分隔符");
  const std::string old_path = fs_strip_trailing_slashes(path);
  const std::string new_path = join_remote_path(remote_parent_of(old_path), new_name);
  const std::string to = shell_single_quote(new_path);
  // The target is tested first: mv would otherwise replace a file or move into a directory.
  TRY_ASSIGN(auto r, run_small(pool, host_id,
                               "[ -e " + to + " ] && { echo __EXISTS__; exit 3; }; mv -- " +
                                   shell_single_quote(old_path) + " " + to));
  if (r.status == 3 || r.out.find("__EXISTS__") != std::string::npos) return err("目标名称已存在");
  if (r.status == 0) return new_path;
  return err("改名失败: " + std::string(text::trim(r.err)));
}

Status<> host_path_actable(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  if (!text::holds_replacement_char(path)) return ok_unit();
  const std::string q = quote_remote_shell_path(std::string(text::trim(path)));
  TRY_ASSIGN(auto r, run_small(pool, host_id, "[ -e " + q + " ] || [ -L " + q + " ]"));
  if (r.status == 0) return ok_unit();
  return err("路径包含非 UTF-8 字符，无法按列出的名称操作: " + path);
}

Status<> delete_remote_path(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  const std::string p = fs_strip_trailing_slashes(path);
  if (p.empty() || p == "~" || p == "$HOME") return err("拒绝删除危险路径");
  const std::string q = shell_single_quote(p);
  // rm -rf answers success whatever it could not remove on some systems:
  // success is said only when the path is gone afterwards.
  TRY_ASSIGN(auto r, run_small(pool, host_id,
                               "rm -rf -- " + q + " || exit 1; { [ -e " + q + " ] || [ -L " + q +
                                   " ]; } && echo STAYED; exit 0"));
  if (r.status != 0) return err("删除失败: " + std::string(text::trim(r.err)));
  if (text::trim(r.out) == "STAYED") return err("删除失败：删除后路径仍在: " + p);
  return ok_unit();
}

std::string data_url_extension(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

Result<std::string> read_remote_file_as_data_url(SshConnectionPool& pool, const std::string& host_id,
                                                 const std::string& path) {
  const std::string ext = data_url_extension(path);
  auto mime = image_types::mime_for_extension(ext);
  if (!mime) return err("不支持的图片类型: ." + ext);
  TRY_ASSIGN(auto bytes, ssh_read_remote_file_bytes(pool, host_id, path));
  return "data:" + *mime + ";base64," + encoding::base64_encode(bytes);
}

Status<> ensure_remote_directory(SshConnectionPool& pool, const std::string& host_id, const std::string& path) {
  if (!pool.is_connected(host_id)) return err(kFsNotConnected);
  const std::string p(text::trim(path));
  if (p.empty()) return err("路径不能为空");
  // Only "~" is the home directory here: "$HOME/..." is a name like any other.
  std::string word;
  if (p == "~") word = "\"$HOME\"";
  else if (text::starts_with(p, "~/")) word = "\"$HOME\"/" + shell_single_quote(p.substr(2));
  else word = shell_single_quote(p);
  TRY_ASSIGN(auto r, run_small(pool, host_id, "set -e; mkdir -p -- " + word, true));
  if (r.status == 0) return ok_unit();
  std::string lines = first_lines(r.out);
  for (auto& c : lines)
    if (c == '\n') c = ' ';
  return err("创建远程目录失败（exit=" + fs_exit_text(r.status) + "）: " + lines);
}

}  // namespace brinvel::ssh
