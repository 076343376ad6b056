// The atomic JSON writer: its exact text, the backup of the previous file,
// the kept permission mode, and each failure text leaving the old file whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/testing.h"

namespace brinvel::fs {
namespace {

using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_text;

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteJsonFileAtomic, CreatesMissingDirectoriesAndNoBackup) {
  TempDir home;
  auto file = home / ".config/x/new.json";
  auto r = write_json_file_atomic(file, Json{{"a", 1}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_text(file), "{\n  \"a\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(home / ".config/x/new.json.bak"));
  EXPECT_FALSE(std::filesystem::exists(home / ".config/x/new.json.tmp"));
  EXPECT_EQ(mode_of(file), 0644u);
}

TEST(WriteJsonFileAtomic, PrettyTextKeepsKeyOrderAndUnicode) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"a":1})", "{\n  \"a\": 1\n}"},
      {R"({"z":true,"a":[1,{"b":null}]})",
       "{\n  \"z\": true,\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"},
      {R"({"名":"值","e":{}})", "{\n  \"名\": \"值\",\n  \"e\": {}\n}"},
      {R"([])", "[]"},
  };
  TempDir dir;
  for (auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = write_json_file_atomic(dir / "f.json", Json::parse(c.json));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(read_text(dir / "f.json"), c.text);
  }
}

TEST(WriteJsonFileAtomic, ExistingFileIsBackedUpWithItsPreviousBytes) {
  TempDir dir;
  auto file = dir / "settings.json";
  write_text(file, "{ \"old\": true }\n");
  ASSERT_TRUE(write_json_file_atomic(file, Json{{"new", 1}}).ok());
  EXPECT_EQ(read_text(dir / "settings.json.bak"), "{ \"old\": true }\n");
  EXPECT_EQ(read_text(file), "{\n  \"new\": 1\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));

  // The backup always holds the content just before the latest write.
  ASSERT_TRUE(write_json_file_atomic(file, Json{{"newer", 2}}).ok());
  EXPECT_EQ(read_text(dir / "settings.json.bak"), "{\n  \"new\": 1\n}");
}

TEST(WriteJsonFileAtomic, KeepsThePermissionModeOfTheFile) {
  TempDir dir;
  auto file = dir / ".credentials.json";
  write_text(file, "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(write_json_file_atomic(file, Json{{"token", "t"}}).ok());
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(dir / ".credentials.json.bak"), 0600u);
}

TEST(WriteJsonFileAtomic, FailuresNameTheirStepAndLeaveTheOldFile) {
  TempDir dir;
  write_text(dir / "plain-file", "x");

  // The parent "directory" is a file.
  auto r1 = write_json_file_atomic(dir / "plain-file/inner.json", Json{{"a", 1}});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().kind(), AppError::Kind::CreateDirFailed);
  EXPECT_EQ(r1.error().text().rfind("创建目录失败: ", 0), 0u) << r1.error().text();

  // The temporary name is taken by a directory.
  write_text(dir / "a.json", "old");
  std::filesystem::create_directory(dir / "a.json.tmp");
  write_text(dir / "a.json.tmp/keep", "k");
  auto r2 = write_json_file_atomic(dir / "a.json", Json{{"a", 1}});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), AppError::Kind::WriteFailed);
  EXPECT_EQ(r2.error().text().rfind("写入临时文件失败: ", 0), 0u) << r2.error().text();
  EXPECT_EQ(read_text(dir / "a.json"), "old");

  // The target is a directory: the rename fails and the temporary is gone.
  std::filesystem::create_directories(dir / "d.json/child");
  auto r3 = write_json_file_atomic(dir / "d.json", Json{{"a", 1}});
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().kind(), AppError::Kind::ReplaceFailed);
  EXPECT_EQ(r3.error().text().rfind("原子替换失败: ", 0), 0u) << r3.error().text();
  EXPECT_FALSE(std::filesystem::exists(dir / "d.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d.json/child"));

  // A value that cannot be serialised (text that is not UTF-8).
  write_text(dir / "s.json", "old");
  auto r4 = write_json_file_atomic(dir / "s.json", Json{{"a", std::string("\xff")}});
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().text().rfind("序列化失败: ", 0), 0u) << r4.error().text();
  EXPECT_EQ(read_text(dir / "s.json"), "old");
}

TEST(WriteJsonFileAtomic, AFailedBackupIsAWarningNotAFailure) {
  TempDir dir;
  write_text(dir / "b.json", "old");
  std::filesystem::create_directories(dir / "b.json.bak/x");
  std::vector<std::string> warnings;
  std::mutex mu;
  int sink = log::add_sink([&](log::Level level, std::string_view, std::string_view message) {
    std::lock_guard lk(mu);
    if (level == log::Level::Warn) warnings.emplace_back(message);
  });
  auto r = write_json_file_atomic(dir / "b.json", Json{{"a", 1}});
  log::remove_sink(sink);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(read_text(dir / "b.json"), "{\n  \"a\": 1\n}");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("备份 " + (dir / "b.json").string() + " → " + (dir / "b.json.bak").string() + " 失败: ", 0),
            0u)
      << warnings[0];
}

TEST(WriteJsonFileAtomic, ConcurrentWritersOfOnePathEachLeaveAWholeFile) {
  TempDir dir;
  auto file = dir / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Json v{{"writer", t}, {"i", i}, {"pad", std::string(2000, 'p')}};
        if (!write_json_file_atomic(file, v).ok()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto final_text = parse_json(read_text(file));
  ASSERT_TRUE(final_text.ok());
  EXPECT_EQ((*final_text)["i"], 24);
  EXPECT_TRUE(parse_json(read_text(dir / "shared.json.bak")).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "shared.json.tmp"));
}

}  // namespace
}  // namespace brinvel::fs
