// Session ids arrive from the interface; the session commands must never let
// one name a file outside the agent's store, and every store is read where
// this instance's agents write it.
#include <gtest/gtest.h>

#include "base/process.h"
#include "commands/modules.h"
#include "helpers.h"
#include "providers/claude_code/provider.h"
#include "providers/codebuddy/provider.h"
#include "providers/pi/provider.h"
#include "providers/setup.h"
#include "providers/store_common.h"
#include "headless/headless_app.h"

using namespace brinvel;
using brinvel::test::ScopedEnv;
using brinvel::test::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The three stores turn this path into folder names in their own ways: -p for claude-code, p for
// codebuddy, and the result of pi_project_dir_name for pi.
const std::string kIdsProject = "/p";
const std::string kSecret = "outside-the-store";

std::string claude_line(const std::string& text) {
  return Json{{"type", "user"}, {"cwd", kIdsProject}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
std::string buddy_line(const std::string& text) {
  return Json{{"type", "message"}, {"role", "user"}, {"content", text}, {"cwd", kIdsProject}}.dump() + "\n";
}
// Unlike the other two formats this line has no cwd, so in these fixtures only the folder name
// ties a pi session to its project.
std::string pi_line(const std::string& text) {
  return Json{{"type", "message"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// One agent's store under `root`: where a session file of an id goes, and how a line reads.
struct Layout {
  std::string provider;
  const char* variable;
  // Plain function pointers, so the lambdas in the table below may not capture anything.
  std::string (*line)(const std::string&);
  stdfs::path (*file)(const stdfs::path& root, const std::string& id);
};

const Layout kLayouts[] = {
    {"claude-code", "CLAUDE_CONFIG_DIR", claude_line,
     [](const stdfs::path& root, const std::string& id) { return root / "projects/-p" / (id + ".jsonl"); }},
    {"codebuddy", "CODEBUDDY_CONFIG_DIR", buddy_line,
     [](const stdfs::path& root, const std::string& id) { return root / "projects/p" / (id + ".jsonl"); }},
    {"pi", "PI_CODING_AGENT_DIR", pi_line,
     [](const stdfs::path& root, const std::string& id) {
       // The id follows a timestamp and an underscore: good is stored as
       // 2026-01-31T09-05-07-000Z_good.jsonl, so the file cannot be opened by id and extension
       // alone.
       return root / "sessions" / providers::pi_project_dir_name(kIdsProject) /
              ("2026-01-31T09-05-07-000Z_" + id + ".jsonl");
     }},
};

class SessionIdsTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: env is built from app, so app must
  // come first, and vars goes before the directory its values point into.
  shell::HeadlessApp app;
  commands::Env env{app, Runtime::global()};
  TempDir d;
  ScopedEnv vars;

  SessionIdsTest() {
    providers::setup_providers(app, false);
    // Lookups based on HOME land in the temporary directory, not in the real home of whoever runs
    // the tests.
    vars.set("HOME", (d / "home").string());
  }

  // Goes through the command rows, so argument decoding and the id check are part of what is
  // tested.
  commands::Reply call(const std::string& name, Json args) { return test::call_program_row(env, name, std::move(args)); }
};

}  // namespace

TEST(SessionIdRule, OnlyLettersDigitsDashAndUnderscore) {
  for (std::string good : {"a", "abc-DEF_123", "0f8c2a8e-1b7c-4f0e-9a51-3c2d7e9b1a40", "ses_01HZX"})
    EXPECT_TRUE(providers::is_safe_session_id(good)) << good;
  // The length is given for the id with a NUL because the literal would otherwise end there and
  // become the good id "a". A dot is refused anywhere, which covers ".." as well as "a.jsonl".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                          std::string("a/b"), std::string("/abs"), std::string("a\\b"), std::string("a b"),
                          std::string("a.jsonl"), std::string("a\0b", 3), std::string("é")})
    EXPECT_FALSE(providers::is_safe_session_id(bad)) << bad;
}

// Every store gets a real session "good", and files with the secret text at
// the places hostile ids would reach: beside the project folders, above the
// store, and at an absolute path.
TEST_F(SessionIdsTest, HostileIdsReadNothingOutsideTheStore) {
  const stdfs::path outside = d / "abs";
  // The extension is added because session files are named by id plus .jsonl, and joining an
  // absolute path with the / operator drops everything to its left. One line in each format gives
  // every agent's reader something it could show.
  test::write_file(outside.string() + ".jsonl", claude_line(kSecret) + buddy_line(kSecret) + pi_line(kSecret));
  // The last id is "good" with a NUL behind it: code that treats it as a C string would see the
  // existing session.
  const std::vector<std::string> hostile = {"../x",  "../../x", "a/b", outside.string(), "",
                                            "..",    ".",       "x/../../x", std::string("good\0", 5)};
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.provider);
    const auto root = d / layout.provider;
    vars.set(layout.variable, root.string());
    test::write_file(layout.file(root, "good"), layout.line("hello from the store"));
    auto all = layout.line(kSecret);
    // For claude-code, good lies in projects/-p, so this is projects/x.jsonl, the target of ../x.
    // The copy in root answers ../../x from the same folder, and the one in d answers ../../x when
    // it is joined to projects instead.
    test::write_file(layout.file(root, "good").parent_path().parent_path() / "x.jsonl", all);
    test::write_file(root / "x.jsonl", all);
    test::write_file(d / "x.jsonl", all);
    // Places a real file for a/b, which goes down from the project folder instead of up.
    test::write_file(layout.file(root, "b").parent_path() / "a" / "b.jsonl", all);

    auto args = [&](const std::string& id) {
      return Json{{"providerId", layout.provider}, {"sessionRef", id}, {"projectPath", kIdsProject}};
    };
    // The fixture is readable through the same rows with a good id.
    auto good = call("read_provider_messages", args("good"));
    ASSERT_EQ(good.type, commands::Reply::Type::Json) << good.body;
    EXPECT_NE(good.body.find("hello from the store"), std::string::npos) << good.body;

    for (const auto& id : hostile) {
      SCOPED_TRACE(Json(id).dump());
      // A NUL is refused where the row's arguments are decoded, before any row reads the id.
      const bool nul = id.find('\0') != std::string::npos;
      for (const char* row : {"read_provider_messages", "count_provider_messages", "export_provider_markdown",
                              "get_provider_session_title", "clone_provider_session", "check_provider_session_exists",
                              "check_provider_session_state"}) {
        // The two check rows answer a hostile id with false or missing instead of an error, so
        // they are tested after this loop; with a NUL they fail in decoding like the rest.
        if (!nul && std::string_view(row).starts_with("check_")) continue;
        auto r = call(row, args(id));
        EXPECT_EQ(r.type, commands::Reply::Type::Error) << row << ": " << r.body;
        if (nul)
          EXPECT_EQ(r.body, std::string("invalid args `sessionRef` for command `") + row + "`: " + json_detail::kNulInText) << row;
        else
          EXPECT_EQ(r.body, "非法的会话 ID: " + id) << row;
      }
      if (nul) continue;
      auto exists = call("check_provider_session_exists", args(id));
      EXPECT_EQ(exists.body, "false");
      auto state = call("check_provider_session_state", args(id));
      // The body is JSON text, so the quotes around missing belong to the expected value.
      EXPECT_EQ(state.body, "\"missing\"");
    }
  }
}

// The providers themselves treat such ids as unknown sessions, whoever calls them.
TEST_F(SessionIdsTest, ProvidersFindNoFileForHostileIds) {
  const auto root = d / "claude";
  vars.set("CLAUDE_CONFIG_DIR", root.string());
  test::write_file(root / "projects/-p/good.jsonl", claude_line("hi"));
  test::write_file(root / "projects/x.jsonl", claude_line(kSecret));
  test::write_file(d / "abs.jsonl", claude_line(kSecret));
  providers::ClaudeCodeProvider claude;
  for (std::string id : {std::string("../x"), (d / "abs").string(), std::string("..")}) {
    SCOPED_TRACE(id);
    // An unknown session is a successful result with nothing in it, hence the dereference before
    // has_value; of the calls here only the export reports an error.
    EXPECT_FALSE(providers::ClaudeCodeProvider::find_claude_transcript(kIdsProject, id)->has_value());
    EXPECT_FALSE(claude.session_file_path(id, kIdsProject)->has_value());
    EXPECT_TRUE(claude.read_messages(id, kIdsProject)->empty());
    EXPECT_FALSE(claude.token_usage(id, kIdsProject)->has_value());
    EXPECT_FALSE(claude.export_markdown(id, kIdsProject).ok());
  }
  // Shows that the lookup works in this store, so the misses above come from the ids.
  EXPECT_TRUE(providers::ClaudeCodeProvider::find_claude_transcript(kIdsProject, "good")->has_value());
}

// An extra instance sets its agents' directories in the inherited overlay;
// the process environment still names the first instance's.
TEST_F(SessionIdsTest, ListingReadsTheOverlaysStoreNotTheProcessEnvironment) {
  const auto saved = process::inherited_overlay();
  for (const auto& layout : kLayouts) {
    SCOPED_TRACE(layout.provider);
    const auto mine = d / "instance" / layout.provider;
    const auto theirs = d / "process" / layout.provider;
    // The ids differ between the two stores, so a listing shows which one was read.
    test::write_file(layout.file(mine, "fromoverlay"), layout.line("overlay"));
    test::write_file(layout.file(theirs, "fromprocess"), layout.line("process"));
    vars.set(layout.variable, theirs.string());
    process::set_inherited_overlay({{layout.variable, mine.string()}});
    auto listed = call("list_provider_sessions", {{"providerId", layout.provider}, {"projectPath", kIdsProject}});
    auto read = call("read_provider_messages",
                     {{"providerId", layout.provider}, {"sessionRef", "fromoverlay"}, {"projectPath", kIdsProject}});
    // Restored before the first assertion: a failing ASSERT returns from the test at once and
    // would leave the overlay set for the tests that follow.
    process::set_inherited_overlay(saved);
    ASSERT_EQ(listed.type, commands::Reply::Type::Json) << listed.body;
    auto sessions = Json::parse(listed.body);
    // One session, not two: the overlay's directory replaces the one from the environment and is
    // not merged with it.
    ASSERT_EQ(sessions.size(), 1u) << listed.body;
    EXPECT_EQ(sessions[0]["id"], "fromoverlay");
    EXPECT_NE(read.body.find("overlay"), std::string::npos) << read.body;
    // Without the overlay the process environment's store is read again.
    auto back = Json::parse(
        call("list_provider_sessions", {{"providerId", layout.provider}, {"projectPath", kIdsProject}}).body);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]["id"], "fromprocess");
  }
}
