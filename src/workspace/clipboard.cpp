/*
 * Moves text and images between a ClipboardService and its callers, with libpng turning pixels
 * into files and files into pixels. Each free function that touches the service goes through
 * with_clipboard_retry with its own budget, then turns the failure kind into the form its caller
 * expects: an empty string, an error or a status object. An image read is measured, encoded to a
 * ".part" file, measured again and renamed; an image write is decoded completely before the
 * clipboard is touched. MemoryClipboard implements the service with its own mutex and does no
 * retrying itself.
 */
#include "workspace/clipboard.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/casefold.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace brinvel::workspace {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A function-local static is built on first use and is shared by every instantiation of the retry
// template, whichever service they act on.
std::mutex& clipboard_access_lock() {
  static std::mutex mu;
  return mu;
}

// Runs `op` under the process-wide lock; while the clipboard is occupied it
// pauses 37, 44, 35, 42 ... ms (never past the budget) and tries again.
template <class T, class Op>
ClipResult<T> with_clipboard_retry(milliseconds budget, Op op) {
  // The operation runs at least once, even with a zero budget. The budget limits the waiting, not
  // the time an attempt itself takes.
  const auto start = Clock::now();
  unsigned k = 7;
  for (;;) {
    // The lock lives only inside this lambda, so it is released before the sleep and other threads
    // can use the clipboard between two attempts.
    ClipResult<T> outcome = [&] {
      std::lock_guard lock(clipboard_access_lock());
      return op();
    }();
    // Only Occupied is worth repeating. Unavailable and Other come back at once, because waiting
    // would not change them.
    if (outcome.ok() || outcome.error().kind != ClipboardFailure::Occupied) return outcome;
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (elapsed >= budget) return outcome;
    auto remaining = budget - elapsed;
    if (remaining.count() == 0) return outcome;
    // The pause is cut to the time left, so one last attempt still happens at about the end of the
    // budget. With k at 21 the pause is 30 + 21 % 16 = 35 ms.
    std::this_thread::sleep_for(std::min(remaining, milliseconds(30 + (k % 16))));
    k += 7;
  }
}

// Units of 1048576 bytes with one decimal: 134217728 becomes "128.0".
std::string mb(std::uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(bytes) / 1048576.0);
  return buf;
}

// The size checks of raw RGBA data; none when it is sound.
std::optional<std::string> raw_size_problem(std::uint64_t w, std::uint64_t h, std::uint64_t n, bool zero_check) {
  // `zero_check` also picks the wording of the overflow message. Without it an image of zero size
  // passes, provided that n is 0 too.
  if (zero_check && (w == 0 || h == 0)) return "剪贴板图片尺寸为 0";
  // The product is formed in 128 bits because two 64-bit sides can overflow. Below 2^62 pixels,
  // the multiplication by 4 still fits in 64 bits.
  unsigned __int128 px = static_cast<unsigned __int128>(w) * h;
  if (px >= (static_cast<unsigned __int128>(1) << 62)) return zero_check ? "剪贴板图片尺寸溢出" : "图片尺寸溢出";
  const auto expected = static_cast<std::uint64_t>(px) * 4;
  if (n != expected) return "图片数据长度不匹配: 期望 " + std::to_string(expected) + " 实际 " + std::to_string(n);
  // The limit itself is allowed: 8192 x 4096 pixels make exactly 134217728 bytes and pass, one
  // more row is refused.
  if (expected > kRawImageLimit) return "图片过大（原始像素 " + mb(expected) + "MB 超上限）";
  return std::nullopt;
}

}  // namespace

ClipResult<std::string> MemoryClipboard::read_text() {
  std::lock_guard lock(mu_);
  // The variant holds one kind at a time, so text is gone once an image is set, and a new object
  // has neither. The value is copied out while the lock is held.
  if (auto* t = std::get_if<std::string>(&content_)) return *t;
  return ClipboardFailure{ClipboardFailure::Unavailable, "no text"};
}
ClipResult<Unit> MemoryClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mu_);
  content_ = text;
  return ok_unit();
}
ClipResult<RgbaImage> MemoryClipboard::read_image() {
  std::lock_guard lock(mu_);
  if (auto* i = std::get_if<RgbaImage>(&content_)) return *i;
  return ClipboardFailure{ClipboardFailure::Unavailable, "no image"};
}
ClipResult<Unit> MemoryClipboard::set_image(const RgbaImage& image) {
  std::lock_guard lock(mu_);
  content_ = image;
  return ok_unit();
}

std::string read_clipboard_text(ClipboardService& c, const char* label) {
  auto r = with_clipboard_retry<std::string>(milliseconds(300), [&] { return c.read_text(); });
  if (r.ok()) return std::move(r).value();
  // Every failure gives the caller an empty string, the same as an empty clipboard text. Only
  // Other is logged; missing text and an occupied clipboard are ordinary situations.
  if (r.error().kind == ClipboardFailure::Other)
    log::warn("brinvel_lib", std::string("[clipboard] ") + label + " 失败: " + r.error().message);
  return {};
}

Status<> write_clipboard_text(ClipboardService& c, const std::string& text) {
  auto r = with_clipboard_retry<Unit>(milliseconds(1300), [&] { return c.set_text(text); });
  if (!r.ok()) {
    if (r.error().kind == ClipboardFailure::Occupied) return err("剪贴板被其它程序占用，请重试");
    return err("写入系统剪贴板失败: " + r.error().message);
  }
  // Reading it back lets the desktop settle on the new owner before the caller goes on.
  (void)with_clipboard_retry<std::string>(milliseconds(150), [&] { return c.read_text(); });
  return ok_unit();
}

// `pixels` must hold width * height * 4 bytes and both sides must fit in 32 bits, since the casts
// below would cut them. read_clipboard_image checks this before calling.
Status<> encode_png_file(const RgbaImage& image, const stdfs::path& file) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  // The file is new and private: created exclusively with mode 0600.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err("创建临时文件失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  // From here the file is this call's own: a failure removes it.
  auto drop = [&](std::string why) -> Status<> {
    std::error_code ec;
    stdfs::remove(file, ec);
    return err(std::move(why));
  };
  FILE* out = ::fdopen(fd, "wb");
  if (!out) {
    ::close(fd);
    return drop("创建临时文件失败: fdopen");
  }
  // The row stride of 0 tells libpng that rows are packed without padding, as in RgbaImage.
  int ok = png_image_write_to_stdio(&png, out, 0, image.pixels.data(), 0, nullptr);
  // fclose also closes fd and flushes buffered data, so a full disk may show up only here. Its
  // errno is saved at once, before building a message can change it.
  int closed = std::fclose(out);
  const int close_errno = errno;
  if (!ok) return drop(std::string("PNG 数据写入失败: ") + png.message);
  if (closed != 0) return drop("PNG 收尾失败: " + AppError::io_message(std::error_code(close_errno, std::generic_category())));
  return ok_unit();
}

Json read_clipboard_image(ClipboardService& c, const stdfs::path& dir) {
  auto failed = [](const FailureText& e) { return Json{{"status", "failed"}, {"error", e}}; };
  auto r = with_clipboard_retry<RgbaImage>(milliseconds(2500), [&] { return c.read_image(); });
  if (!r.ok()) {
    if (r.error().kind == ClipboardFailure::Unavailable) return Json{{"status", "format_unavailable"}};
    if (r.error().kind == ClipboardFailure::Occupied) return Json{{"status", "busy"}};
    return failed(r.error().message);
  }
  const RgbaImage& img = *r;
  // This must come before encoding, which reads as many bytes as the dimensions promise.
  if (auto problem = raw_size_problem(img.width, img.height, img.pixels.size(), true)) return failed(*problem);
  if (img.width > 0xFFFFFFFFull || img.height > 0xFFFFFFFFull) return failed("图片尺寸超出范围");
  const std::string stem = "clipboard_img_" + uuid::new_v4();
  const stdfs::path part = dir / (stem + ".png.part"), final_path = dir / (stem + ".png");
  auto drop = [&] {
    std::error_code ec;
    stdfs::remove(part, ec);
  };
  // encode_png_file removes its own partial file on failure, so drop is needed only for the later
  // steps.
  if (auto w = encode_png_file(img, part); !w.ok()) return failed(w.error().message());
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0) {
    drop();
    return failed("读取编码后文件大小失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kEncodedImageLimit) {
    drop();
    return failed("图片编码后 " + mb(static_cast<std::uint64_t>(st.st_size)) + "MB 超过 20MB 限制");
  }
  // Both names are in the same folder, so the rename makes the finished image appear under its
  // ".png" name in one step.
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    drop();
    return failed("重命名临时文件失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  }
  return Json{{"status", "data"}, {"path", text::lossy_utf8(final_path.native())}};
}

Result<RgbaImage> decode_png_file(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return err("打开图片失败: " + AppError::io_message(std::error_code(errno, std::generic_category())));
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_stdio(&png, in)) {
    std::fclose(in);
    return err(std::string("解析 PNG 失败: ") + png.message);
  }
  // Grey images keep their grey form after expansion, and the clipboard takes colour only.
  if (!(png.format & PNG_FORMAT_FLAG_COLOR)) {
    png_image_free(&png);
    std::fclose(in);
    return err("不支持的 PNG 格式: GrayscaleAlpha / Eight");
  }
  png.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = png.width;
  out.height = png.height;
  const std::uint64_t size = PNG_IMAGE_SIZE(png);
  // PNG_IMAGE_SIZE calculates in 32 bits. A wrapped result differs from the 64-bit product and is
  // refused here, before any pixel memory is allocated.
  if (auto problem = raw_size_problem(out.width, out.height, size, false)) {
    png_image_free(&png);
    std::fclose(in);
    return err(*problem);
  }
  out.pixels.resize(size);
  // png_image_finish_read releases libpng's state whether it succeeds or not; only the early
  // returns above need png_image_free.
  int ok = png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr);
  std::fclose(in);
  if (!ok) return err(std::string("解码 PNG 失败: ") + png.message);
  return out;
}

Status<> write_clipboard_image_from_path(ClipboardService& c, const std::string& path) {
  // Only the name is tested here, in either letter case, so "A.PNG" passes. Whether the content is
  // PNG is left to the decoder.
  if (!text::fold_ascii(path).ends_with(".png")) return err("只支持 PNG 图片: " + path);
  TRY_ASSIGN(auto image, decode_png_file(path));
  // Decoding is done once outside the retry, so repeated attempts only hand over the finished
  // pixels.
  auto r = with_clipboard_retry<Unit>(milliseconds(2500), [&] { return c.set_image(image); });
  if (!r.ok()) {
    if (r.error().kind == ClipboardFailure::Occupied) return err("剪贴板被其它程序占用，请重试");
    return err("写入系统剪贴板失败: " + r.error().message);
  }
  return ok_unit();
}

}  // namespace brinvel::workspace
