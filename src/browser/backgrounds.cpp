/*
 * Keeps the pictures a window can use as its background in one folder under the instance
 * directory. A picture comes in as a built-in preset, a copy of a file or decoded Base64, and goes
 * back out as a path or a data URL. There is no index and no state in memory: the file name or
 * modification time gives the order of the list. Reading and deleting take a path from the caller,
 * so both pass it through ensure_background_path first and use only the canonical path it returns.
 */
#include "browser/backgrounds.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "base/fs.h"
#include "base/encoding.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "browser/url.h"

namespace brinvel::browser {

namespace presets {
extern const char kDeepSpaceNebula[];
extern const std::size_t kDeepSpaceNebula_size;
extern const char kVioletAurora[];
extern const std::size_t kVioletAurora_size;
extern const char kAmberEmber[];
extern const std::size_t kAmberEmber_size;
extern const char kMorningHaze[];
extern const std::size_t kMorningHaze_size;
extern const char kWarmDawn[];
extern const std::size_t kWarmDawn_size;
}  // namespace presets

namespace {

namespace stdfs = std::filesystem;

// Extensions in lower case without the dot, the form extension_of returns. The check goes by name
// alone; the bytes of a picture are not looked at.
const std::set<std::string>& accepted() {
  static const std::set<std::string> s = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "avif"};
  return s;
}

// "Photo.JPG" gives "jpg". A name without an extension gives an empty string, which the accepted
// set does not hold, so such a source is refused.
std::string extension_of(const stdfs::path& p) {
  std::string e = p.extension().string();
  return ascii_lower(e.empty() ? e : e.substr(1));
}

std::optional<std::string_view> preset_bytes(const std::string& id) {
  using namespace presets;
  if (id == "deep-space-nebula") return std::string_view(kDeepSpaceNebula, kDeepSpaceNebula_size);
  if (id == "violet-aurora") return std::string_view(kVioletAurora, kVioletAurora_size);
  if (id == "amber-ember") return std::string_view(kAmberEmber, kAmberEmber_size);
  if (id == "morning-haze") return std::string_view(kMorningHaze, kMorningHaze_size);
  if (id == "warm-dawn") return std::string_view(kWarmDawn, kWarmDawn_size);
  return std::nullopt;
}

std::string now_ms() {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Through the atomic writer: a kill never leaves half a picture under its name.
S write_file(const stdfs::path& p, std::string_view bytes, const char* what) {
  if (auto w = fs::write_file_atomic(p, bytes, fs::AtomicWriteOptions{.backup = false}); !w.ok())
    return err(std::string(what) + w.error().message());
  return ok_unit();
}

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

}  // namespace

R<stdfs::path> background_images_dir(const stdfs::path& instance_dir) {
  stdfs::path dir = instance_dir / "backgrounds";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建背景图目录失败: " + AppError::io_message(ec));
  return dir;
}

std::vector<stdfs::path> list_background_files(const stdfs::path& dir) {
  std::vector<std::pair<std::uint64_t, stdfs::path>> items;
  std::error_code ec;
  // An error ends the walk rather than throwing, so a folder that cannot be opened gives an empty
  // list and a failure midway keeps what was gathered.
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2) || e2) continue;
    std::string stem = it->path().stem().string();
    std::optional<std::uint64_t> key;
    // The limit of 23 is the three characters of "bg_" plus 20 digits, the length of the largest
    // 64-bit number. Twenty digits can still overflow; stoull then throws, the key stays unset and
    // the modification time is used instead.
    if (text::starts_with(stem, "bg_") && stem.size() > 3 &&
        std::all_of(stem.begin() + 3, stem.end(), [](char c) { return c >= '0' && c <= '9'; }) && stem.size() <= 23) {
      try {
        key = std::stoull(stem.substr(3));
      } catch (...) {
      }
    }
    if (!key) {
      auto t = it->last_write_time(e2);
      if (e2) continue;
      // The file clock may count from another epoch than the system clock, so the time is carried
      // over by its distance from now: a file written five seconds ago lands five seconds before
      // the system's now. The key is then in milliseconds since 1970, comparable with the number
      // in a "bg_" name.
      auto sys = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                        t - stdfs::file_time_type::clock::now());
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
      key = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    }
    items.emplace_back(*key, it->path());
  }
  std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<stdfs::path> out;
  for (auto& [k, p] : items) out.push_back(p);
  return out;
}

R<stdfs::path> ensure_background_path(const stdfs::path& dir, const std::string& path) {
  std::error_code ec;
  // The folder must exist already, as canonical fails otherwise. Both sides are resolved so that
  // symbolic links and ".." are gone before they are compared.
  stdfs::path root = stdfs::canonical(dir, ec);
  if (ec) return err("目录解析失败: " + AppError::io_message(ec));
  if (text::trim(path).empty()) return err("没有给出图片的路径");
  stdfs::path real = stdfs::canonical(path, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
    return err("图片不存在: " + text::excerpt(path));
  if (ec) return err("图片无法打开: " + text::excerpt(path) + "（" + AppError::io_message(ec) + "）");
  // Compared by path components, not as text. With the root /a/backgrounds,
  // /a/backgrounds/bg_1.png gives "bg_1.png" and passes, while /a/backgrounds2/x.png gives
  // "../backgrounds2/x.png" and is refused. The folder itself gives "." and is refused too.
  auto r = real.lexically_relative(root);
  if (r.empty() || *r.begin() == ".." || r == ".") return err(std::string("只能操作应用数据目录内的背景图"));
  return real;
}

std::string preset_fingerprint(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  // The bytes must be taken as unsigned: a negative char would be sign-extended and flip the upper
  // bits of the hash as well. With no bytes the start value cbf29ce484222325 folds to 4fd0bfc1.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  auto folded = static_cast<std::uint32_t>((h >> 32) ^ (h & 0xffffffffull));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", folded);
  return buf;
}

R<std::vector<std::string>> list_background_images(const stdfs::path& instance_dir) {
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  std::vector<std::string> out;
  for (auto& p : list_background_files(dir)) out.push_back(path_text(p));
  return out;
}

R<std::string> apply_background_preset(const stdfs::path& instance_dir, const std::string& id) {
  auto bytes = preset_bytes(id);
  if (!bytes) return err("未知的预设背景: " + id);
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  // The fingerprint ties the name to the content, so a preset whose picture changed gets a new
  // path. Files of the same preset with another fingerprint are then removed below; one that
  // cannot be removed does not stop the preset from being applied.
  std::string name = "preset_" + id + "-" + preset_fingerprint(*bytes) + ".jpg";
  std::string prefix = "preset_" + id + "-";
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (text::starts_with(n, prefix) && n != name) {
      std::error_code e2;
      stdfs::remove(it->path(), e2);
    }
  }
  stdfs::path target = dir / name;
  TRY(write_file(target, *bytes, "写入预设背景失败: "));
  return path_text(target);
}

R<std::string> set_background_image(const stdfs::path& instance_dir, const std::string& source) {
  std::error_code ec;
  if (!stdfs::is_regular_file(source, ec)) return err("图片不存在: " + source);
  std::string ext = extension_of(source);
  if (!accepted().count(ext)) return err("不支持的图片格式: " + ext + "（支持 png/jpg/webp/gif/bmp/avif）");
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  // The number in the name is what list_background_files sorts by, so the newest copy comes first.
  stdfs::path target = dir / ("bg_" + now_ms() + "." + ext);
  // The program's own copy: whole or not there, with the source's mode.
  if (auto w = fs::copy_file_atomic(source, target, fs::AtomicWriteOptions{.backup = false}); !w.ok())
    return err("拷贝背景图失败: " + w.error().text());
  return path_text(target);
}

R<std::string> set_background_image_from_data(const stdfs::path& instance_dir, const std::string& data,
                                              const std::string& ext_in) {
  std::string ext = ascii_lower(ext_in);
  // The extension becomes part of the file name below, so only an exact match with the set gets
  // through.
  if (!accepted().count(ext)) return err("不支持的图片格式: " + ext);
  std::string_view b64 = data;
  // Accepts a data URL as well as bare Base64: "data:image/png;base64,AAAA" is cut to "AAAA". A
  // comma is no Base64 character, so bare data stays whole. The type named in the prefix is
  // ignored; the given extension decides.
  if (auto comma = b64.find(','); comma != std::string_view::npos) b64 = b64.substr(comma + 1);
  auto bytes = encoding::base64_decode(b64);
  if (!bytes.ok()) return err("图片数据解析失败: " + bytes.error().text());
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  stdfs::path target = dir / ("bg_" + now_ms() + "." + ext);
  TRY(write_file(target, *bytes, "写入背景图失败: "));
  return path_text(target);
}

R<std::string> read_background_image_base64(const stdfs::path& instance_dir, const std::string& path) {
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  TRY_ASSIGN(auto real, ensure_background_path(dir, path));
  std::ifstream in(real, std::ios::binary);
  if (!in) return err(std::string("读取图片失败: ") + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return err(std::string("读取图片失败: ") + AppError::io_message(std::error_code(errno, std::generic_category())));
  std::string ext = extension_of(real);
  // Any extension not named here, "png" included, is announced as image/png.
  std::string mime = ext == "jpg" || ext == "jpeg" ? "image/jpeg"
                     : ext == "webp"              ? "image/webp"
                     : ext == "gif"               ? "image/gif"
                     : ext == "bmp"               ? "image/bmp"
                     : ext == "avif"              ? "image/avif"
                                                  : "image/png";
  return "data:" + mime + ";base64," + encoding::base64_encode(bytes);
}

S delete_background_image(const stdfs::path& instance_dir, const std::string& path) {
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  TRY_ASSIGN(auto real, ensure_background_path(dir, path));
  std::error_code ec;
  // The path is already resolved, so for a link inside the folder the file it points to is
  // removed, not the link.
  stdfs::remove(real, ec);
  if (ec) return err("删除背景图失败: " + AppError::io_message(ec));
  return ok_unit();
}

S clear_background_image(const stdfs::path& instance_dir) {
  TRY_ASSIGN(auto dir, background_images_dir(instance_dir));
  // Only regular files are listed, so subfolders stay. A file that cannot be removed is passed
  // over and the rest still go; the call reports success either way.
  for (auto& p : list_background_files(dir)) {
    std::error_code ec;
    stdfs::remove(p, ec);
  }
  return ok_unit();
}

}  // namespace brinvel::browser
