// The explorer's and editor's file rules: listing, whole and partial reads,
// the write through a temporary file, image previews, new names, renames and
// paths printed in a terminal.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "support.h"
#include "base/path_arg.h"
#include "workspace/files.h"

namespace brinvel::workspace {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
using test::put;

// Folders come before everything else, then the other entries by name. Of the dotted names only
// .git is dropped, while .bashrc stays; Thumbs.db is dropped too. Both count as noise, so the
// listing has six entries from the eight made here.
TEST(ListDirectory, DirectoriesFirstByFoldedNameWithChildFlagsAndHiddenNames) {
  TempDir t;
  put(t.path(), "b.TXT", "xy");
  put(t.path(), "A.md", "");
  put(t.path(), ".bashrc", "");
  put(t.path(), ".git/HEAD", "");
  put(t.path(), "Thumbs.db", "");
  put(t.path(), "zdir/one", "");
  stdfs::create_directory(t / "empty");
  // The link's target is a folder with a child, so a listing that followed links would put it
  // among the folders and give it a count.
  stdfs::create_directory_symlink(t / "zdir", t / "link");
  auto r = list_local_directory(t.path().string());
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  std::vector<std::string> names;
  for (const auto& e : *r) names.push_back(e.name);
  // One comparison fixes the order and the omissions together, and the indexes used below rest on
  // this order.
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "zdir", ".bashrc", "A.md", "b.TXT", "link"}));
  // The count is that of the folder's own entries: nothing in empty, and the single file one in
  // zdir.
  EXPECT_EQ((*r)[0].children_count, 0u);
  EXPECT_EQ((*r)[1].children_count, 1u);
  EXPECT_FALSE((*r)[2].extension.has_value());  // ".bashrc" has no extension
  // The extension is given in lower case, although the name itself keeps its case as b.TXT.
  EXPECT_EQ((*r)[4].extension, "txt");
  EXPECT_EQ((*r)[4].size, 2u);
  EXPECT_FALSE((*r)[5].is_dir);  // a link to a folder is not a folder
  // The entry is compared as text, so the key names, their order and the null for an absent
  // extension are all part of what the interface receives.
  EXPECT_EQ(to_json((*r)[0]).dump(),
            R"({"name":"empty","path":")" + (t / "empty").string() +
                R"(","is_dir":true,"size":0,"extension":null,"children_count":0,"name_not_utf8":false})");

  // A missing path and a path that is a file get different messages, each ending with the path as
  // it was given.
  EXPECT_EQ(list_local_directory((t / "missing").string()).error().text().shown(words_for_test()), "目录不存在: " + (t / "missing").string());
  EXPECT_EQ(list_local_directory((t / "A.md").string()).error().text().shown(words_for_test()), "路径不是目录: " + (t / "A.md").string());
}

// A name on disk that is not UTF-8 can be shown only with U+FFFD, which names
// no file: the listing marks the entry, and the same path given back to a
// row is refused saying why, for every kind of path argument, instead of
// being taken for a missing file (a write would create another one).
TEST(ListLocalDirectory, ANameThatIsNotUtf8IsMarkedAndItsShownPathIsRefused) {
  TempDir t;
  // The escape \xfe ends at the n, which is no hex digit, so the name holds the bytes FF and FE.
  // Neither can occur anywhere in UTF-8.
  put(t.path(), std::string("bad\xff\xfename.txt"), "x");
  put(t.path(), "good.txt", "y");
  auto r = list_local_directory(t.path().string());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  const auto& bad = (*r)[0];
  // Each of the two invalid bytes becomes a U+FFFD of its own; they are not merged into one.
  EXPECT_EQ(bad.name, "bad\uFFFD\uFFFDname.txt");
  EXPECT_TRUE(bad.name_not_utf8);
  EXPECT_FALSE((*r)[1].name_not_utf8);
  EXPECT_EQ(to_json(bad)["name_not_utf8"], true);
  for (auto kind : {PathKind::any, PathKind::file, PathKind::folder, PathKind::file_or_folder}) {
    // The path passed here is the listing's own, already holding U+FFFD, just as the interface
    // would send it back. No file on disk has that name.
    auto given = check_local_path(bad.path, kind, false);
    ASSERT_FALSE(given.ok()) << static_cast<int>(kind);
    EXPECT_NE(given.error().text().shown(words_for_test()).find("名称不是 UTF-8 的文件"), std::string::npos) << given.error().text();
  }
  // A file whose real name holds U+FFFD is a file like any other.
  put(t.path(), "real\uFFFD.txt", "z");
  EXPECT_TRUE(check_local_path((t / "real\uFFFD.txt").string(), PathKind::file, false).ok());
}

TEST(ReadTextFile, Utf8OnlyAndSystemReasons) {
  TempDir t;
  put(t.path(), "ok.txt", "héllo");
  // E9 opens a three-byte sequence in UTF-8, but the text ends right after it, so the content is
  // invalid.
  put(t.path(), "latin1.txt", std::string("caf\xE9"));
  EXPECT_EQ(*read_text_file((t / "ok.txt").string()), "héllo");
  EXPECT_EQ(read_text_file((t / "latin1.txt").string()).error().text().shown(words_for_test()),
            "该文件不是 UTF-8 文本（二进制文件或非 UTF-8 编码），无法在编辑器中打开");
  // A folder cannot be read as a file. Only the fixed beginning is compared, since what follows is
  // the system's reason.
  EXPECT_TRUE(read_text_file(t.path().string()).error().text().shown(words_for_test()).starts_with("读取文件失败: "));
}

// The content is written to a temporary file that then takes the old one's place, so the mode and
// the link survive only if the writer sees to both. The mode 0750 is unlike what a newly created
// file usually gets, so losing it would show.
TEST(WriteTextFile, ReplacesWholeKeepsModeAndWritesThroughLinks) {
  TempDir t;
  put(t.path(), "real/a.sh", "old old old old");
  ::chmod((t / "real/a.sh").c_str(), 0750);
  stdfs::create_symlink(t / "real/a.sh", t / "link.sh");
  // The write is given the link's path. Replacing that path itself would leave a plain file where
  // the link was and the old text in real/a.sh.
  ASSERT_TRUE(write_text_file((t / "link.sh").string(), "new").ok());
  EXPECT_EQ(read_text(t / "real/a.sh"), "new");
  EXPECT_TRUE(stdfs::is_symlink(t / "link.sh"));
  EXPECT_EQ(testing::mode_of(t / "real/a.sh"), 0750u);
  // No temporary or backup is left beside the file.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(t / "real"), stdfs::directory_iterator()), 1);

  // A missing parent folder is an error; the write does not create it.
  EXPECT_TRUE(write_text_file((t / "nope/x.txt").string(), "x").error().text().shown(words_for_test()).starts_with("写入文件失败: "));
  EXPECT_FALSE(stdfs::exists(t / "nope"));
}

TEST(WriteTextFile, AFailedWriteLeavesTheOldContentWhole) {
  TempDir t;
  put(t.path(), "keep.txt", "precious");
  // A file-size limit makes the write of the new content fail half-way, as a
  // full disk would; the old content must survive it.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Going past the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write returns an error instead, and that is the case wanted here.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be put
  // back without privileges.
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit holds for the whole process, so no check stands between here and its restoring: a
  // test report going to a file would hit it too, and an early return would leave it in force for
  // later tests.
  auto r = write_text_file((t / "keep.txt").string(), "a replacement longer than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().shown(words_for_test()).starts_with("写入文件失败: ")) << r.error().text().shown(words_for_test());
  EXPECT_EQ(read_text(t / "keep.txt"), "precious");
  // The failed write also clears away its temporary file, so keep.txt is alone in the folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(t.path()), stdfs::directory_iterator()), 1);
}

TEST(ReadTextFileHead, LimitsTruncationAndSplitCharacters) {
  TempDir t;
  EnvGuard env;
  // The first case below begins with ~/, which must lead to this folder.
  env.set("HOME", t.path().string());
  put(t.path(), "ten.txt", "0123456789");
  put(t.path(), "euro.txt", "ab\xE2\x82\xAC");  // "ab€": the € is 3 bytes
  // The length is given because the text contains a NUL, where a string built from the bare
  // literal would end.
  put(t.path(), "bin.dat", std::string("ab\0cd", 5));
  // A limit of 0 is raised to 1, so "0" comes back as truncated. A limit of 10 on ten bytes cuts
  // nothing and is not marked. With 4 bytes of "ab€" the cut falls inside the €, and its two
  // remaining bytes become one U+FFFD.
  struct Case {
    std::string path;
    // Without a value the reader applies a limit of its own, which the ten bytes here do not
    // reach.
    std::optional<std::uint64_t> max;
    std::string content;
    bool truncated;
  } cases[] = {
      {"~/ten.txt", 0, "0", true},
      {(t / "ten.txt").string(), 10, "0123456789", false},
      {(t / "ten.txt").string(), std::nullopt, "0123456789", false},
      {(t / "ten.txt").string(), 10000000, "0123456789", false},
      {(t / "euro.txt").string(), 4, "ab\xEF\xBF\xBD", true},
  };
  for (const auto& c : cases) {
    auto r = read_text_file_head(c.path, c.max);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->content, c.content) << c.path;
    EXPECT_EQ(r->truncated, c.truncated) << c.path;
  }
  // The NUL byte makes the file binary, which is refused outright, whereas a split character is
  // merely replaced.
  EXPECT_EQ(read_text_file_head((t / "bin.dat").string(), std::nullopt).error().text().shown(words_for_test()), "二进制文件，无法预览");
  EXPECT_TRUE(read_text_file_head((t / "none").string(), 5).error().text().shown(words_for_test()).starts_with("读取文件失败: "));
}

TEST(ReadFileAsDataUrl, TypesAndSizeLimit) {
  TempDir t;
  put(t.path(), "PHOTO.JPG", "abc");
  put(t.path(), "noext", "abc");
  // The type comes from the extension, in either case, and not from the content: the three letters
  // abc pass as a JPEG.
  EXPECT_EQ(*read_file_as_data_url((t / "PHOTO.JPG").string()), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(read_file_as_data_url((t / "noext").string()).error().text().shown(words_for_test()), "不支持的图片类型: .");
  // No a.txt exists here, yet the error names its type, so the extension is checked before the
  // file is read. The supported .png below gets as far as the reading and fails there.
  EXPECT_EQ(read_file_as_data_url((t / "a.txt").string()).error().text().shown(words_for_test()), "不支持的图片类型: .txt");
  EXPECT_TRUE(read_file_as_data_url((t / "gone.png").string()).error().text().shown(words_for_test()).starts_with("读取图片失败: "));
  // The limit is inclusive: exactly kDataUrlMaxBytes is still read, one byte more is refused.
  for (auto [size, ok] : {std::pair{kDataUrlMaxBytes, true}, std::pair{kDataUrlMaxBytes + 1, false}}) {
    const auto p = t / "big.png";
    { std::ofstream(p).close(); }
    // Growing the empty file fills it with zeros, so no image of that size has to be written out.
    stdfs::resize_file(p, size);
    auto r = read_file_as_data_url(p.string());
    EXPECT_EQ(r.ok(), ok) << size;
    if (!ok) {
      EXPECT_EQ(r.error().text().shown(words_for_test()), "图片过大（20 MB），预览已跳过");
    }
  }
}

// Spaces around a name are trimmed before the checks: two spaces count as empty, " . " as a dot,
// and " ok.txt " passes. A backslash is refused as a separator even though Linux allows it in
// names.
TEST(EntryNames, ValidationTable) {
  struct Case {
    const char* name;
    // A null error means that the name is valid.
    const char* error;
  } cases[] = {{"  ", "名称不能为空"},          {"..", "名称非法"},         {" . ", "名称非法"},
               {"a/b", "名称不能包含路径分隔符"}, {"a\\b", "名称不能包含路径分隔符"}, {"a:b", "名称包含非法字符"},
               {"q?", "名称包含非法字符"},       {"x|y", "名称包含非法字符"},  {" ok.txt ", nullptr}};
  for (const auto& c : cases) {
    auto r = validate_entry_name(c.name);
    if (c.error) {
      // An unexpected success yields an empty text, so the row fails as a mismatch and no error is
      // asked of a result that has none.
      EXPECT_EQ(r.ok() ? "" : r.error().text().shown(words_for_test()), c.error) << c.name;
    } else {
      EXPECT_TRUE(r.ok()) << c.name;
    }
  }
}

TEST(NewEntries, CreateFileSubdirDirectoryAndRename) {
  TempDir t;
  const std::string root = t.path().string();
  // The returned path carries the trimmed name, the one the file really has.
  EXPECT_EQ(*create_local_file(root, " a.txt "), (t / "a.txt").string());
  EXPECT_EQ(create_local_file(root, "a.txt").error().text().shown(words_for_test()), "文件已存在: a.txt");
  EXPECT_EQ(create_local_file(root + "/none", "b").error().text().shown(words_for_test()), "目录不存在: " + root + "/none");
  EXPECT_EQ(*create_local_directory(root, "sub"), (t / "sub").string());
  EXPECT_EQ(create_local_directory(root, "sub").error().text().shown(words_for_test()), "目录已存在: sub");
  EXPECT_FALSE(create_local_directory(root, "x/y").ok());

  // A rename with a separator fails before touching anything.
  EXPECT_EQ(rename_path((t / "a.txt").string(), "../b").error().text().shown(words_for_test()), "名称不能包含路径分隔符");
  EXPECT_TRUE(stdfs::exists(t / "a.txt"));
  // The target here is a folder; a rename neither replaces it nor moves the file into it.
  EXPECT_EQ(rename_path((t / "a.txt").string(), "sub").error().text().shown(words_for_test()), "目标已存在: sub");
  EXPECT_EQ(rename_path((t / "gone").string(), "c").error().text().shown(words_for_test()), "路径不存在: " + (t / "gone").string());
  EXPECT_EQ(*rename_path((t / "a.txt").string(), " c.txt "), (t / "c.txt").string());
  EXPECT_TRUE(stdfs::exists(t / "c.txt"));

  EXPECT_EQ(create_directory("  ").error().text().shown(words_for_test()), "路径不能为空");
  EXPECT_EQ(create_directory("sub").error().text().shown(words_for_test()), "仅允许创建绝对路径");  // even though ./sub may exist
  // Unlike create_local_directory, this call takes a whole path, makes the missing parents and
  // accepts a folder that already exists, as /p below shows.
  EXPECT_TRUE(create_directory(root + "/p/q/r").ok());
  EXPECT_TRUE(stdfs::is_directory(t / "p/q/r"));
  EXPECT_TRUE(create_directory(root + "/p").ok());
}

TEST(TerminalPaths, CleaningPositionsUrlsAndHome) {
  TempDir t;
  EnvGuard env;
  env.set("HOME", t.path().string());
  put(t.path(), "src/main.rs", "");
  put(t.path(), "my file.txt", "");
  const std::string base = t.path().string();
  const std::string main_rs = (t / "src/main.rs").string();
  // Quotes, brackets, closing punctuation and a position are removed around the path:
  // "(src/main.rs(12,5))" loses its outer brackets and the (12,5). What is left must exist, so
  // src/other.rs:1 gives nothing even with a base.
  struct Case {
    std::string raw;
    std::optional<std::string> base;
    std::optional<std::string> want;
  } cases[] = {
      {"src/main.rs:12:5", base, main_rs},
      {"(src/main.rs(12,5))", base, main_rs},
      {"\"src/main.rs\",", base, main_rs},
      {"src/main.rs。", base, main_rs},
      {"`~/src/main.rs`", std::nullopt, main_rs},
      {"file://" + base + "/my%20file.txt", std::nullopt, (t / "my file.txt").string()},
      {"file://localhost" + main_rs + ":3", std::nullopt, main_rs},
      {"src/main.rs", std::nullopt, std::nullopt},  // relative without a base
      {"src/other.rs:1", base, std::nullopt},
      {"  ()  ", base, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_terminal_path(c.raw, c.base), c.want) << c.raw;
  // Removing the number would leave only a drive letter, so the text stays whole.
  EXPECT_EQ(strip_location_suffix("C:12"), "C:12");
  // At most two numbers, line and column, are taken from the end.
  EXPECT_EQ(strip_location_suffix("a.rs:1:2:3"), "a.rs:1");
  // The slash before a drive letter is dropped, and an incomplete escape such as %2 is kept as
  // written.
  EXPECT_EQ(file_url_to_path("file:///C:/x%2"), "C:/x%2");
  EXPECT_EQ(file_url_to_path("http://x"), std::nullopt);
}

}  // namespace
}  // namespace brinvel::workspace
