// The clipboard bodies over a scripted clipboard: retries while it is
// occupied, the texts of each outcome, the image read into a private PNG file
// with its size checks, and PNG files put on the clipboard.
#include <gtest/gtest.h>
#include <png.h>

#include <deque>
#include <random>

#include "support.h"
#include "workspace/clipboard.h"

namespace brinvel::workspace {
namespace {

using testing::TempDir;
namespace stdfs = std::filesystem;

// A clipboard that answers from a script first (occupied, unavailable, other
// failures), then like the memory clipboard.
class ScriptedClipboard : public MemoryClipboard {
 public:
  // Failures are used up from the front, one per call, whichever of the four operations makes it.
  std::deque<ClipboardFailure> script;
  // Takes precedence over the script and leaves it unconsumed.
  bool always_occupied = false;
  int attempts = 0;

  // The common path of all four overrides: count the call, then give a scripted failure or run the
  // real operation. T appears in no parameter, so callers have to name it.
  template <class T, class F>
  ClipResult<T> next(F real) {
    ++attempts;
    if (always_occupied) return ClipboardFailure{ClipboardFailure::Occupied, "held"};
    if (!script.empty()) {
      auto f = script.front();
      script.pop_front();
      return f;
    }
    return real();
  }
  // The qualified call reaches the base class. An unqualified one would come back to this override
  // and recurse.
  ClipResult<std::string> read_text() override { return next<std::string>([&] { return MemoryClipboard::read_text(); }); }
  ClipResult<Unit> set_text(const std::string& t) override { return next<Unit>([&] { return MemoryClipboard::set_text(t); }); }
  ClipResult<RgbaImage> read_image() override { return next<RgbaImage>([&] { return MemoryClipboard::read_image(); }); }
  ClipResult<Unit> set_image(const RgbaImage& i) override { return next<Unit>([&] { return MemoryClipboard::set_image(i); }); }
};

// Makes four bytes per pixel, either a repeating pattern or noise. The fixed seed gives the same
// noise on each run.
RgbaImage image(std::uint64_t w, std::uint64_t h, bool noisy = false) {
  RgbaImage img{w, h, std::string(w * h * 4, '\0')};
  std::mt19937 rng(7);
  // The cast keeps the low byte: at index 9, 9 * 31 = 279 is stored as 23.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<char>(noisy ? rng() : i * 31);
  return img;
}

TEST(ClipboardText, OutcomesAndRetries) {
  ScriptedClipboard c;
  EXPECT_EQ(read_clipboard_text(c, "read_clipboard_text"), "");  // nothing there
  c.script = {{ClipboardFailure::Occupied, "held"}, {ClipboardFailure::Occupied, "held"}};
  ASSERT_TRUE(write_clipboard_text(c, "héllo").ok());
  // The leading 1 is the read of the empty clipboard at the top of the test.
  EXPECT_EQ(c.attempts, 1 + 3 + 1);  // two occupied attempts, the write, its read-back
  EXPECT_EQ(read_clipboard_text(c, "read_clipboard_text"), "héllo");
  c.script = {{ClipboardFailure::Other, "broken pipe"}};
  // A failed read looks the same as an empty clipboard, whereas a failed write below reports its
  // reason.
  EXPECT_EQ(read_clipboard_text(c, "read_clipboard_text"), "");
  c.script = {{ClipboardFailure::Other, "no display"}};
  EXPECT_EQ(write_clipboard_text(c, "x").error().text().shown(words_for_test()), "写入系统剪贴板失败: no display");
  c.always_occupied = true;
  c.attempts = 0;
  EXPECT_EQ(write_clipboard_text(c, "x").error().text().shown(words_for_test()), "剪贴板被其它程序占用，请重试");
  EXPECT_GT(c.attempts, 5);  // tried again until the budget ran out
  EXPECT_EQ(read_clipboard_text(c, "read_clipboard_text"), "");
}

TEST(ClipboardImage, ReadsIntoPrivatePngFilesAndWritesFromPng) {
  TempDir t;
  ScriptedClipboard c;
  EXPECT_EQ(read_clipboard_image(c, t.path()).dump(), R"({"status":"format_unavailable"})");
  c.script = {{ClipboardFailure::Other, "bad"}};
  EXPECT_EQ(read_clipboard_image(c, t.path()).dump(), R"({"status":"failed","error":"bad"})");

  const RgbaImage original = image(3, 2);
  // The upper-case extension is deliberate: the write from this path further down must accept it.
  const auto source = t / "source.PNG";
  ASSERT_TRUE(encode_png_file(original, source).ok());
  // A file already in the place is somebody else's: it is neither written
  // over nor removed when the encoding fails.
  auto again = encode_png_file(original, source);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().text().shown(words_for_test()).starts_with("创建临时文件失败: ")) << again.error().text().shown(words_for_test());
  EXPECT_EQ(decode_png_file(source.string())->pixels, original.pixels);
  ASSERT_TRUE(write_clipboard_image_from_path(c, source.string()).ok());
  auto first = read_clipboard_image(c, t.path());
  auto second = read_clipboard_image(c, t.path());
  ASSERT_EQ(first["status"], "data") << first.dump();
  const std::string path = first["path"];
  // Reading the same picture twice must give two files, so that a later read does not replace one
  // still in use.
  EXPECT_NE(path, second["path"].get<std::string>());
  EXPECT_TRUE(stdfs::path(path).filename().string().starts_with("clipboard_img_"));
  EXPECT_EQ(testing::mode_of(path), 0600u);
  auto back = decode_png_file(path);
  ASSERT_TRUE(back.ok()) << back.error().text().shown(words_for_test());
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->pixels, original.pixels);

  // The file photo.jpg does not exist, yet the error is about the format: the extension is checked
  // before the file is opened. The next two cases pass that check and fail at opening and at
  // decoding.
  EXPECT_EQ(write_clipboard_image_from_path(c, (t / "photo.jpg").string()).error().text().shown(words_for_test()),
            "只支持 PNG 图片: " + (t / "photo.jpg").string());
  EXPECT_TRUE(write_clipboard_image_from_path(c, (t / "gone.png").string()).error().text().shown(words_for_test()).starts_with("打开图片失败: "));
  testing::write_text(t / "junk.png", "not a png");
  EXPECT_TRUE(write_clipboard_image_from_path(c, (t / "junk.png").string()).error().text().shown(words_for_test()).starts_with("解析 PNG 失败: "));
  // A grey picture stays grey after normalisation and is refused.
  png_image grey{};
  grey.version = PNG_IMAGE_VERSION;
  grey.width = 2;
  grey.height = 2;
  grey.format = PNG_FORMAT_GRAY;
  const unsigned char px[4] = {0, 80, 160, 255};
  // A row stride of 0 lets libpng take the rows as tightly packed, here two bytes each.
  ASSERT_TRUE(png_image_write_to_file(&grey, (t / "grey.png").c_str(), 0, px, 0, nullptr));
  EXPECT_EQ(write_clipboard_image_from_path(c, (t / "grey.png").string()).error().text().shown(words_for_test()),
            "不支持的 PNG 格式: GrayscaleAlpha / Eight");
}

TEST(ClipboardImage, SizeChecksLeaveNoFileBehind) {
  TempDir t;
  ScriptedClipboard c;
  // The second case needs 2 * 2 * 4 = 16 bytes and has 15. In the third, 2^31 * 2^31 * 4 is 2^64,
  // which wraps to 0 in 64 bits and would match the empty buffer if overflow were not checked. The
  // last is about 27 MB of noise, which hardly compresses, so the encoded picture stays too large.
  struct Case {
    RgbaImage img;
    std::string error;
  } cases[] = {
      {{0, 5, ""}, "剪贴板图片尺寸为 0"},
      {{2, 2, std::string(15, 'x')}, "图片数据长度不匹配: 期望 16 实际 15"},
      {{1ull << 31, 1ull << 31, ""}, "剪贴板图片尺寸溢出"},
      {image(2600, 2600, true), "图片编码后 "},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c.set_image(k.img).ok());
    auto r = read_clipboard_image(c, t.path());
    EXPECT_EQ(r["status"], "failed");
    // Compares just the start of the message, since the encoded size in the last case depends on
    // the compressor.
    EXPECT_TRUE(r["error"].get<std::string>().starts_with(k.error)) << r.dump();
  }
  EXPECT_TRUE(stdfs::is_empty(t.path()));
}

TEST(ClipboardImage, AnEncodingThatFailsRemovesOnlyTheFileItCreated) {
  TempDir t;
  testing::write_text(t / "taken.png", "someone else's");
  struct Case {
    const char* name;
    // An empty 0 by 0 picture gets past creating the file and fails while the data is written,
    // which is the case that needs a cleanup.
    RgbaImage img;
    const char* file;
    const char* error;
    bool file_stays;
  } cases[] = {
      {"an existing file is refused and kept", image(2, 2), "taken.png", "创建临时文件失败: ", true},
      {"a write that fails leaves nothing", {0, 0, ""}, "empty.png", "PNG 数据写入失败: ", false},
  };
  for (const auto& k : cases) {
    auto r = encode_png_file(k.img, t / k.file);
    ASSERT_FALSE(r.ok()) << k.name;
    EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with(k.error)) << k.name << ": " << r.error().text().shown(words_for_test());
    EXPECT_EQ(stdfs::exists(t / k.file), k.file_stays) << k.name;
  }
  // Existing is not enough: a file opened for writing and cut to nothing would still exist, so its
  // content is checked too.
  EXPECT_EQ(testing::read_text(t / "taken.png"), "someone else's");
}

}  // namespace
}  // namespace brinvel::workspace
