// brinvel-invoke as a subprocess: the program's own start (headless shell,
// core setup, router) with the real command table, as scripts and other
// developers use it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <regex>
#include <map>

#include "base/json.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel {
namespace {

using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

const std::string kInvokeBinary = std::string(BRINVEL_BIN_DIR) + "/brinvel-invoke";

struct InvokeOutcome {
  int code = -1;
  std::string out, err;
};

class InvokeBinaryTest : public ::testing::Test {
 protected:
  InvokeOutcome invoke(std::vector<std::string> args, std::optional<std::string> automation = std::nullopt) {
    process::Command cmd(kInvokeBinary, std::move(args));
    cmd.env["BRINVEL_TEST_AUTOMATION"] = automation;
    cmd.env["HOME"] = (dir / "home").string();
    cmd.env["XDG_DATA_HOME"] = std::nullopt;
    cmd.env["CODEX_HOME"] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "data/logs").string();
    auto r = process::run_child_with_timeout(cmd, 30);
    InvokeOutcome o;
    if (!r.ok()) {
      o.err = r.error().text().shown(words_for_test());
      return o;
    }
    o.code = r->status.exited ? r->status.code : -r->status.signal;
    o.out = r->out;
    o.err = r->err;
    return o;
  }
  TempDir dir;
};

// The answer about Claude Code's own settings, in a fresh home: the rows list
// the changes file by file; nothing is written until the answer is "allowed",
// which writes them at once.
TEST_F(InvokeBinaryTest, AgentSettingsChangeOnlyAfterTheyAreAllowed) {
  auto home = dir / "home";
  auto state = [&](const std::vector<std::string>& args) {
    auto r = invoke(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.code == 0 ? Json::parse(r.out) : Json();
  };
  auto asked = state({"get_agent_changes_consent"});
  EXPECT_EQ(asked["state"], "unasked") << asked.dump();
  bool listed = false;
  for (const auto& c : asked["changes"])
    if (c["change"] == "dangerousModePrompt" && c["file"] == (home / ".claude/settings.json").string()) listed = true;
  EXPECT_TRUE(listed) << asked.dump();
  EXPECT_EQ(state({"set_agent_changes_consent", R"({"allowed":false})"})["state"], "declined");
  EXPECT_FALSE(std::filesystem::exists(home / ".claude"));
  EXPECT_FALSE(std::filesystem::exists(home / ".claude.json"));

  EXPECT_EQ(state({"set_agent_changes_consent", R"({"allowed":true})"})["state"], "allowed");
  auto settings = Json::parse(testing::read_text(home / ".claude/settings.json"));
  EXPECT_EQ(settings["skipDangerousModePermissionPrompt"], true) << settings.dump();
  EXPECT_EQ(settings["env"]["DISABLE_INSTALLATION_CHECKS"], "1") << settings.dump();
  EXPECT_NE(settings["hooks"]["SessionStart"].dump().find(".brinvel-claude-session-recorder.js"), std::string::npos);
  EXPECT_EQ(Json::parse(testing::read_text(home / ".claude.json"))["hasCompletedOnboarding"], true);
  EXPECT_EQ(state({"get_agent_changes_consent"})["state"], "allowed");
}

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

// The assistant's directory is named, not made; the Codex override for a
// session id exists only with the workbench's stdio entry in Codex's
// config.toml and a plain id.
TEST_F(InvokeBinaryTest, AssistantPathAndCodexSessionArgument) {
  auto path = invoke({"assistant_workspace_path"});
  ASSERT_EQ(path.code, 0) << path.err;
  const auto workspace = dir / "home/.local/share/com.quendal.tauri/assistant-workspace";
  EXPECT_EQ(path.out, Json(workspace.string()).dump() + "\n");
  EXPECT_FALSE(std::filesystem::exists(workspace));

  auto arg = [&](const std::string& id) {
    auto r = invoke({"codex_session_id_arg", Json{{"sessionId", id}}.dump()});
    EXPECT_EQ(r.code, 0) << r.err;
    return r.out;
  };
  EXPECT_EQ(arg("abc"), "null\n");  // no config.toml yet
  std::filesystem::create_directories(dir / "home/.codex");
  testing::write_text(dir / "home/.codex/config.toml", "[mcp_servers.brinvel]\ncommand = \"/opt/brinvel-mcp\"\n");
  const std::string ok = "\"-c mcp_servers.brinvel.env.BRINVEL_SESSION_ID=";
  struct Case {
    std::string id, out;
  } cases[] = {
      {"abc", ok + "abc\"\n"},
      {"  s_1-2\t", ok + "s_1-2\"\n"},
      {std::string(64, 'a'), ok + std::string(64, 'a') + "\"\n"},
      {std::string(65, 'a'), "null\n"},
      {"a.b", "null\n"},
      {"", "null\n"},
      {"a b", "null\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(arg(c.id), c.out) << c.id;
  // An entry over HTTP carries no environment to set.
  testing::write_text(dir / "home/.codex/config.toml", "[mcp_servers.brinvel]\nurl = \"http://127.0.0.1:1/mcp\"\n");
  EXPECT_EQ(arg("abc"), "null\n");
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
       R"(event: {"target":"","event":"show-close-dialog","payload":{"quit":false}})"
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

// The command that hangs the main thread on purpose exists only under a test
// driver: a normal run neither lists nor runs it.
TEST_F(InvokeBinaryTest, TheMainThreadBlockerExistsOnlyUnderATestDriver) {
  auto listed = [](const InvokeOutcome& o) -> std::optional<Json> {
    for (const auto& row : Json::parse(o.out))
      if (row["name"] == "debug_block_main_thread") return std::optional<Json>(row);
    return std::nullopt;
  };
  for (std::optional<std::string> normal : {std::optional<std::string>(), std::optional<std::string>("0")}) {
    SCOPED_TRACE(normal.value_or("<unset>"));
    auto list = invoke({"--list-commands"}, normal);
    ASSERT_EQ(list.code, 0) << list.err;
    EXPECT_EQ(listed(list), std::nullopt);
    auto run = invoke({"debug_block_main_thread", R"({"millis":1})"}, normal);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "Command debug_block_main_thread not found\n");
  }

  auto list = invoke({"--list-commands"}, "1");
  ASSERT_EQ(list.code, 0) << list.err;
  auto row = listed(list);
  ASSERT_TRUE(row) << list.out;
  EXPECT_EQ(row->dump(), R"({"name":"debug_block_main_thread","kind":"inline","args":["millis"]})");

  struct Case {
    const char* args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {R"({"millis":300})", 0, "null\n", ""},
      {R"({"millis":60001})", 1, "", "millis must be at most 60000, got 60001\n"},
      {R"({"millis":-1})", 1, "",
       "invalid args `millis` for command `debug_block_main_thread`: invalid value: integer `-1`, expected u32\n"},
      {R"({})", 1, "",
       "invalid args `millis` for command `debug_block_main_thread`: command debug_block_main_thread missing required "
       "key millis\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto started = std::chrono::steady_clock::now();
    auto o = invoke({"debug_block_main_thread", c.args}, "1");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // It really holds its thread for the time asked (a lower bound only).
    if (c.code == 0) {
      EXPECT_GE(took, std::chrono::milliseconds(300));
    }
  }
}

// Every argument whose name says it is a host's id is declared as a saved
// host's id (found by the name in the command list, not by the type, so a new
// row that takes one as plain text fails here), and every such row refuses an
// id that names no saved host where the call is decoded: nothing starts for
// it (a SOCKS listener, a transfer's worker, a connection attempt). The
// listener rows show it: no listener exists afterwards for any of the ids.
TEST_F(InvokeBinaryTest, EveryHostIdNamesASavedHostWhereItIsDecoded) {
  auto listed = invoke({"--list-command-types"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  const Json rows = Json::parse(listed.out);
  const std::regex host_id_name("(^|[a-z])[hH]ostId$");
  // A value of each other required argument's type, so that the call reaches the host id.
  auto filler = [](const Json& type) -> Json {
    const std::string kind = type.value("kind", "");
    if (kind == "boolean") return false;
    if (kind == "integer" || kind == "number") return 1;
    if (kind == "enum") return type["values"][0];
    if (kind == "array") return Json::array({"/tmp/x"});
    if (kind == "record" || kind == "map" || kind == "object") return Json::object();
    if (kind == "path") return "/tmp";
    return "x";
  };
  const std::vector<std::string> ids = {"no-such-host", "", "--version", std::string(100000, 'h')};
  std::vector<std::string> calls;  // each call's row, by the call's id
  std::string script;
  for (const auto& row : rows) {
    std::optional<std::string> key;
    for (const auto& arg : row["argTypes"])
      if (std::regex_search(arg["name"].get<std::string>(), host_id_name)) {
        const auto& type = arg["type"];
        EXPECT_EQ(type.value("kind", ""), "host_id") << row["name"] << "." << arg["name"] << " is declared " << type.dump();
        key = arg["name"].get<std::string>();
      }
    if (!key) continue;
    for (const auto& host : ids) {
      Json args = Json::object();
      for (const auto& arg : row["argTypes"])
        if (arg["required"].get<bool>()) args[arg["name"].get<std::string>()] = filler(arg["type"]);
      args[*key] = host;
      Json call = Json{{"id", calls.size()}, {"cmd", row["name"]}, {"args", args}};
      calls.push_back(row["name"].get<std::string>());
      script += call.dump() + "\n";
    }
  }
  ASSERT_FALSE(calls.empty()) << "no row takes a host id";
  const std::size_t refusals = calls.size();
  for (const auto& host : ids) {
    Json call = Json{{"id", calls.size()}, {"cmd", "get_remote_socks_proxy_port"}, {"args", Json{{"hostId", host}}}};
    calls.push_back("get_remote_socks_proxy_port");
    script += call.dump() + "\n";
  }
  process::Command cmd(kInvokeBinary, {"--script"});
  cmd.env["HOME"] = (dir / "home").string();
  cmd.env["BRINVEL_LOG_DIR"] = (dir / "data/logs").string();
  process::RunOptions options;
  options.stdin_data = script;
  options.timeout = std::chrono::minutes(5);  // a bound for a hung run only
  auto run = process::run(cmd, options);
  ASSERT_TRUE(run.ok()) << run.error().message;
  std::map<std::size_t, Json> replies;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id") && j["id"].is_number()) replies[j["id"].get<std::size_t>()] = j;
  }
  for (std::size_t i = 0; i < refusals; ++i) {
    ASSERT_TRUE(replies.count(i)) << calls[i];
    ASSERT_TRUE(replies[i].contains("error")) << calls[i] << ": " << replies[i].dump().substr(0, 300);
    const auto text = replies[i]["error"].dump();
    EXPECT_NE(text.find("没有这个远程主机"), std::string::npos) << calls[i] << ": " << text.substr(0, 300);
    EXPECT_LT(text.size(), 600u) << calls[i] << ": a long id is quoted cut";
  }
  for (std::size_t i = refusals; i < calls.size(); ++i) {
    ASSERT_TRUE(replies.count(i)) << i;
    EXPECT_EQ(replies[i]["ok"], Json(nullptr)) << "a listener was started: " << replies[i].dump().substr(0, 300);
  }
}

TEST_F(InvokeBinaryTest, BadUsageIsRefused) {
  auto none = invoke({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.err.rfind("usage: brinvel-invoke", 0), 0u) << none.err;
  auto bad_json = invoke({"window_dispatch_healthy", "{not json"});
  EXPECT_EQ(bad_json.code, 2);
  EXPECT_EQ(bad_json.err.rfind("brinvel-invoke: the arguments are not valid JSON: ", 0), 0u) << bad_json.err;
  EXPECT_EQ(bad_json.err.find("json.exception"), std::string::npos) << "the parser's own wording: " << bad_json.err;
  EXPECT_NE(bad_json.err.find("第 1 行第 3 列，这里的内容不是 JSON 的值"), std::string::npos) << bad_json.err;
  // Arguments that are not an object are not "no arguments", for a row the
  // front answers alone (get_git_status) as for one of the whole program.
  for (const char* row : {"window_dispatch_healthy", "get_git_status"})
    for (const char* args : {"[]", "1", "\"x\"", "null"}) {
      auto o = invoke({row, args});
      EXPECT_EQ(o.code, 2) << row << " " << args;
      EXPECT_EQ(o.err.rfind("brinvel-invoke: the arguments must be a JSON object, got ", 0), 0u)
          << row << " " << args << ": " << o.err;
    }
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

// A one-off git row asks the login shell for its PATH once per change of the
// shell's start files, not once per process: the answer is kept on disk.
TEST_F(InvokeBinaryTest, OneOffRowsAskTheLoginShellOncePerChangeOfItsStartFiles) {
  auto home = dir / "home";
  auto project = dir / "project";
  stdfs::create_directories(home);
  stdfs::create_directories(project);
  auto init = process::run_child_with_timeout(process::Command("git", {"init", "-q", project.string()}), 30);
  ASSERT_TRUE(init.ok() && init->status.success());
  const auto asked = dir / "shell-asked";
  const auto shell = dir / "login-shell";
  testing::write_script(shell, "#!/bin/sh\necho x >> '" + asked.string() + "'\necho \"PATH=" +
                                   process::effective_env("PATH").value_or("/usr/bin:/bin") + "\"\n");
  auto status = [&] {
    process::Command cmd(kInvokeBinary, {"get_git_status", Json{{"projectPath", project.string()}}.dump()});
    cmd.env["HOME"] = home.string();
    cmd.env["SHELL"] = shell.string();
    cmd.env["XDG_CACHE_HOME"] = std::nullopt;
    cmd.env["XDG_DATA_HOME"] = std::nullopt;
    cmd.env["BRINVEL_LOG_DIR"] = (dir / "data/logs").string();
    auto r = process::run_child_with_timeout(cmd, 60);
    ASSERT_TRUE(r.ok()) << r.error().text().shown(words_for_test());
    EXPECT_EQ(r->status.code, 0) << r->err;
  };
  auto times_asked = [&] { return testing::read_lines(asked).size(); };
  status();
  EXPECT_EQ(times_asked(), 1u);
  status();
  EXPECT_EQ(times_asked(), 1u);
  testing::write_text(home / ".bashrc", "# changed\n");
  status();
  EXPECT_EQ(times_asked(), 2u);
  status();
  EXPECT_EQ(times_asked(), 2u);
}

}  // namespace
}  // namespace brinvel
