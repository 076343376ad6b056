#include "workspace/trash.h"

#include <gio/gio.h>

#include <array>
#include <filesystem>
#include <memory>

#include "base/env.h"
#include "base/lazy_library.h"
#include "base/library_message.h"

namespace brinvel::workspace {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<const char*, 14> kProtectedSystemDirs = {"/etc", "/usr", "/bin",  "/sbin", "/boot",
                                                              "/var", "/lib", "/lib64", "/sys", "/proc",
                                                              "/root", "/home", "/opt", "/dev"};

stdfs::path canonical_or_same(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// Component by component, so "/home/u/" and "/home/u" are the same.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  auto strip = [](stdfs::path p) {
    std::string s = p.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(a) == strip(b);
}

}  // namespace

std::optional<FailureText> trash_refusal(const std::string& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return "路径不存在: " + path;
  const stdfs::path canon = canonical_or_same(path);
  if (std::distance(canon.begin(), canon.end()) < 2 || same_path(canon, "/"))
    return "拒绝删除盘/文件系统根目录: " + canon.string();
  if (auto home = env::home_dir(); home && same_path(canonical_or_same(*home), canon))
    return "拒绝删除用户主目录: " + canon.string();
  for (const char* dir : kProtectedSystemDirs) {
    auto c = stdfs::canonical(dir, ec);
    if (ec) continue;
    if (same_path(c, canon)) return "拒绝删除系统关键目录: " + canon.string();
  }
  return std::nullopt;
}

namespace {

// GIO, loaded at the first move to the trash: the rows that can move a file
// there are linked into brinvel-invoke's front too, whose calls would
// otherwise load GIO and the ten libraries under it at every start.
struct TrashGio {
  decltype(&g_file_new_for_path) new_for_path = nullptr;
  decltype(&g_file_trash) trash = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  std::optional<FailureText> why;  // none when every function was found
};

const TrashGio& trash_gio() {
  static const TrashGio gio = [] {
    TrashGio g;
    LazyLibrary lib("libgio-2.0.so.0", "GIO");
    lib.take("g_file_new_for_path", g.new_for_path);
    lib.take("g_file_trash", g.trash);
    lib.take("g_object_unref", g.unref);
    lib.take("g_error_free", g.error_free);
    g.why = lib.why();
    return g;
  }();
  return gio;
}

}  // namespace

Status<> move_to_trash(const std::string& path) {
  if (auto refused = trash_refusal(path)) return err(*refused);
  const auto& gio = trash_gio();
  if (gio.why) return err("删除到回收站失败: " + *gio.why);
  std::unique_ptr<GFile, decltype(gio.unref)> file(gio.new_for_path(path.c_str()), gio.unref);
  GError* error = nullptr;
  if (!gio.trash(file.get(), nullptr, &error)) {
    std::string why = text::library_message(error ? error->message : nullptr, "unknown");
    if (error) gio.error_free(error);
    return err("删除到回收站失败: " + why);
  }
  return ok_unit();
}

}  // namespace brinvel::workspace
