#include "gateway/uploads.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace brinvel::gateway {

UploadCleanup cleanup_mobile_uploads(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  UploadCleanup done;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return done;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24 * 7);
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::error_code e;
    // Links are never followed: only what lies inside the folder goes.
    if (entry.is_symlink(e)) continue;
    if (entry.is_directory(e)) {
      dirs.push_back(entry.path());
      continue;
    }
    if (!entry.is_regular_file(e)) continue;
    auto when = entry.last_write_time(e);
    if (!e && when < cutoff && fs::remove(entry.path(), e)) ++done.files;
  }
  // Deepest first, so a parent emptied by its children goes too.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    std::error_code e;
    if (fs::is_empty(*it, e) && !e && fs::remove(*it, e)) ++done.dirs;
  }
  // A start with nothing to remove says nothing.
  if (done.files + done.dirs == 0) return done;
  log::info("remote", "[mobile-uploads] 清理完成：删除 " + std::to_string(done.files) + " 个文件 + " +
                          std::to_string(done.dirs) + " 个空目录");
  return done;
}

std::string clean_upload_file_name(const std::string& filename, std::size_t max_bytes) {
  auto t = text::trim(filename);
  std::string out;
  bool only_marks = true;
  for (size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    const bool keep = len == 1 && (std::isalnum(c) || c == '.' || c == '-' || c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    if (keep && c != '_') only_marks = false;
    i += std::min(len, t.size() - i);
  }
  if (only_marks) return "file";
  if (out.size() <= max_bytes) return out;
  // Too long for the file system: the stem is cut, the extension kept when
  // it is short enough to leave some of the stem (a cut never splits a
  // character, should the kept set ever hold more than ASCII).
  auto cut = [](std::string s, std::size_t n) {
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
  };
  const auto dot = out.rfind('.');
  std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= std::min<std::size_t>(16, max_bytes / 2)
                        ? out.substr(dot)
                        : std::string();
  return cut(out.substr(0, out.size() - ext.size()), max_bytes - ext.size()) + ext;
}

}  // namespace brinvel::gateway
