#include "gateway/uploads.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"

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

}  // namespace brinvel::gateway
