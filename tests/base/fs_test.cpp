// The atomic JSON writer: its exact text, the backup of the previous file,
// the kept permission mode, and each failure text leaving the old file whole.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "base/file_read.h"
#include "base/log.h"
#include "base/testing.h"
#include "support/processes.h"

namespace brinvel::fs {
namespace {

using brinvel::testing::read_text;
using brinvel::testing::TempDir;
using brinvel::testing::write_text;

// Temporary files of the atomic writer left in a directory.
int temps_in(const std::filesystem::path& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".brinvel-tmp")) ++n;
  return n;
}

// A listening socket's name left at `p` (a peer's that is not running): its
// open fails unlike a FIFO's, and it is still no file.
bool make_socket(const std::filesystem::path& p) {
  sockaddr_un address{};
  if (p.string().size() >= sizeof address.sun_path) return false;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, p.c_str());
  const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(listener);
  return bound;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(WriteJsonFileAtomic, CreatesMissingDirectoriesAndNoBackup) {
  TempDir home;
  auto file = home / ".config/x/new.json";
  auto r = write_json_file_atomic(file, Json{{"a", 1}});
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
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
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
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

// A writer of a secret says so either way (the private switch, or a new-file
// mode without group and other bits): an existing file left open to others is
// narrowed with its backup, through the plain write and the guarded update
// alike; a writer of an ordinary file keeps the file's own mode.
TEST(WriteFileAtomic, APrivateFileAndItsBackupAre0600WhateverTheOldMode) {
  struct Case {
    const char* name;
    bool private_file;
    unsigned new_file_mode;
    unsigned before, after;
  } cases[] = {
      {"private switch", true, 0644, 0644, 0600},
      {"private switch over 0664", true, 0644, 0664, 0600},
      {"private new-file mode", false, 0600, 0644, 0600},
      {"private new-file mode over 0666", false, 0600, 0666, 0600},
      {"private new-file mode keeps the owner's bits", false, 0600, 0755, 0700},
      {"ordinary file", false, 0644, 0664, 0664},
  };
  for (const auto& c : cases)
    for (bool guarded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (guarded ? " (guarded update)" : ""));
      TempDir dir;
      auto file = dir / "settings.json";
      write_text(file, "{\"old\": 1}");
      ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
      AtomicWriteOptions o;
      o.private_file = c.private_file;
      o.new_file_mode = c.new_file_mode;
      if (guarded) {
        UpdateOptions u;
        u.write = o;
        ASSERT_TRUE(update_file(
                        file,
                        [](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
                          return std::optional<std::string>("{\"key\": \"sk\"}");
                        },
                        u)
                        .ok());
      } else {
        ASSERT_TRUE(write_file_atomic(file, "{\"key\": \"sk\"}", o).ok());
      }
      EXPECT_EQ(mode_of(file), c.after);
      EXPECT_EQ(mode_of(dir / "settings.json.bak"), c.after);
    }
}

// A copy is a write of the source's bytes: its mode is the source's when it
// is new, an existing copy keeps its own (never widened past the source's
// privacy), a credential's copy is 0600, and a source that cannot be read
// leaves the place as it was.
TEST(CopyFileAtomic, TheCopysModeAndWhatStaysWhenTheSourceCannotBeRead) {
  struct Case {
    const char* name;
    unsigned source_mode;
    std::optional<unsigned> existing_mode;  // none: no file at the copy's place
    bool private_file;
    unsigned after;
  } cases[] = {
      {"new copy of a private file", 0600, std::nullopt, false, 0600},
      {"new copy of a shared file", 0644, std::nullopt, false, 0644},
      {"new copy of a script", 0755, std::nullopt, false, 0755},
      {"existing copy keeps its own mode", 0644, 0640u, false, 0640},
      {"existing shared copy of a private file is made private", 0600, 0644u, false, 0600},
      {"credential", 0644, 0664u, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "from", "the source's bytes");
    ASSERT_EQ(::chmod((dir / "from").c_str(), c.source_mode), 0);
    if (c.existing_mode) {
      write_text(dir / "to", "the copy before");
      ASSERT_EQ(::chmod((dir / "to").c_str(), *c.existing_mode), 0);
    }
    AtomicWriteOptions o;
    o.private_file = c.private_file;
    ASSERT_TRUE(copy_file_atomic(dir / "from", dir / "to", o).ok());
    EXPECT_EQ(read_text(dir / "to"), "the source's bytes");
    EXPECT_EQ(mode_of(dir / "to"), c.after);
    EXPECT_EQ(std::filesystem::exists(dir / "to.bak"), c.existing_mode.has_value());
    EXPECT_EQ(temps_in(dir.path()), 0);
  }

  TempDir dir;
  write_text(dir / "to", "kept");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "folder");
  for (const char* source : {"missing", "fifo", "folder"}) {
    SCOPED_TRACE(source);
    EXPECT_FALSE(copy_file_atomic(dir / source, dir / "to").ok());
    EXPECT_EQ(read_text(dir / "to"), "kept");
    EXPECT_FALSE(std::filesystem::exists(dir / "to.bak"));
  }
}

// A dotfile manager links the agent's file to its own store: writes replace
// the target beside itself and the link stays, whether absolute, relative,
// chained or dangling.
TEST(WriteFileAtomic, ASymbolicLinkIsWrittenThroughToItsTargetAndKept) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir)> make;  // makes dir/home/f -> ... -> dir/store/f
  };
  const Case cases[] = {
      {"absolute", [](const auto& d) { std::filesystem::create_symlink(d / "store" / "f", d / "home" / "f"); }},
      {"relative", [](const auto& d) { std::filesystem::create_symlink("../store/f", d / "home" / "f"); }},
      {"chain",
       [](const auto& d) {
         std::filesystem::create_symlink(d / "store" / "f", d / "home" / "mid");
         std::filesystem::create_symlink("mid", d / "home" / "f");
       }},
  };
  for (const auto& c : cases) {
    for (bool dangling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? " dangling" : ""));
      TempDir dir;
      std::filesystem::create_directories(dir / "home");
      std::filesystem::create_directories(dir / "store");
      if (!dangling) write_text(dir / "store" / "f", "old");
      c.make(dir.path());
      ASSERT_TRUE(write_file_atomic(dir / "home" / "f", "new").ok());
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "home" / "f"));
      EXPECT_EQ(read_text(dir / "store" / "f"), "new");
      EXPECT_EQ(std::filesystem::exists(dir / "store" / "f.bak"), !dangling);
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "home" / "f.bak")));
      auto updated = update_file(dir / "home" / "f",
                                 [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
                                   return std::optional<std::string>(cur.value_or("") + "+");
                                 });
      ASSERT_TRUE(updated.ok());
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "home" / "f"));
      EXPECT_EQ(read_text(dir / "store" / "f"), "new+");
      EXPECT_EQ(temps_in(dir / "home") + temps_in(dir / "store"), 0);
    }
  }
}

TEST(WriteJsonFileAtomic, FailuresNameTheirStepAndLeaveTheOldFile) {
  TempDir dir;
  write_text(dir / "plain-file", "x");

  // The parent "directory" is a file.
  auto r1 = write_json_file_atomic(dir / "plain-file/inner.json", Json{{"a", 1}});
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error().kind(), AppError::Kind::CreateDirFailed);
  EXPECT_EQ(r1.error().text().shown(words_for_test()).rfind("创建目录失败: ", 0), 0u) << r1.error().text().shown(words_for_test());

  // No temporary file can be created in the directory (the kernel's own
  // file system takes no new files).
  auto r2 = write_json_file_atomic("/proc/self/brinvel-test.json", Json{{"a", 1}});
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind(), AppError::Kind::WriteFailed);
  EXPECT_EQ(r2.error().text().shown(words_for_test()).rfind("写入临时文件失败: ", 0), 0u) << r2.error().text().shown(words_for_test());

  // The target is a directory: the rename fails and the temporary is gone.
  std::filesystem::create_directories(dir / "d.json/child");
  auto r3 = write_json_file_atomic(dir / "d.json", Json{{"a", 1}});
  ASSERT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().kind(), AppError::Kind::ReplaceFailed);
  EXPECT_EQ(r3.error().text().shown(words_for_test()).rfind("原子替换失败: ", 0), 0u) << r3.error().text().shown(words_for_test());
  EXPECT_FALSE(std::filesystem::exists(dir / "d.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d.json/child"));

  // A value that cannot be serialised (text that is not UTF-8).
  write_text(dir / "s.json", "old");
  auto r4 = write_json_file_atomic(dir / "s.json", Json{{"a", std::string("\xff")}});
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().text().shown(words_for_test()).rfind("序列化失败: ", 0), 0u) << r4.error().text().shown(words_for_test());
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
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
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
  EXPECT_EQ(temps_in(dir.path()), 0);
}

TEST(WriteFileAtomic, LeftoversOfEndedWritersGoAndLiveWritersKeepTheirs) {
  TempDir dir;
  auto file = dir / "state.json";
  write_text(file, "old");
  std::string dead = "state.json." + std::to_string(ended_pid()) + ".1a2b.brinvel-tmp";
  std::string live_parent = "state.json." + std::to_string(::getppid()) + ".3c.brinvel-tmp";
  std::string mine = "state.json." + std::to_string(::getpid()) + ".4d.brinvel-tmp";
  std::string other_file = "other.json." + std::to_string(ended_pid()) + ".5e.brinvel-tmp";
  std::string not_ours = "state.json.tmp";
  // Under our suffix but never a name we give: no tag, a tag that is no hex,
  // a pid no process can have (it would wrap to another's).
  const std::string ended = std::to_string(ended_pid());
  std::string no_tag = "state.json." + ended + "..brinvel-tmp";
  std::string word_tag = "state.json." + ended + ".notes.brinvel-tmp";
  std::string wrapped_pid = "state.json." + std::to_string((1LL << 32) + std::stoll(ended)) + ".6f.brinvel-tmp";
  for (const auto& name : {dead, live_parent, mine, other_file, not_ours, no_tag, word_tag, wrapped_pid})
    write_text(dir / name, "partial");
  ASSERT_TRUE(write_file_atomic(file, "new").ok());
  EXPECT_EQ(read_text(file), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / dead));
  for (const auto& name : {live_parent, mine, other_file, not_ours, no_tag, word_tag, wrapped_pid})
    EXPECT_EQ(read_text(dir / name), "partial") << name;
}

// Older builds named a file's temporary their own way: the master key's
// "{name}.tmp-{pid}-{16 hex}", a database's build "{name}.new-{pid}.{n}" with
// SQLite's files after it. The sweep of a file that had such a name takes its
// exact form when the pid names no process; a name only like it, a live pid's,
// another file's, or the form of the other kind of file stays.
TEST(CleanLeftovers, OlderBuildsTemporariesGoOnlyInTheirExactFormWithTheirWriterGone) {
  const std::string dead = std::to_string(ended_pid());
  const std::string live = std::to_string(::getppid());
  const std::string tag = "0123456789abcdef";
  struct Row {
    fs::OlderTemporaries older;
    const char* target;
    std::string name;
    bool goes;
  } rows[] = {
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + dead + "-" + tag, true},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + live + "-" + tag, false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + dead + "-0123456789abcde", false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + dead + "-0123456789ABCDEF", false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + dead + "-" + tag + ".bak", false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-0" + dead + "-" + tag, false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-" + dead, false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.tmp-notes", false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".other_key.tmp-" + dead + "-" + tag, false},
      {fs::OlderTemporaries::KeyFile, ".secret_key", ".secret_key.new-" + dead + ".0", false},
      {fs::OlderTemporaries::None, ".secret_key", ".secret_key.tmp-" + dead + "-" + tag, false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".0", true},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".12-wal", true},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".3-shm", true},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".3-journal", true},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + live + ".0", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".0.copy", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + ".0-wal-shm", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-" + dead + "-x.0", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.new-mine", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "other.db.new-" + dead + ".0", false},
      {fs::OlderTemporaries::DatabaseBuild, "sessions.db", "sessions.db.tmp-" + dead + "-" + tag, false},
  };
  for (const auto& row : rows) {
    TempDir dir;
    write_text(dir / row.target, "kept");
    write_text(dir / row.name, "partial");
    fs::clean_leftovers(dir / row.target, row.older);
    EXPECT_EQ(std::filesystem::exists(dir / row.name), !row.goes) << row.name;
    EXPECT_EQ(read_text(dir / row.target), "kept") << row.name;
  }
  // A link of the exact form is no file of a writer's: it and what it names stay.
  TempDir dir;
  write_text(dir / "elsewhere", "theirs");
  const auto link = dir / (".secret_key.tmp-" + dead + "-" + tag);
  std::filesystem::create_symlink(dir / "elsewhere", link);
  fs::clean_leftovers(dir / ".secret_key", fs::OlderTemporaries::KeyFile);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(dir / "elsewhere"), "theirs");
}

TEST(WriteFileAtomic, TheBackupIsWrittenWholeWithTheFilesModeAndNoTemporaryStays) {
  TempDir dir;
  auto file = dir / "CLAUDE.md";
  write_text(file, std::string(100000, 'x'));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomic(file, "short").ok());
  EXPECT_EQ(read_text(dir / "CLAUDE.md.bak"), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(dir / "CLAUDE.md.bak"), 0640u);
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(temps_in(dir.path()), 0);
}

// Adds "key" to a JSON object text; a text that is not an object fails.
FileEdit add_key(const std::string& key, int* calls = nullptr) {
  return [key, calls](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    if (calls) ++*calls;
    Json j = Json::object();
    if (current) {
      auto parsed = parse_json(*current);
      if (!parsed.ok() || !parsed->is_object()) return err(std::string("not an object"));
      j = *parsed;
    }
    if (j.contains(key)) return std::optional<std::string>{};
    j[key] = true;
    return std::optional<std::string>(j.dump());
  };
}

TEST(UpdateFile, EditsTheCurrentContentOrLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    Result<bool> (*run)(const std::filesystem::path&);
    bool ok;
    bool written;
    std::optional<std::string> after;
  } cases[] = {
      {"absent file is created", std::nullopt,
       [](const std::filesystem::path& f) { return update_file(f, add_key("a")); }, true, true, R"({"a":true})"},
      {"existing content is kept", R"({"b":1})",
       [](const std::filesystem::path& f) { return update_file(f, add_key("a")); }, true, true, R"({"b":1,"a":true})"},
      {"nothing to change", R"({"a":true})",
       [](const std::filesystem::path& f) { return update_file(f, add_key("a")); }, true, false, R"({"a":true})"},
      {"the same text again is not written", R"({"a":true})",
       [](const std::filesystem::path& f) {
         return update_file(f, [](const std::optional<std::string>& cur) -> Result<std::optional<std::string>> {
           return cur;
         });
       },
       true, false, R"({"a":true})"},
      {"the edit's failure keeps the file", "[1,",
       [](const std::filesystem::path& f) { return update_file(f, add_key("a")); }, false, false, "[1,"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto file = dir / "x.json";
    if (c.before) write_text(file, *c.before);
    auto r = c.run(file);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text().shown(words_for_test()));
    if (r.ok()) {
      EXPECT_EQ(*r, c.written);
    }
    if (c.after) {
      EXPECT_EQ(read_text(file), *c.after);
    }
    EXPECT_EQ(temps_in(dir.path()), 0);
  }
}

TEST(UpdateFile, AChangeByAnotherWriterIsKeptAndTheEditRedoneOnIt) {
  TempDir dir;
  auto file = dir / ".claude.json";
  write_text(file, R"({"mine":0})");
  // The other writer (the agent) replaces the file while the first edit is
  // being written.
  int calls = 0;
  auto inner = add_key("ours", &calls);
  FileEdit racing = [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
    auto out = inner(current);
    if (calls == 1) write_text(file, R"({"agent":1})");
    return out;
  };
  auto r = update_file(file, racing);
  ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
  EXPECT_TRUE(*r);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_text(file), R"({"agent":1,"ours":true})");
  EXPECT_EQ(temps_in(dir.path()), 0);

  // A file that changes in every round ends in a plain failure, and the
  // other writer's last content stays.
  int n = 0;
  FileEdit always = [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> {
    write_text(file, "agent " + std::to_string(++n));
    return std::optional<std::string>("ours");
  };
  auto f = update_file(file, always, {.attempts = 3});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().text().shown(words_for_test()), kChangedDuringWrite);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(read_text(file), "agent 3");
  EXPECT_EQ(temps_in(dir.path()), 0);
}

TEST(UpdateFile, ConcurrentUpdatersLoseNoKey) {
  TempDir dir;
  auto file = dir / "shared.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i)
        if (!update_file(file, add_key(std::to_string(t) + "-" + std::to_string(i))).ok()) failures.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto j = parse_json(read_text(file));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->size(), 120u);
}

// A whole-file read takes only a regular file, and a settings file only up
// to its bound: a FIFO nobody writes (which would block the open and then
// the read), a device and a folder are refused at once, saying what they
// are; an oversized settings file is refused with its size, unread.
TEST(ReadFile, RefusesWhatIsNotARegularFileAndSettingsOverTheBound) {
  TempDir dir;
  const auto fifo = dir.path() / "config.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.path() / "settings.json";
  {
    // Sparse: the size is what is judged, before anything is read.
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fs::kSettingsFileLimit + 1)), 0);
    ::close(fd);
  }
  write_text(dir.path() / "small.json", "{}");
  const auto socket = dir.path() / "agent.sock";
  ASSERT_TRUE(make_socket(socket)) << socket;
  struct Case {
    const char* name;
    stdfs::path path;
    bool settings;
    std::string expected;  // empty: read
  } cases[] = {
      {"a FIFO", fifo, false, "命名管道"},
      {"a FIFO as settings", fifo, true, "命名管道"},
      {"a device", "/dev/zero", false, "设备文件"},
      {"a folder", dir.path(), false, "文件夹"},
      {"a socket", socket, false, "套接字"},
      {"a socket as settings", socket, true, "套接字"},
      {"settings over the bound", big, true, std::to_string(fs::kSettingsFileLimit + 1)},
      {"a small settings file", dir.path() / "small.json", true, ""},
      {"a large file read whole", big, false, ""},
  };
  for (const auto& c : cases) {
    auto r = c.settings ? fs::read_settings_file(c.path) : fs::read_file(c.path);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().shown(words_for_test()).find(c.expected), std::string::npos) << c.name << ": " << r.error().text().shown(words_for_test());
  }
}

// An agent's file whose place holds a FIFO, a device or a folder (directly or
// through a dotfile manager's link) is refused by a write and an update alike,
// at once and naming what it is: a FIFO's open would wait for a writer for
// ever, and a rename over a device would drop what the person put there. The
// entry stays what it was and nothing is left beside it.
TEST(WriteFileAtomic, WhatIsNotARegularFileInTheFilesPlaceIsRefusedAndKept) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A device of its own (the null device's numbers) so nothing under /dev is
  // at stake; a machine that allows no device nodes tries the others.
  const auto device = dir / "device";
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  const auto folder = dir / "folder";
  std::filesystem::create_directories(folder);
  // A socket's open fails where a FIFO's succeeds; it is named all the same.
  const auto socket = dir / "socket";
  ASSERT_TRUE(make_socket(socket)) << socket;
  // A loop of links is no absent file: writing over the last link reached would break it.
  std::filesystem::create_symlink(dir / "loop-b.json", dir / "loop-a.json");
  std::filesystem::create_symlink(dir / "loop-a.json", dir / "loop-b.json");
  const std::string loop_words = AppError::io_message(std::error_code(ELOOP, std::generic_category()));
  std::filesystem::create_symlink(fifo, dir / "to-fifo.json");
  if (have_device) std::filesystem::create_symlink(device, dir / "to-device.json");
  struct Case {
    const char* name;
    std::filesystem::path place;  // the name written
    std::filesystem::path entry;  // what stays there
    unsigned type;
    std::string words;
  };
  std::vector<Case> cases = {
      {"a FIFO", fifo, fifo, S_IFIFO, "命名管道"},
      {"a link to a FIFO", dir / "to-fifo.json", fifo, S_IFIFO, "命名管道"},
      {"a folder", folder, folder, S_IFDIR, "文件夹"},
      {"a socket", socket, socket, S_IFSOCK, "套接字"},
      {"a loop of links", dir / "loop-a.json", dir / "loop-a.json", S_IFLNK, loop_words},
      {"a loop of links, its other name", dir / "loop-b.json", dir / "loop-b.json", S_IFLNK, loop_words},
  };
  if (have_device) {
    cases.push_back({"a device", device, device, S_IFCHR, "设备文件"});
    cases.push_back({"a link to a device", dir / "to-device.json", device, S_IFCHR, "设备文件"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_file_atomic(c.place, "{}");
    auto updated = update_file(c.place, add_key("a"));
    ASSERT_FALSE(written.ok());
    ASSERT_FALSE(updated.ok());
    for (const auto& words : {written.error().text().shown(words_for_test()),
                              updated.error().text().shown(words_for_test())})
      EXPECT_NE(words.find(c.words), std::string::npos) << words;
    struct stat st {};
    ASSERT_EQ(::lstat(c.entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_FALSE(std::filesystem::exists(c.entry.string() + ".bak"));
  }
  EXPECT_EQ(temps_in(dir.path()), 0);
  if (!have_device) GTEST_LOG_(INFO) << "no device node could be made here; the device cases were not tried";
}

TEST(LockHeldElsewhere, LooksAtTheKernelsLockTableWithoutTakingTheLock) {
  TempDir dir;
  auto file = dir / "instance-4.lock";
  write_text(file, "");
  struct Case {
    const char* what;
    std::function<std::optional<bool>()> look;
    std::optional<bool> want;
  };
  std::vector<Case> cases = {
      {"not held", [&] { return lock_held_elsewhere(file); }, false},
      {"missing file", [&] { return lock_held_elsewhere(dir / "instance-5.lock"); }, false},
      {"held by another process",
       [&]() -> std::optional<bool> {
         brinvel::testing::ChildLockHolder holder(file);
         if (!holder.holding()) return std::nullopt;
         return lock_held_elsewhere(file);
       },
       true},
      {"held by this process",
       [&]() -> std::optional<bool> {
         int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
         auto held = lock_held_elsewhere(file);
         ::close(fd);
         return held;
       },
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.look(), c.want) << c.what;
}

}  // namespace
}  // namespace brinvel::fs
