// The task store on a real database: insert rules, one task per command,
// batch import, partial update, panel state, runtime status and the
// build-output folder of a task.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing.h"
#include "base/text.h"
#include "database/database.h"
#include "tasks/runner.h"
#include "tasks/store.h"

namespace brinvel::tasks {
namespace {

using brinvel::testing::TempDir;

struct Db {
  TempDir tmp;
  db::Database db = std::move(db::Database::open((tmp.path() / "sessions.db").string()).value());
  ProjectTask add(const std::string& project, const std::string& name, const std::string& command,
                  std::optional<std::string> source = std::nullopt, std::optional<std::string> cwd = std::nullopt) {
    auto r = db_insert_project_task(db, {project, name, command, cwd, std::nullopt, std::nullopt, source});
    EXPECT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    return r.value();
  }
};

TEST(TaskStore, InsertOrdersTrimsAndKeepsOneTaskPerCommand) {
  Db d;
  auto a = d.add("/p ", " dev ", " npm run dev ");
  EXPECT_EQ(a.display_order, 0);
  EXPECT_EQ(a.name, "dev");
  EXPECT_EQ(a.command, "npm run dev");
  EXPECT_EQ(a.project_path, "/p ");  // stored as given
  auto b = d.add("/p ", "build", "npm run build");
  EXPECT_EQ(b.display_order, 1);
  // The same command again: the existing task, unchanged.
  auto again = d.add("/p ", "other name", "npm run dev  ");
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(again.name, "dev");
  // The same command in another project is another task.
  EXPECT_NE(d.add("/q", "dev", "npm run dev").id, a.id);
  auto listed = list_project_tasks_checked(d.db, "/p ");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value().size(), 2u);
  EXPECT_EQ(listed.value()[1].id, b.id);
  // All deleted: the next task starts again at 0.
  ASSERT_TRUE(delete_project_task_rows(d.db, "/p ").ok());
  EXPECT_EQ(d.add("/p ", "x", "x").display_order, 0);
}

TEST(TaskStore, RefusesBlankFieldsInOrder) {
  Db d;
  struct Case {
    CreateProjectTaskInput in;
    const char* text;
  } cases[] = {
      {{"  ", "n", "c"}, "project_path 不能为空"},
      {{"/p", "  ", "c"}, "name 不能为空"},
      {{"/p", "n", " "}, "command 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = db_insert_project_task(d.db, c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput);
    EXPECT_NE(r.error().text().shown(words_for_test()).find(c.text), std::string::npos) << r.error().text().shown(words_for_test());
  }
  auto blank = list_project_tasks_checked(d.db, "   ");
  ASSERT_FALSE(blank.ok());
  EXPECT_NE(blank.error().text().shown(words_for_test()).find("project_path 不能为空"), std::string::npos);
  auto missing = db_get_project_task(d.db, 42);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), AppError::Kind::NotFound);
  EXPECT_NE(missing.error().text().shown(words_for_test()).find("项目任务 42 不存在"), std::string::npos);
}

TEST(TaskStore, BatchSkipsAFailingCandidateAndReturnsTheRest) {
  Db d;
  auto existing = d.add("/p", "dev", "npm run dev");
  std::vector<TaskCandidate> c = {{"build", "npm run build", std::nullopt, "package.json:scripts.build"},
                                  {"", "x", std::nullopt, "bad"},
                                  {"dev again", "npm run dev", 3000, "package.json:scripts.dev"}};
  auto out = create_project_tasks_batch(d.db, "/p", c);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].source, "package.json:scripts.build");
  EXPECT_EQ(out[1].id, existing.id);
}

TEST(TaskStore, UpdateChangesOnlyGivenFieldsAndEnvReadsBackOrAbsent) {
  Db d;
  auto t = d.add("/p", "dev", "npm run dev");
  UpdateProjectTaskInput in;
  in.env = std::map<std::string, std::string>{};
  in.port_hint = 5173;
  ASSERT_TRUE(update_project_task(d.db, t.id, in).ok());
  auto got = db_get_project_task(d.db, t.id).value();
  EXPECT_EQ(got.name, "dev");
  EXPECT_EQ(got.port_hint, 5173);
  ASSERT_TRUE(got.env);
  EXPECT_TRUE(got.env->empty());
  EXPECT_TRUE(update_project_task(d.db, t.id, {}).ok());  // only updated_at
  auto missing = update_project_task(d.db, 999, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_command_error().code, "NOT_FOUND");
  // An env that is not an object of texts reads as absent and the task still lists.
  {
    auto conn = db::lock_conn(d.db.conn).value();
    ASSERT_TRUE(conn->execute("UPDATE project_tasks SET env_json = '{\"A\":1}' WHERE id = ?1", t.id).ok());
  }
  auto listed = list_project_tasks_checked(d.db, "/p").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].env);
}

TEST(TaskStore, PanelStateDefaultsToFalseAndIsKept) {
  Db d;
  auto none = get_project_task_ui_state(d.db, "/p").value();
  EXPECT_EQ(none.projectPath, "/p");
  EXPECT_FALSE(none.isFolded || none.isPinned);
  ASSERT_TRUE(set_project_task_ui_state(d.db, "/p", true, false).ok());
  ASSERT_TRUE(set_project_task_ui_state(d.db, "/p", true, true).ok());
  auto s = get_project_task_ui_state(d.db, "/p").value();
  EXPECT_TRUE(s.isFolded && s.isPinned);
}

TEST(TaskStore, RuntimeStatusTellsRunningExitedCrashedAndIdle) {
  Db d;
  auto a = d.add("/p", "a", "a"), b = d.add("/p", "b", "b"), c = d.add("/p", "c", "c"), e = d.add("/p", "e", "e");
  ProjectTaskRuntime rt;
  rt.set_running(a.id, {"2026-01-01T10:00:00", 7});
  rt.set_running(b.id, {"t0", 8});
  rt.on_terminal_exit(b.id, 8, "t0", 0);
  rt.set_running(c.id, {"t1", 9});
  rt.on_terminal_exit(c.id, 9, "t1", 1);
  // A stopped run's end is not recorded; an old run's watcher leaves a newer run alone.
  rt.set_running(e.id, {"t2", 10});
  rt.mark_stopping(10);
  rt.on_terminal_exit(e.id, 10, "t2", 0);
  rt.on_terminal_exit(a.id, 3, "old", 0);
  auto s = project_tasks_runtime_status(d.db, rt).value();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].status, "running");
  EXPECT_EQ(s[0].pty_pid, 7u);
  EXPECT_EQ(s[1].status, "exited");
  EXPECT_EQ(s[1].exit_code, 0);
  EXPECT_EQ(s[2].status, "crashed");
  EXPECT_EQ(s[2].exit_code, 1);
  EXPECT_TRUE(s[2].exited_at);
  EXPECT_EQ(s[3].status, "idle");
  EXPECT_FALSE(s[3].started_at);
}

TEST(TaskStore, ArtifactDirFollowsTheTaskKind) {
  Db d;
  const auto root = d.tmp.path() / "proj";
  for (const char* dir : {"src-tauri/target/debug", "target/release", "web/target", "web/dist"})
    std::filesystem::create_directories(root / dir);
  const std::string p = root.string();
  struct Case {
    std::string command, source, want;
    bool found;
  } cases[] = {
      {"pnpm tauri dev", "Cargo.toml:[package]", "src-tauri/target/debug", true},
      {"cargo run", "Cargo.toml:[package]", "target/release", true},
      {"mvn spring-boot:run", "web: @SpringBootApplication com.a.App", "web/target", true},
      {"npm run build", "web/package.json:scripts.build", "web/dist", true},
      {"make all", "Makefile:all", "", false},
  };
  for (const auto& c : cases) {
    auto t = d.add(p, c.command, c.command, c.source);
    auto r = resolve_task_artifact_dir(d.db, t.id).value();
    EXPECT_EQ(r.found, c.found) << c.command;
    EXPECT_EQ(r.path, c.want.empty() ? p : (root / c.want).string()) << c.command;
  }
}

}  // namespace
}  // namespace brinvel::tasks

namespace brinvel::tasks {
namespace {

// The script the runner hands to /bin/sh: the command echoed exactly, then run
// unchanged, then an interactive shell. Run here through a real /bin/sh.
TEST(TaskRunner, ScriptEchoesTheCommandExactlyAndRunsItUnchanged) {
  TempDir tmp;
  const std::string command = "echo 'a' \"b\" $((1+2)) > out.txt";
  const std::string script = task_script(command);
  // /bin/true as $0: the final exec ends the run at once.
  const std::string run = "cd " + tmp.path().string() + " && /bin/sh -c " + text::shell_single_quote(script) +
                          " /bin/true > echo.txt";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream echo(tmp.path() / "echo.txt"), out(tmp.path() / "out.txt");
  std::string echoed((std::istreambuf_iterator<char>(echo)), {}), ran((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(echoed, "\033[36m$ " + command + "\033[0m\n");
  EXPECT_EQ(ran, "a b 3\n");
}


// A command that ends in a shell that stays open (a program, not the shell's
// own exit): the script writes the command's status, and the runtime reports
// the run as ended with that code while its terminal stays listed.
TEST(TaskRunner, CommandEndInAnOpenTerminalIsReportedWithItsCode) {
  TempDir tmp;
  Db d;
  struct Case {
    std::string command;
    std::int32_t code;
    std::string status;
  } cases[] = {{"sh -c 'exit 3' # a comment does not swallow the report", 3, "crashed"},
               {"true", 0, "exited"}};
  for (const auto& c : cases) {
    const auto exit_file = (tmp.path() / "run.exit").string();
    std::filesystem::remove(exit_file);
    auto task = d.add("/p", c.command, c.command);
    ProjectTaskRuntime rt;
    RunningTask run{"t0", 42, exit_file};
    rt.set_running(task.id, run);
    EXPECT_FALSE(command_end(run));
    EXPECT_EQ(project_tasks_runtime_status(d.db, rt).value()[0].status, "running");

    const std::string script = task_script(c.command, exit_file);
    const std::string sh = "cd " + tmp.path().string() + " && /bin/sh -c " + text::shell_single_quote(script) +
                           " /bin/true > /dev/null";
    ASSERT_EQ(std::system(sh.c_str()), 0) << c.command;
    auto ended = command_end(run);
    ASSERT_TRUE(ended) << c.command;
    EXPECT_EQ(ended->exit_code, c.code);
    auto s = project_tasks_runtime_status(d.db, rt).value();
    auto mine = std::find_if(s.begin(), s.end(), [&](const auto& x) { return x.task_id == task.id; });
    ASSERT_NE(mine, s.end());
    EXPECT_EQ(mine->status, c.status) << c.command;
    EXPECT_EQ(mine->exit_code, c.code);
    EXPECT_EQ(mine->pty_pid, 42u) << "the terminal stays open to read the output";
    EXPECT_TRUE(mine->exited_at);

    // The shell's own end later keeps the command's code, and the file goes.
    rt.on_terminal_exit(task.id, 42, "t0", 0);
    s = project_tasks_runtime_status(d.db, rt).value();
    mine = std::find_if(s.begin(), s.end(), [&](const auto& x) { return x.task_id == task.id; });
    EXPECT_EQ(mine->exit_code, c.code);
    EXPECT_FALSE(mine->pty_pid);
    EXPECT_FALSE(std::filesystem::exists(exit_file));
    ASSERT_TRUE(delete_project_task_row(d.db, task.id).ok());
  }
  // A half-written status (no line end yet) is no end.
  const auto partial = (tmp.path() / "partial.exit").string();
  std::ofstream(partial) << "3";
  EXPECT_FALSE(command_end(RunningTask{"t", 1, partial}));
}
}  // namespace
}  // namespace brinvel::tasks
