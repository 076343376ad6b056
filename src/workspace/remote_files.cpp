#include "workspace/remote_files.h"

#include <algorithm>

#include "base/casefold.h"
#include "base/text.h"

namespace brinvel::workspace {
namespace {

std::string first_lines(const std::string& out, int n) {
  std::string joined;
  int taken = 0;
  for (auto line : text::split(out, '\n')) {
    if (taken++ == n) break;
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  return joined;
}

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string quote_remote_path(const std::string& raw) {
  const std::string path(text::trim(raw));
  if (path.empty() || path == "~") return "\"$HOME\"";
  if (path.starts_with("~/")) return "\"$HOME\"/" + text::shell_single_quote(path.substr(2));
  return text::shell_single_quote(path);
}

Json to_json(const RemoteDirListing& l) {
  Json entries = Json::array();
  for (const auto& e : l.entries) entries.push_back(Json{{"name", e.name}, {"path", e.path}, {"isDir", e.is_dir}, {"notUtf8", e.not_utf8}});
  return Json{{"cwd", l.cwd}, {"parent", l.parent ? Json(*l.parent) : Json(nullptr)}, {"entries", entries}};
}

Result<RemoteDirListing> parse_remote_listing(const std::string& out) {
  // Every name ends with a NUL, the one byte a file name cannot hold: the
  // folder's own path, its folders, an empty field, then everything else.
  // The folder is the shell's $PWD, always absolute: a relative one would
  // give entries and a parent relative to wherever the next command starts.
  const auto fields = text::split(out, '\0');
  if (fields.size() < 3 || !out.ends_with('\0') || !fields[0].starts_with('/'))
    return err("未能解析远端目录（输出不是以 NUL 分隔的列表）：" + first_lines(text::lossy_utf8(out.substr(0, 400)), 3));
  RemoteDirListing l;
  l.cwd = std::string(fields[0]);
  bool folders = true;
  // The last field is the empty one after the final NUL.
  for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
    std::string_view name = fields[i];
    if (name.empty()) {
      folders = false;
      continue;
    }
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) continue;
    RemoteDirEntry e;
    e.is_dir = folders;
    e.not_utf8 = !text::is_valid_utf8(name);
    e.name = text::lossy_utf8(name);
    e.path = l.cwd == "/" ? "/" + e.name : without_trailing_slashes(l.cwd) + "/" + e.name;
    l.entries.push_back(std::move(e));
  }
  std::stable_sort(l.entries.begin(), l.entries.end(), [](const RemoteDirEntry& a, const RemoteDirEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return text::fold_case(a.name) < text::fold_case(b.name);
  });
  if (l.cwd != "/") {
    const std::string trimmed = without_trailing_slashes(l.cwd);
    auto slash = trimmed.rfind('/');
    l.parent = slash == std::string::npos || slash == 0 ? "/" : trimmed.substr(0, slash);
  }
  return l;
}

Result<RemoteDirListing> list_remote_directory(const remote::RemoteShells& hosts, const std::string& host_id,
                                               const std::string& path) {
  auto shell = hosts.find(host_id);
  if (!shell) return err("远程主机未连接");
  // find's -print0 and -mindepth/-maxdepth are GNU's, BusyBox's and the BSDs' alike.
  const std::string each = "find . -mindepth 1 -maxdepth 1 ";
  TRY_ASSIGN(auto r, shell->exec("set -e; cd -- " + quote_remote_path(path) + "; printf '%s\\0' \"$PWD\"; { " + each +
                                 "-type d -print0; printf '\\0'; " + each + "! -type d -print0; } 2>/dev/null || :"));
  if (r.status != 0) return err("远程目录不可访问（exit=" + std::to_string(r.status) + "）: " + first_lines(text::lossy_utf8(r.err.empty() ? r.out : r.err), 3));
  return parse_remote_listing(r.out);
}

}  // namespace brinvel::workspace
