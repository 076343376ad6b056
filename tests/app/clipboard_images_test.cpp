// Pasted and dropped images become files in the temporary directory; only
// those files are ever deleted again.
#include <gtest/gtest.h>

#include <fstream>

#include "app/clipboard_images.h"
#include "base/encoding.h"
#include "base/testing.h"

namespace brinvel::app {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a content
// mismatch and not as an exception.
std::string read_all(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void write(const stdfs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

TEST(ClipboardImages, SavedDataIsNamedByItsSignatureOrType) {
  testing::TempDir tmp;
  struct Case { std::string data; std::optional<std::string> mime; std::string ext; };
  // The rows go from bytes with a known signature, through unknown bytes where the type decides
  // once its blanks are trimmed, to png as the fallback when the type names no image or is absent.
  // The RIFF row gives its length of 16 because the literal holds zero bytes, where a plain string
  // would stop after four characters.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", std::nullopt, "png"},
      {"\xFF\xD8\xFF\xE0jfif", "image/png", "jpg"},  // the bytes win over the type
      {"GIF89a..", std::nullopt, "gif"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), std::nullopt, "webp"},
      {"BMxxxx", std::nullopt, "bmp"},
      {"unknown", " image/webp ", "webp"},
      {"unknown", "image/x-ms-bmp", "bmp"},
      {"unknown", "text/plain", "png"},
      {"unknown", std::nullopt, "png"},
  };
  for (const auto& c : cases) {
    auto path = save_clipboard_image(encoding::base64_encode(c.data), c.mime, tmp.path());
    ASSERT_TRUE(path.ok()) << c.ext;
    stdfs::path p(*path);
    EXPECT_EQ(p.parent_path(), tmp.path());
    EXPECT_TRUE(p.filename().string().starts_with("clipboard_img_")) << *path;
    EXPECT_EQ(p.extension().string(), "." + c.ext);
    EXPECT_EQ(read_all(p), c.data);
  }
}

TEST(ClipboardImages, RefusalsSayWhatIsWrongAndWriteNothing) {
  testing::TempDir tmp;
  EXPECT_TRUE(save_clipboard_image("%%%not base64", std::nullopt, tmp.path()).error().text().shown(words_for_test()).starts_with("base64 解码失败: "));
  // One byte over the limit is already refused. At one decimal the size in the message still reads
  // 20.0MB.
  std::string big(kClipboardImageLimit + 1, 'x');
  EXPECT_EQ(save_clipboard_image(encoding::base64_encode(big), std::nullopt, tmp.path()).error().text().shown(words_for_test()),
            "图片大小 (20.0MB) 超过限制 (20MB)");
  // Empty text is well-formed base64 for zero bytes, so the refusal has to come from the emptiness
  // itself, whatever type is given.
  auto empty = save_clipboard_image("", std::string("image/png"), tmp.path());
  ASSERT_FALSE(empty.ok()) << "an empty paste answered " << *empty;
  EXPECT_EQ(empty.error().kind(), AppError::Kind::InvalidInput);

  auto gone = (tmp.path() / "gone.png").string();
  EXPECT_EQ(save_clipboard_image_from_path(gone, tmp.path()).error().text().shown(words_for_test()), "源文件不存在: " + gone);
  auto text_file = tmp.path() / "notes.txt";
  write(text_file, "x");
  EXPECT_EQ(save_clipboard_image_from_path(text_file.string(), tmp.path()).error().text().shown(words_for_test()),
            "不支持的图片扩展名: " + text_file.string());
  // The one entry is notes.txt, written by this test, so none of the five refusals left a file
  // behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1);
}

TEST(ClipboardImages, CopiesAnImageFileAndCleansUpOnlyItsOwnFiles) {
  testing::TempDir tmp, elsewhere;
  auto source = elsewhere.path() / "Shot.PNG";
  write(source, "image bytes");
  auto copy = save_clipboard_image_from_path(source.string(), tmp.path());
  ASSERT_TRUE(copy.ok());
  // The extension is matched without regard to case and written in lower case: Shot.PNG becomes a
  // .png file.
  EXPECT_EQ(stdfs::path(*copy).extension().string(), ".png");
  EXPECT_EQ(read_all(*copy), "image bytes");

  auto foreign_name = tmp.path() / "user_file.png";            // in the directory, not ours by name
  auto foreign_place = elsewhere.path() / "clipboard_img_x.png";  // ours by name, elsewhere
  write(foreign_name, "keep");
  write(foreign_place, "keep");
  // Five paths go in and one is counted. The second mention of the copy finds it already gone, and
  // a missing file with a fitting name adds nothing and raises no error.
  EXPECT_EQ(cleanup_clipboard_images({*copy, foreign_name.string(), foreign_place.string(), *copy,
                                      (tmp.path() / "clipboard_img_missing.png").string()},
                                     tmp.path()),
            1u);
  EXPECT_FALSE(stdfs::exists(*copy));
  EXPECT_TRUE(stdfs::exists(foreign_name));
  EXPECT_TRUE(stdfs::exists(foreign_place));
  EXPECT_TRUE(stdfs::exists(source));
}

}  // namespace
}  // namespace brinvel::app
