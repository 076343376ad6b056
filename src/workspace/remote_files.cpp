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
  for (const auto& e : l.entries) entries.push_back(Json{{"name", e.name}, {"path", e.path}, {"isDir", e.is_dir}});
  return Json{{"cwd", l.cwd}, {"parent", l.parent ? Json(*l.parent) : Json(nullptr)}, {"entries", entries}};
}

Result<RemoteDirListing> parse_remote_listing(const std::string& out) {
  RemoteDirListing l;
  bool seen_cwd = false;
  for (auto raw : text::split(out, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!seen_cwd) {
      if (line.starts_with("__CWD__:")) {
        l.cwd = std::string(text::trim(line.substr(8)));
        seen_cwd = true;
      }
      continue;
    }
    if (line.empty()) continue;
    RemoteDirEntry e;
    e.is_dir = line.ends_with('/');
    e.name = std::string(e.is_dir ? line.substr(0, line.size() - 1) : line);
    if (e.name == "." || e.name == "..") continue;
    e.path = l.cwd == "/" ? "/" + e.name : without_trailing_slashes(l.cwd) + "/" + e.name;
    l.entries.push_back(std::move(e));
  }
  if (!seen_cwd) return err("未能解析远端目录（输出未含 __CWD__）：" + first_lines(out, 3));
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
  TRY_ASSIGN(auto r, shell->exec("set -e; cd -- " + quote_remote_path(path) +
                                 "; echo __CWD__:\"$(pwd)\"; ls -1Ap 2>/dev/null || true"));
  if (r.status != 0) return err("远程目录不可访问（exit=" + std::to_string(r.status) + "）: " + first_lines(r.out, 3));
  return parse_remote_listing(r.out);
}

}  // namespace brinvel::workspace
