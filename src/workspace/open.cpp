/*
 * Starts desktop programs on a path and turns a failed start into text or a code for the
 * interface. For the IDE a stored launcher comes first and a search second; a successful search is
 * stored, so later calls skip it. Success means that the program was started, not that it opened
 * the path.
 */
#include "workspace/open.h"

#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "database/settings.h"

namespace brinvel::workspace {
namespace {

namespace stdfs = std::filesystem;

// The launcher "idea" as `which` finds it, none when it is not installed.
bool idea_on_path() {
  process::RunOptions opt;
  opt.timeout = std::chrono::seconds(5);
  auto r = process::run(process::Command("which", {"idea"}), opt);
  return r.ok() && r->status.success();
}

}  // namespace

Status<> open_with_system(const std::string& path) {
  if (auto s = process::start_detached({"xdg-open", path}); !s.ok()) return err("打开文件失败: " + s.error().text());
  return ok_unit();
}

std::string reveal_target(const std::string& path) {
  std::error_code ec;
  // A path that does not exist is handled like a file: "/home/a/x.txt" gives "/home/a".
  if (stdfs::is_directory(path, ec)) return path;
  stdfs::path p(path);
  // A bare name has no parent and a root is its own parent; both come back unchanged.
  if (p.has_parent_path() && p.parent_path() != p) return text::lossy_utf8(p.parent_path().native());
  return path;
}

Status<> reveal_in_explorer(const std::string& path) {
  if (auto s = process::start_detached({"xdg-open", reveal_target(path)}); !s.ok())
    return err("打开文件管理器失败: " + s.error().text());
  return ok_unit();
}

Status<> open_in_idea(const db::Database& db, const std::string& path) {
  TRY_ASSIGN(auto stored, db::read_setting(db.conn, kIdeaPathSetting));
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return err("路径不存在: " + path);
  // A blank setting counts as none, so storing an empty path brings the search back.
  if (stored && !text::trim(*stored).empty()) {
    // A stored launcher that fails is reported, never replaced by a search.
    if (!process::start_detached({*stored, path}).ok()) return err(kIdeaPathInvalid);
    return ok_unit();
  }
  if (!idea_on_path()) return err(kIdeaNotFound);
  if (!process::start_detached({"idea", path}).ok()) return err(kIdeaNotFound);
  // The result of the write is dropped because the launcher is already running; at worst the next
  // call searches again.
  if (idea_on_path()) (void)db::write_setting(db, kIdeaPathSetting, "idea");
  return ok_unit();
}

Status<> set_idea_path(const db::Database& db, const std::string& idea_path) {
  return db::write_setting(db, kIdeaPathSetting, idea_path);
}

Result<std::optional<std::string>> get_idea_path(const db::Database& db) {
  return db::read_setting(db.conn, kIdeaPathSetting);
}

}  // namespace brinvel::workspace
