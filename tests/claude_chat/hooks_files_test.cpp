// The hooks editor's document on this machine and on a host (a local shell
// with its own HOME stands in for a connected one), and a project's
// instruction files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "remote/local_shell.h"
#include "base/testing.h"
#include "claude_chat/settings_files.h"

namespace brinvel::claude_chat {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

// One workspace's settings.json: where the file lies and how the editor reaches it.
struct Place {
  // Goes into every failure label, and also picks out the remote place where its own error text is
  // checked.
  const char* name;
  stdfs::path file;
  // The editor's way to the same file. The tests prepare and check the file directly through the
  // path and call the code under test through this.
  SettingsDocument doc;
};

class HooksDocument : public ::testing::Test {
 protected:
  // The local config directory holds settings.json directly, while the host's home has it one
  // level down in .claude.
  testing::TempDir config;
  testing::TempDir home;
  // Running each table over both places holds the local and the remote document to the same
  // results.
  std::vector<Place> places() {
    return {{"local", config / "settings.json", local_settings_document(config.path())},
            {"remote", home / ".claude" / "settings.json",
             remote_settings_document(std::make_shared<testing::LocalShell>(home.path()))}};
  }
  // A null text means that there is no file, which removes what an earlier case left. Otherwise
  // the parent is created first, because .claude does not exist in a new home.
  static void put(const stdfs::path& file, const char* text) {
    if (!text) {
      stdfs::remove(file);
      return;
    }
    stdfs::create_directories(file.parent_path());
    testing::write_text(file, text);
  }
};

TEST_F(HooksDocument, ReadingGivesWhateverHooksHolds) {
  struct Case {
    const char* file;
    const char* hooks;  // null: the read fails
  };
  // A missing file, a blank one, an object without "hooks" and a top-level array all read as an
  // empty object. A "hooks" that is present comes back as it is, even when it is null or an array.
  const Case cases[] = {
      {nullptr, "{}"},
      {"  \n", "{}"},
      {"\xEF\xBB\xBF{\"hooks\":{\"Stop\":[]}}", R"({"Stop":[]})"},
      {R"({"hooks":[1,"two"]})", R"([1,"two"])"},
      {R"({"hooks":null})", "null"},
      {R"({"model":"opus"})", "{}"},
      {"[1,2]", "{}"},
      {"{broken", nullptr},
  };
  for (auto& place : places()) {
    for (const auto& c : cases) {
      put(place.file, c.file);
      auto got = get_claude_hooks(place.doc);
      auto label = std::string(place.name) + ": " + (c.file ? c.file : "(no file)");
      if (!c.hooks) {
        ASSERT_FALSE(got.ok()) << label;
        // Only the remote message is pinned; for the local place it is enough that the read fails.
        if (std::string(place.name) == "remote") {
          EXPECT_THAT(got.error().text().shown(words_for_test()), HasSubstr("远程 settings.json 解析失败: ")) << label;
        }
        continue;
      }
      ASSERT_TRUE(got.ok()) << label << ": " << got.error().text().shown(words_for_test());
      // Both sides are compared as parsed JSON, so spacing and the order of keys do not matter.
      EXPECT_EQ(*got, Json::parse(c.hooks)) << label;
    }
  }
}

TEST_F(HooksDocument, SavingReplacesOnlyHooksAndRefusesWhatDoesNotParse) {
  struct Case {
    const char* file;
    Json hooks;
    const char* after;  // null: refused, the file left as it was
  };
  // Null hooks are stored as null and the key stays. A top-level array is replaced by a new
  // object, unlike the guard's install, which refuses it. Only text that does not parse stops the
  // save.
  const Case cases[] = {
      {nullptr, Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"a"}]}]})"),
       R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"a"}]}]}})"},
      {R"({"language":"English","hooks":{"PreCompact":[]}})", nullptr, R"({"language":"English","hooks":null})"},
      {"[1,2]", Json::parse(R"({"Stop":[]})"), R"({"hooks":{"Stop":[]}})"},
      {"{broken", Json::object(), nullptr},
  };
  for (auto& place : places()) {
    for (const auto& c : cases) {
      // Every case starts from its own file, as the save before it has changed the one on disk.
      put(place.file, c.file);
      auto label = std::string(place.name) + ": " + (c.file ? c.file : "(no file)");
      auto saved = set_claude_hooks(place.doc, c.hooks);
      if (!c.after) {
        EXPECT_FALSE(saved.ok()) << label;
        // Compared as raw text, since this file does not parse. A refused case must therefore name
        // a file: a null could not be compared here.
        EXPECT_EQ(testing::read_text(place.file), c.file) << label;
        continue;
      }
      ASSERT_TRUE(saved.ok()) << label << ": " << saved.error().text().shown(words_for_test());
      EXPECT_EQ(Json::parse(testing::read_text(place.file)), Json::parse(c.after)) << label;
    }
  }
}

// Names in a directory besides the given ones.
std::vector<std::string> others_in(const stdfs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  // Looks at the directory's own entries only and does not descend, so what lies inside a
  // directory named in known is not reported.
  for (auto& e : stdfs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

TEST_F(HooksDocument, AHostKeepsTheFormerFileAndLeavesNoTemporary) {
  auto dir = home / ".claude";
  auto file = dir / "settings.json";
  put(file, R"({"model":"opus"})");
  // The mode is set outright rather than left to the umask, so the 0600 checked below can only
  // come from the save.
  stdfs::permissions(file, static_cast<stdfs::perms>(0644));
  auto doc = remote_settings_document(std::make_shared<testing::LocalShell>(home.path()));
  ASSERT_TRUE(set_claude_hooks(doc, Json::parse(R"({"Stop":[]})")).ok());
  EXPECT_EQ(Json::parse(testing::read_text(file)), Json::parse(R"({"model":"opus","hooks":{"Stop":[]}})"));
  // The backup is compared as text: it must be the former file unchanged, not the same JSON
  // written anew.
  EXPECT_EQ(testing::read_text(dir / "settings.json.bak"), R"({"model":"opus"})");
  EXPECT_EQ(testing::mode_of(file), 0600u) << "an agent's file ends private, whatever its mode was";
  EXPECT_THAT(others_in(dir, {"settings.json", "settings.json.bak"}), ::testing::IsEmpty());
}

TEST_F(HooksDocument, AFailedReplacementOnAHostLeavesTheFileAndNoTemporary) {
  auto dir = home / ".claude";
  auto file = dir / "settings.json";
  put(file, R"({"model":"opus"})");
  // The backup cannot be made (a directory stands where the copy would land),
  // so nothing may be replaced.
  stdfs::create_directories(dir / "settings.json.bak" / "settings.json");
  auto doc = remote_settings_document(std::make_shared<testing::LocalShell>(home.path()));
  EXPECT_FALSE(set_claude_hooks(doc, Json::parse(R"({"Stop":[]})")).ok());
  // The backup comes before the replacement, so its failure must end the save while the original
  // is still in place.
  EXPECT_EQ(testing::read_text(file), R"({"model":"opus"})");
  EXPECT_THAT(others_in(dir, {"settings.json", "settings.json.bak"}), ::testing::IsEmpty());
}

TEST(InstructionFiles, ReadWriteAndNamesThatLeaveTheProject) {
  testing::TempDir project;
  // A project without the file reads as empty text, not as an error, so an editor can open it and
  // save the first version.
  EXPECT_EQ(*read_claude_md(project.path(), std::nullopt), "");
  ASSERT_TRUE(write_claude_md(project.path(), "# rules\n", std::nullopt).ok());
  EXPECT_EQ(testing::read_text(project / "CLAUDE.md"), "# rules\n");
  testing::write_text(project / "AGENTS.md", "agents");
  EXPECT_EQ(*read_claude_md(project.path(), std::string("AGENTS.md")), "agents");
  EXPECT_EQ(*read_claude_md(project.path(), std::nullopt), "# rules\n");

  // These two bytes are not valid UTF-8. The read fails and names the file instead of returning
  // damaged text that a later save would write back.
  testing::write_text(project / "bad.md", "\xFF\xFE");
  auto bad = read_claude_md(project.path(), std::string("bad.md"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().text().shown(words_for_test()), HasSubstr("读取 bad.md 失败: "));

  // Writing creates the file but not the project directory: a path that does not exist is an error
  // and stays absent.
  auto missing = write_claude_md(project / "nowhere", "x", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().text().shown(words_for_test()), HasSubstr("写入 CLAUDE.md 失败: "));
  EXPECT_FALSE(stdfs::exists(project / "nowhere"));

  // Only a plain file name is accepted. Anything with a separator, the two dot names and the empty
  // name are refused, for reading and writing alike.
  for (std::string name : {"../CLAUDE.md", "sub/CLAUDE.md", "..", ".", ""}) {
    EXPECT_FALSE(read_claude_md(project / "inner", name).ok()) << name;
    EXPECT_FALSE(write_claude_md(project.path(), "x", name).ok()) << name;
  }
  // Each refused write carried "x", so the unchanged text shows that none of them reached the
  // file.
  EXPECT_EQ(testing::read_text(project / "CLAUDE.md"), "# rules\n");
}

}  // namespace
}  // namespace brinvel::claude_chat
