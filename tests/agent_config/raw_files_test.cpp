// The raw editors move text whole, locally and on a stand-in remote host.
#include "agent_config/raw_files.h"

#include <functional>

#include "agent_config/antigravity_accounts.h"
#include "agent_config/gemini.h"
#include "support.h"

namespace brinvel::agent_config {
namespace {

using testing::mode_of;
using testing::put;
using testing::text_of;

class RawFiles : public testing::AgentFixture {};

TEST_F(RawFiles, TextRoundTripsAndBadTextIsRefusedWithoutLoss) {
  // For each file kind: where it lies locally, a text its format accepts and a text its parser
  // must refuse.
  struct Case {
    RawFile file;
    stdfs::path local;
    const char* good;
    const char* bad;
  };
  // The folders repeat what the fixture puts into the environment variables, so a change there has
  // to be made here too.
  const Case cases[] = {
      {RawFile::OpenCodeAuth, opencode_data() / "auth.json", "{\"provider\":\"x\"}\n", "{oops"},
      {RawFile::KimiConfig, dir / "kimi" / "config.toml", "# mine\ndefault_model = \"a\"\n", "[[broken"},
      {RawFile::GrokConfig, dir / "grok" / "config.toml", "[endpoints]\nmodels_base_url = \"u\"\n", "x = = 1"},
  };
  for (const auto& c : cases) {
    // Missing file reads as empty; writing creates the folder, private.
    EXPECT_EQ(*read_raw_agent_file(c.file, nullptr, std::nullopt), "") << c.local;
    ASSERT_TRUE(write_raw_agent_file(c.file, nullptr, std::nullopt, c.good).ok()) << c.local;
    EXPECT_EQ(text_of(c.local), c.good);
    EXPECT_EQ(mode_of(c.local), 0600u);
    // "local" and no workspace at all mean the same place.
    EXPECT_EQ(*read_raw_agent_file(c.file, nullptr, std::string("local")), c.good);
    // Runs after the good write on purpose: a refused text can be shown to lose nothing only when
    // there is something on disk.
    EXPECT_FALSE(write_raw_agent_file(c.file, nullptr, std::nullopt, c.bad).ok()) << c.local;
    EXPECT_EQ(text_of(c.local), c.good);
    // The empty text empties the file; the previous one stays as .bak.
    ASSERT_TRUE(write_raw_agent_file(c.file, nullptr, std::nullopt, "").ok());
    // The empty text is accepted even for auth.json, although it is not valid JSON. The backup
    // holds the good text, not the refused one.
    EXPECT_EQ(text_of(c.local), "");
    EXPECT_EQ(text_of(c.local.string() + ".bak"), c.good);
  }
}

// A broken settings text is refused before anything is written, saying the
// line and column where it goes wrong rather than the parser's own words.
TEST_F(RawFiles, ABrokenSettingsTextSaysWhereItGoesWrong) {
  using Write = std::function<Status<>(const std::string&)>;
  // Gives the raw writer the same one-argument shape as the settings writers, so one table can
  // hold them all. The kind is captured by value because the returned function outlives this call.
  auto raw = [](RawFile f) -> Write {
    return [f](const std::string& t) { return write_raw_agent_file(f, nullptr, std::nullopt, t); };
  };
  const std::string broken_json = "{\n  \"a\": 1,\n  \"b\": \n}";
  // The second line is "b = ", four characters long, so the missing value is noticed at column 5.
  const std::string broken_toml = "a = 1\nb = \n";
  struct Case {
    const char* what;
    Write write;
    std::string text;
    const char* where;
  };
  const Case cases[] = {
      {"Gemini settings", [](const std::string& t) { return write_gemini_settings(t); }, broken_json,
       "settings.json 的内容不是有效的 JSON：第 4 行第 1 列"},
      {"Antigravity settings",
       [](const std::string& t) { return write_antigravity_config(nullptr, std::nullopt, t); }, broken_json,
       "settings.json 的内容不是有效的 JSON：第 4 行第 1 列"},
      {"OpenCode logins", raw(RawFile::OpenCodeAuth), broken_json, "auth.json 的内容不是有效的 JSON：第 4 行第 1 列"},
      {"Kimi config", raw(RawFile::KimiConfig), broken_toml, "config.toml 的内容不是有效的 TOML：第 2 行第 5 列"},
      {"Grok config", raw(RawFile::GrokConfig), broken_toml, "config.toml 的内容不是有效的 TOML：第 2 行第 5 列"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to any failure in this round of the loop.
    SCOPED_TRACE(c.what);
    auto r = c.write(c.text);
    ASSERT_FALSE(r.ok());
    // Only parts of the message are checked: the position, and below it the statement that nothing
    // was written. The words around them may change.
    EXPECT_NE(r.error().text().shown(words_for_test()).find(c.where), std::string::npos) << r.error().text().shown(words_for_test());
    EXPECT_NE(r.error().text().shown(words_for_test()).find("，未写入"), std::string::npos) << r.error().text().shown(words_for_test());
  }
  // Nothing was written in the agents' folders.
  std::error_code ec;
  // Walks the whole folder instead of the expected paths, so a file written to a wrong place is
  // found too. With the error code, a failing step ends the walk instead of throwing.
  for (auto it = stdfs::recursive_directory_iterator(dir.path(), ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec))
    EXPECT_FALSE(it->is_regular_file() &&
                 (it->path().filename() == "settings.json" || it->path().filename() == "config.toml" ||
                  it->path().filename() == "auth.json"))
        << it->path();
}

TEST_F(RawFiles, RemoteWorkspacesUseTheHostsOwnLocations) {
  auto host = dir / "remote-home";
  stdfs::create_directories(host);
  remote::RemoteShells hosts;
  // Only GROK_HOME is set for this host, to show a host variable at work. OpenCode and Kimi fall
  // back to defaults below the host's home.
  hosts.connect("h", std::make_shared<testing::LocalShell>(
                         host, std::map<std::string, std::string>{{"GROK_HOME", (host / "g").string()}}));
  const std::string ws = "remote:h";
  EXPECT_EQ(*read_raw_agent_file(RawFile::GrokConfig, &hosts, ws), "");
  ASSERT_TRUE(write_raw_agent_file(RawFile::GrokConfig, &hosts, ws, "a = 1\n").ok());
  EXPECT_EQ(text_of(host / "g/config.toml"), "a = 1\n");
  ASSERT_TRUE(write_raw_agent_file(RawFile::OpenCodeAuth, &hosts, ws, "{}").ok());
  EXPECT_EQ(*read_raw_agent_file(RawFile::OpenCodeAuth, &hosts, ws), "{}");
  EXPECT_TRUE(stdfs::exists(host / ".local/share/opencode/auth.json"));
  // Writing the empty text still creates the file and its folder.
  ASSERT_TRUE(write_raw_agent_file(RawFile::KimiConfig, &hosts, ws, "").ok());
  EXPECT_TRUE(stdfs::exists(host / ".kimi-code/config.toml"));
  // Guards against the host's text landing in the local GROK_HOME, which the test process itself
  // has set.
  EXPECT_FALSE(stdfs::exists(dir / "grok" / "config.toml"));
  // For a host that is not connected the read must fail and not answer "", which would look like a
  // missing file.
  EXPECT_EQ(read_raw_agent_file(RawFile::GrokConfig, &hosts, "remote:gone").error().text().shown(words_for_test()), "Remote host gone 未连接");
}

}  // namespace
}  // namespace brinvel::agent_config
