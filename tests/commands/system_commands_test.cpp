// The process's own commands and those whose work exists only on other
// desktop platforms, run through the program's command table.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/lifecycle.h"
#include "platform/logs.h"
#include "commands/harness.h"

namespace brinvel::commands {
namespace {

using testing::describe;
using testing::DispatchHarness;

// Runs rows of the program's real command table through the harness and compares the described
// reply with fixed text, in places also the kind of the row. SetUp hands that table over before
// making the harness ready, then points the logs at a fresh directory. The heartbeat and restart
// rows depend on objects the application's state holds, so their tests put these in before the
// call that needs them. Restarting also raises a process-wide flag that outlives the fixture,
// which makes the order of steps matter there.
class SystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.served = &command_table();
    h.ready();
    env.set("BRINVEL_LOG_DIR", logs.path().string());
  }
  DispatchHarness h;
  testing::TempDir logs;
  testing::EnvGuard env;
};

TEST_F(SystemCommandsTest, RowsAnswerWithTheirFixedValuesAndKinds) {
  // The pids rows walk the decoding from the outside in: missing key, null, a string instead of a
  // list, then single numbers. 4294967296 is 2 to the 32nd, one more than a u32 holds, and -1 lies
  // below its range; in [7, 1.5] the 7 is accepted and the error names the 1.5. An empty list
  // decodes without error and is refused by the command with a message of its own.
  struct Case {
    const char* command;
    const char* args;
    Kind kind;
    const char* expected;
  } cases[] = {
      {"check_webview_runtime", "{}", Kind::Inline,
       R"(json {"baseline_version":null,"current_version":null,"changed":false,"supported":false})"},
      {"get_macos_permission_status", "{}", Kind::Inline,
       R"(json {"applicable":false,"fullDiskAccess":null,"osVersion":null})"},
      {"open_macos_full_disk_access_settings", "{}", Kind::Inline,
       "error 「完全磁盘访问」是 macOS 专有权限，当前平台无需配置"},
      {"open_performance_options", "{}", Kind::Task, "error 仅 Windows 支持"},
      {"restart_windows_shell", "{}", Kind::Task, "error 仅 Windows 支持重启资源管理器"},
      {"trim_webview_memory", "{}", Kind::Task, "error 仅 Windows 支持"},
      {"close_processes_forcefully", R"({"pids":[]})", Kind::Task, "error 没有指定要结束的进程"},
      // pid 1 is never ended: it is reported as still running.
      {"close_processes_forcefully", R"({"pids":[1]})", Kind::Task, R"(json {"closed":0,"survivors":[1]})"},
      {"close_processes_forcefully", R"({"pids":"1"})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: invalid type: string \"1\", expected a "
       "sequence"},
      {"close_processes_forcefully", R"({"pids":[-1]})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: invalid value: integer `-1`, expected u32"},
      {"close_processes_forcefully", R"({"pids":[4294967296]})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"close_processes_forcefully", R"({"pids":[7, 1.5]})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"close_processes_forcefully", R"({"pids":null})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: invalid type: null, expected a sequence"},
      {"close_processes_forcefully", R"({})", Kind::Task,
       "error invalid args `pids` for command `close_processes_forcefully`: command close_processes_forcefully missing "
       "required key pids"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    auto* entry = command_table().find(c.command);
    // Ends the test for an unknown command, because the next line reads through the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(describe(h.dispatch(c.command, Json::parse(c.args))), c.expected);
  }
}

// A directory answers true; a file, a missing path and an empty path false.
TEST_F(SystemCommandsTest, CheckDirectoryExistsTellsDirectoriesFromEverythingElse) {
  testing::TempDir dir;
  auto file = dir.path() / "file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case { std::string path; const char* expected; };
  for (const Case& c : std::vector<Case>{{dir.path().string(), "json true"},
                                         {file.string(), "json false"},
                                         {(dir.path() / "gone").string(), "json false"},
                                         {"", "json false"}}) {
    EXPECT_EQ(describe(h.dispatch("check_directory_exists", Json{{"path", c.path}})), c.expected) << c.path;
  }
  EXPECT_EQ(command_table().find("check_directory_exists")->kind, Kind::Inline);
}

// A field that wants a folder tells a file from a missing path by this row;
// a link counts as what it leads to.
TEST_F(SystemCommandsTest, LocalPathKindTellsAFileFromAFolderAndAMissingPath) {
  testing::TempDir dir;
  auto file = dir.path() / "notes.txt";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
  struct Case { std::string path; const char* expected; };
  // The link leads to the very directory that holds it, so following it gives "folder". A path
  // that does not exist is an ordinary answer, not an error.
  for (const Case& c : std::vector<Case>{{dir.path().string(), "json \"folder\""},
                                         {file.string(), "json \"file\""},
                                         {(dir.path() / "link").string(), "json \"folder\""},
                                         {(dir.path() / "gone").string(), "json \"missing\""}}) {
    EXPECT_EQ(describe(h.dispatch("local_path_kind", Json{{"path", c.path}})), c.expected) << c.path;
  }
  // A relative path is the person's to change, refused where it is decoded.
  EXPECT_NE(describe(h.dispatch("local_path_kind", Json{{"path", "notes.txt"}})).find("error invalid args `path`"), std::string::npos);
}

// The program itself and what it started are never ended through the row.
TEST_F(SystemCommandsTest, CloseProcessesForcefullyLeavesTheProgramsOwnTree) {
  // The child only waits for a signal, and _exit would end it without running the test program's
  // exit handlers. The check that follows must stop the test when fork fails: it then returns -1,
  // and kill with -1 at the end would signal every process this user may signal.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto r = h.dispatch("close_processes_forcefully", Json{{"pids", {::getpid(), child}}});
  // Both pids come back as survivors in the order they were asked for, and closed stays 0.
  EXPECT_EQ(describe(r), R"(json {"closed":0,"survivors":[)" + std::to_string(::getpid()) + "," +
                             std::to_string(child) + "]}");
  EXPECT_TRUE(testing::process_alive(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(SystemCommandsTest, HeartbeatNeedsTheDiagnosticState) {
  auto r = h.dispatch("frontend_heartbeat");
  ASSERT_EQ(r.type, Reply::Type::Error);
  EXPECT_NE(r.body.find("`diag`"), std::string::npos) << r.body;

  // The test keeps its own shared pointer so that it can read the counters after the row has
  // changed them.
  auto diag = std::make_shared<platform::DiagState>();
  h.app.state().manage(diag);
  EXPECT_EQ(describe(h.dispatch("frontend_heartbeat")), "json null");
  EXPECT_EQ(describe(h.dispatch("frontend_heartbeat", Json{{"ignored", 1}})), "json null");
  // The first call failed for want of the state, so only the two later ones count; the unknown
  // argument of the second is ignored.
  EXPECT_EQ(diag->heartbeat_count.load(), 2u);
  EXPECT_GE(diag->last_heartbeat_secs.load(), diag->start_secs);
  // Allows one second, since the clock may step to the next whole second between the heartbeat and
  // this check.
  EXPECT_LE(diag->heartbeat_age_secs(), 1u);
}

TEST_F(SystemCommandsTest, DiagnosticEventsGoToTheStartupLog) {
  EXPECT_EQ(describe(h.dispatch("log_diagnostic_event", Json{{"event", "route-change /settings"}})), "json null");
  auto text = testing::read_text(logs / platform::kStartupLog);
  EXPECT_NE(text.find("] [FE] route-change /settings\n"), std::string::npos) << text;
}

TEST_F(SystemCommandsTest, RestartUsesTheShellUnlessSupervisedWithTerminalsInThePtyHost) {
  env.unset("BRINVEL_SUPERVISED");
  EXPECT_EQ(describe(h.dispatch("restart_app")), "json null");
  EXPECT_TRUE(h.app.restart_requested());
  // This flag belongs to the process, not to the harness, so the unsupervised half has to come
  // before the half that raises it.
  EXPECT_FALSE(platform::RESTART_REQUESTED.load());

  // A second harness is needed because the first application already carries a restart request,
  // and the check below expects none.
  DispatchHarness h2;
  h2.served = &command_table();
  env.set("BRINVEL_SUPERVISED", "");
  h2.app.state().manage(std::make_shared<platform::TerminalHosting>(platform::TerminalHosting{true}));
  EXPECT_EQ(describe(h2.dispatch("restart_app")), "json null");
  EXPECT_FALSE(h2.app.restart_requested());
  // On this path the row ends the application with code 0 and raises the process flag instead of
  // asking the shell to restart.
  EXPECT_EQ(h2.app.exit_code(), std::optional<int>(0));
  EXPECT_TRUE(platform::RESTART_REQUESTED.load());
}

}  // namespace
}  // namespace brinvel::commands
