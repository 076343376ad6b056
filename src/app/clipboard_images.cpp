/*
 * Turns pasted base64 data or an existing image file into a new private file, and deletes such
 * files on request. Both ways of saving check the input first, then build a name from a shared
 * prefix and a fresh UUID and return the path as text. Cleanup recognises its files by that prefix
 * and by their directory, so it must be given the directory the files were saved in.
 */
#include "app/clipboard_images.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/excerpt.h"
#include "base/text.h"
#include "base/uuid.h"

namespace brinvel::app {

namespace stdfs = std::filesystem;

namespace {

constexpr const char* kPrefix = "clipboard_img_";

// The size is shown in units of 1024 * 1024 bytes, so 26214400 bytes reads "25.0MB". The 20MB in
// the text is fixed and does not follow kClipboardImageLimit; change them together.
FailureText size_error(std::uintmax_t bytes) {
  char mb[32];
  std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return std::string("图片大小 (") + mb + "MB) 超过限制 (20MB)";
}

// Leading bytes win over the declared type: PNG data announced as image/jpeg still gets "png". The
// type counts only when no signature matches, and "png" is the last resort.
std::string extension_of(const std::string& data, const std::optional<std::string>& mime) {
  auto starts = [&](std::string_view sig) { return data.compare(0, sig.size(), sig) == 0; };
  if (starts("\x89PNG\r\n\x1a\n")) return "png";
  if (starts("\xFF\xD8\xFF")) return "jpg";
  if (starts("GIF8")) return "gif";
  // RIFF also holds other formats, such as WAV, so bytes 8 to 11 must match too. The length test
  // comes first because compare throws when its start lies past the end.
  if (data.size() >= 12 && starts("RIFF") && data.compare(8, 4, "WEBP") == 0) return "webp";
  if (starts("BM")) return "bmp";
  std::string type = mime ? std::string(text::trim(*mime)) : std::string();
  if (type == "image/png") return "png";
  if (type == "image/jpeg" || type == "image/jpg") return "jpg";
  if (type == "image/gif") return "gif";
  if (type == "image/webp") return "webp";
  if (type == "image/bmp" || type == "image/x-ms-bmp") return "bmp";
  return "png";
}

stdfs::path new_name(const stdfs::path& dir, const std::string& ext) {
  return dir / (std::string(kPrefix) + uuid::new_v4() + "." + ext);
}

}  // namespace

Result<std::string> save_clipboard_image(const std::string& image_base64, const std::optional<std::string>& mime_type,
                                         const stdfs::path& temp_dir) {
  auto data = encoding::base64_decode(image_base64);
  if (!data.ok()) return err("base64 解码失败: " + data.error().text());
  if (data->size() > kClipboardImageLimit) return err(size_error(data->size()));
  // An empty paste would leave an empty picture whose path looks like a success.
  if (data->empty()) return AppError::invalid_input("剪贴板图片为空，未保存");
  auto target = new_name(temp_dir, extension_of(*data, mime_type));
  // Only this user may read what was pasted: a new 0600 file, never an existing name.
  if (auto w = fs::create_private_file(target, *data); !w.ok()) return err("写入临时文件失败: " + w.error().message());
  return target.string();
}

Result<std::string> save_clipboard_image_from_path(const std::string& source, const stdfs::path& temp_dir) {
  std::error_code ec;
  stdfs::path src(source);
  if (!stdfs::exists(src, ec)) return err("源文件不存在: " + text::excerpt(source));
  std::string ext = text::fold_ascii(src.extension().string());
  // Drops the leading dot, so ".PNG" ends up as "png"; a name without an extension stays empty and
  // is refused below.
  if (!ext.empty()) ext.erase(0, 1);
  static const char* kAllowed[] = {"png", "jpg", "jpeg", "webp", "gif", "bmp", "svg", "ico"};
  bool allowed = false;
  for (auto* a : kAllowed) allowed = allowed || ext == a;
  if (!allowed) return err("不支持的图片扩展名: " + text::excerpt(source));
  auto size = stdfs::file_size(src, ec);
  if (ec) return err("读取文件元数据失败: " + AppError::io_message(ec));
  // Checked before reading, so an oversized file is not loaded into memory.
  if (size > kClipboardImageLimit) return err(size_error(size));
  auto target = new_name(temp_dir, ext);
  auto bytes = fs::read_file(src);
  if (!bytes.ok()) return err("复制图片到临时目录失败: " + bytes.error().message());
  if (auto w = fs::create_private_file(target, *bytes); !w.ok())
    return err("复制图片到临时目录失败: " + w.error().message());
  return target.string();
}

std::uint64_t cleanup_clipboard_images(const std::vector<std::string>& paths, const stdfs::path& temp_dir) {
  std::error_code ec;
  auto root = stdfs::canonical(temp_dir, ec);
  if (ec) return 0;
  std::uint64_t deleted = 0;
  for (const auto& p : paths) {
    stdfs::path path(p);
    if (!text::starts_with(path.filename().string(), kPrefix)) continue;
    if (!stdfs::is_regular_file(path, ec)) continue;
    auto real = stdfs::canonical(path, ec);
    // Joining "" adds a trailing separator, so root "/tmp/clip" does not match "/tmp/clip2/a.png".
    // Both sides are canonical, so a symlink is judged by its target.
    if (ec || !text::starts_with(real.string(), (root / "").string())) continue;
    if (stdfs::remove(real, ec) && !ec) ++deleted;
  }
  return deleted;
}

std::optional<stdfs::path> clipboard_image_dir() { return fs::private_user_dir("clipboard"); }

}  // namespace brinvel::app
