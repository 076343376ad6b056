#include "base/path_arg.h"

#include <limits.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/env.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "base/value_refused.h"

namespace brinvel {
namespace {

// The NUL shown as \0, so the quote reads as what was sent.
std::string shown(std::string_view text) {
  std::string visible;
  for (char c : text) {
    if (c == '\0') visible += "\\0";
    else visible += c;
  }
  return "「" + text::excerpt(text::lossy_utf8(visible)) + "」";
}

Status<> refuse_nul(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    return value_refused("路径中含有 NUL 字符 (U+0000)，已拒绝，未做任何操作: " + shown(text));
  return ok_unit();
}

// The system's own trees: their entries are the kernel's and the devices'
// (a rename of /dev/zero breaks every program that reads it), never a file
// of the person's.
bool in_system_tree(std::string_view path) {
  for (std::string_view top : {"/dev", "/proc", "/sys"})
    if (path == top || (path.starts_with(top) && path[top.size()] == '/')) return true;
  return false;
}

Status<> refuse_system_tree_text(const std::string& given) {
  const auto normal = std::filesystem::path(given).lexically_normal().string();
  if (in_system_tree(normal))
    return value_refused(shown(given) + " 位于系统目录 /dev、/proc 或 /sys 之下，不能对它操作");
  return ok_unit();
}

// A link elsewhere that leads there (to /proc/self/fd/0, say) is judged by
// where it leads; a missing tail keeps the folder it would be made in.
Status<> refuse_link_to_system_tree(const std::string& given) {
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(given, ec);
  if (!ec && in_system_tree(real.string()))
    return value_refused(shown(given) + " 指向系统目录 /dev、/proc 或 /sys 之下的 " + shown(real.string()) + "，不能对它操作");
  return ok_unit();
}

}  // namespace

Result<std::string> local_path_text(std::string_view text, bool home) {
  TRY(refuse_nul(text));
  std::string path(text);
  if (home && (path == "~" || path.starts_with("~/"))) {
    if (auto h = env::home_dir()) path = h->native() + path.substr(1);
  }
  if (path.empty()) return value_refused(std::string("路径为空"));
  if (path.front() != '/')
    return value_refused("路径必须是绝对路径" + std::string(home ? "（或以 ~/ 开头）" : "") + "，相对路径不会被解析: " +
               shown(path));
  // Too long for the system to look up: said as such, never as missing.
  if (path.size() >= PATH_MAX) return value_refused("路径过长（" + std::to_string(path.size()) + " 字节），系统无法使用: " + shown(path));
  TRY(refuse_system_tree_text(path));
  return path;
}

Status<> check_local_path_on_disk(const std::string& path, PathKind kind) {
  TRY(refuse_link_to_system_tree(path));
  // A listing shows the bytes of a name that is not UTF-8 as U+FFFD and marks
  // the entry as one that cannot be acted on: such a path given back names
  // no file, and is refused saying why rather than taken for a missing one.
  if (path.find("\xEF\xBF\xBD") != std::string::npos) {
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 && errno == ENOENT)
      return value_refused("路径里有替换字符 U+FFFD（名称不是 UTF-8 的文件在列表里这样显示），它指不到任何文件，"
                 "这样的文件无法在这里操作: " + shown(path));
  }
  // stat never opens the file, so a FIFO nobody writes cannot block it.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A loop of links is no missing file: a write would replace the link.
    if (errno == ELOOP) return value_refused(shown(path) + " 是循环的符号链接（链接层数过多），无法解析");
    if (errno == ENAMETOOLONG) return value_refused("路径或其中一段名称过长，系统无法使用: " + shown(path));
    return ok_unit();
  }
  // Whatever the row does (a rename, the trash, a write, a read), a device,
  // a FIFO or a socket is never the person's file to act on.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return value_refused(shown(path) + " 是" + fs::file_kind_word(st.st_mode) + "，不能对它操作");
  if (kind == PathKind::file && !S_ISREG(st.st_mode))
    return value_refused(shown(path) + " 是" + fs::file_kind_word(st.st_mode) + "，这里需要一个普通文件");
  if (kind == PathKind::folder && !S_ISDIR(st.st_mode))
    return value_refused(shown(path) + " 是" + fs::file_kind_word(st.st_mode) + "，这里需要一个文件夹");
  return ok_unit();
}

Result<std::string> check_local_path(std::string_view text, PathKind kind, bool home) {
  TRY_ASSIGN(auto path, local_path_text(text, home));
  TRY(check_local_path_on_disk(path, kind));
  return path;
}

const char* path_kind_word(PathKind kind) {
  switch (kind) {
    case PathKind::file: return "file";
    case PathKind::folder: return "folder";
    case PathKind::file_or_folder: return "file_or_folder";
    case PathKind::any: break;
  }
  return "any";
}

std::optional<PathKind> path_kind_named(std::string_view word) {
  for (auto k : {PathKind::any, PathKind::file, PathKind::folder, PathKind::file_or_folder})
    if (word == path_kind_word(k)) return k;
  return std::nullopt;
}

Status<> check_project_file(std::string_view text) {
  TRY(refuse_nul(text));
  if (text::trim(text).empty()) return value_refused(std::string("项目内的路径为空"));
  return ok_unit();
}

Status<> check_host_path(std::string_view text) {
  TRY(refuse_nul(text));
  return ok_unit();
}

Status<> check_repo_path(std::string_view text) {
  TRY(refuse_nul(text));
  if (text.empty()) return value_refused(std::string("仓库内的路径为空"));
  if (text.front() == '/') return value_refused("路径必须相对于仓库根目录: " + shown(text));
  int depth = 0;
  for (auto step : text::split(text, '/')) {
    if (step == "..") --depth;
    else if (!step.empty() && step != ".") ++depth;
    if (depth < 0) return value_refused("路径不能离开仓库: " + shown(text));
  }
  return ok_unit();
}

}  // namespace brinvel
