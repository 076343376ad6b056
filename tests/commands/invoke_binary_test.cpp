// brinvel-invoke as a subprocess: the program's own start (headless shell,
// core setup, router) with the real command table, as scripts and other
// developers use it.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;

const std::string kInvoke = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

struct Outcome {
  int code = -1;
  std::string out, err;
};

class InvokeBinaryTest : public ::testing::Test {
 protected:
  Outcome invoke(std::vector<std::string> args) {
    process::Command cmd(kInvoke, std::move(args));
    cmd.env["HOME"] = (dir / "home").string();
    cmd.env["XDG_DATA_HOME"] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "data/logs").string();
    auto r = process::run_child_with_timeout(cmd, 30);
    Outcome o;
    if (!r.ok()) {
      o.err = r.error().text();
      return o;
    }
    o.code = r->status.exited ? r->status.code : -r->status.signal;
    o.out = r->out;
    o.err = r->err;
    return o;
  }
  TempDir dir;
};

// The diagnostics report counts what the program holds: its figures come from
// the subsystems installed at start-up, not neutral defaults.
TEST_F(InvokeBinaryTest, DiagnosticsCountTheSessionsOfTheDatabase) {
  for (const char* title : {"a", "b"}) {
    auto made = invoke({"create_session", std::string(R"({"input":{"title":")") + title + R"(","project_path":"/p"}})"});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  auto report = invoke({"collect_diagnostics"});
  ASSERT_EQ(report.code, 0) << report.err;
  auto j = Json::parse(report.out);
  EXPECT_EQ(j["db_session_count"], 2) << report.out;
  EXPECT_EQ(j["active_pty_count"], 0) << report.out;
}

TEST_F(InvokeBinaryTest, CommandsRunThroughTheRealRoad) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {{"window_dispatch_healthy"}, 0, "true\n", ""},
      {{"frontend_heartbeat"}, 0, "null\n", ""},
      {{"check_webview_runtime", "{}"}, 0,
       R"({"baseline_version":null,"current_version":null,"changed":false,"supported":false})"
       "\n",
       ""},
      {{"close_processes_forcefully", R"({"pids":[]})"}, 1, "", "没有指定要结束的进程\n"},
      {{"close_processes_forcefully", R"({"pids":"x"})"}, 1, "",
       "invalid args `pids` for command `close_processes_forcefully`: invalid type: string \"x\", expected a "
       "sequence\n"},
      {{"Window_dispatch_healthy"}, 1, "", "Command Window_dispatch_healthy not found\n"},
      {{"--window=extbrowser-1", "--url=https://example.com/", "window_dispatch_healthy"}, 1, "",
       "preview window blocked command: window_dispatch_healthy\n"},
      {{"--url=https://example.com/", "window_dispatch_healthy"}, 1, "",
       "Command window_dispatch_healthy not allowed by ACL\n"},
      {{"plugin:global-shortcut|register", R"({"shortcut":"Ctrl+K"})"}, 1, "",
       "Command plugin:global-shortcut|register not allowed by ACL\n"},
      {{"--window=workspace-1", "window_native_close"}, 0, "null\n", ""},
      {{"--events", "window_native_close"}, 0, "null\n",
       R"(event: {"target":"","event":"show-close-dialog","payload":null})"
       "\n"},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    auto o = invoke(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(InvokeBinaryTest, BadUsageIsRefused) {
  auto none = invoke({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.rfind("usage: brinvel-invoke", 0), 0u) << none.err;
  auto bad_json = invoke({"window_dispatch_healthy", "{not json"});
  EXPECT_EQ(bad_json.code, 2);
  EXPECT_EQ(bad_json.err.rfind("brinvel-invoke: the arguments are not valid JSON: ", 0), 0u) << bad_json.err;
}

TEST_F(InvokeBinaryTest, TheGpuSwitchPersistsAcrossRuns) {
  EXPECT_EQ(invoke({"get_gpu_acceleration_disabled"}).out, "false\n");
  auto set = invoke({"set_gpu_acceleration_disabled", R"({"disabled":true})"});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(brinvel::testing::read_text(dir / "data/disable_gpu.flag"), "--disable-gpu\n");
  EXPECT_EQ(invoke({"get_gpu_acceleration_disabled"}).out, "true\n");
  EXPECT_EQ(invoke({"set_gpu_acceleration_disabled", R"({"disabled":false})"}).code, 0);
  EXPECT_EQ(invoke({"get_gpu_acceleration_disabled"}).out, "false\n");
}

}  // namespace
}  // namespace brinvel
