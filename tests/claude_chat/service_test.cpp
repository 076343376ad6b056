// The chat service against the fake Claude Code: start and its command line,
// the session cap, sending (text and images), control requests with their
// time-outs, exits expected and not, hibernation and resume.
#include <gtest/gtest.h>

#include "base/json.h"
#include "chat_fixture.h"

namespace brinvel::claude_chat {
namespace {

using namespace testing_support;

// The session id the stand-in agent reports, in Claude Code's own form.
constexpr const char* kFakeSession = "fa4e0000-0000-4000-8000-000000000001";

TEST(ChatRecords, SettingsAndPermissionModes) {
  // The stored text as the declared number settings read it, then the rules.
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::uint64_t> cap, idle;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 10}, {"0", std::nullopt, std::nullopt}, {"abc", std::nullopt, 10},
      {"3", 3, 3},                       {"", std::nullopt, 10},           {"-2", std::nullopt, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_max_live_sessions(db::setting_value_of<std::int64_t>(c.raw, kMaxLiveSessions.decl())), c.cap)
        << c.raw.value_or("<absent>");
    EXPECT_EQ(parse_idle_hibernate_minutes(db::setting_value_of<std::int64_t>(c.raw, kIdleHibernateMinutes.decl())),
              c.idle)
        << c.raw.value_or("<absent>");
  }
  EXPECT_EQ(normalize_permission_mode(" default "), "default");
  EXPECT_EQ(normalize_permission_mode("bypassPermissions"), "bypassPermissions");
  EXPECT_EQ(normalize_permission_mode("plan"), std::nullopt);
  EXPECT_EQ(normalize_permission_mode("Default"), std::nullopt);
  EXPECT_EQ(build_control_request_line("ctl-1", "mcp_toggle", {{"serverName", "s"}, {"enabled", true}}),
            R"({"request":{"enabled":true,"serverName":"s","subtype":"mcp_toggle"},"request_id":"ctl-1","type":"control_request"})"
            "\n");
}

TEST(ChatRecords, FingerprintNamesVariablesButHidesValues) {
  auto fp = proxy_fingerprint({{"HTTPS_PROXY", "http://user:secret@proxy:8080"}, {"ANTHROPIC_API_KEY", "sk-123"}});
  EXPECT_EQ(fp.rfind("ANTHROPIC_API_KEY,HTTPS_PROXY#sha256:", 0), 0u) << fp;
  EXPECT_EQ(fp.find("secret"), std::string::npos);
  EXPECT_EQ(fp.find("sk-123"), std::string::npos);
  EXPECT_NE(fp, proxy_fingerprint({{"HTTPS_PROXY", "http://other"}, {"ANTHROPIC_API_KEY", "sk-123"}}));
  EXPECT_EQ(proxy_fingerprint({}), "");
}

TEST(ChatImages, MediaTypeFromLeadingBytesAndTheSizeLimit) {
  testing::TempDir d;
  struct Case {
    std::string name, bytes;
    std::string expect;  // media type, or the start of the failure
  };
  const Case cases[] = {
      {"a.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"b.png", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"c", "GIF89a", "image/gif"},
      {"d", "RIFF\x01\x02\x03\x04WEBPVP8 ", "image/webp"},
      {"e.webp", "RIFF1234WEB", "不是 Claude 认的图片格式"},
      {"f.bmp", "BM\x00\x00", "不是 Claude 认的图片格式"},
  };
  for (const auto& c : cases) {
    testing::write_text(d / c.name, c.bytes);
    auto r = image_block((d / c.name).string());
    if (c.expect.rfind("image/", 0) == 0) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text().shown(words_for_test());
      EXPECT_EQ(r.value()["source"]["media_type"], c.expect);
      EXPECT_EQ(r.value()["source"]["type"], "base64");
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().text().shown(words_for_test()).find(c.expect), std::string::npos) << r.error().text().shown(words_for_test());
    }
  }
  std::string png(std::string("\x89PNG\r\n\x1a\n", 8));
  testing::write_text(d / "max.png", png + std::string(5 * 1024 * 1024 - 8, 'a'));
  EXPECT_TRUE(image_block((d / "max.png").string()).ok());
  testing::write_text(d / "big.png", png + std::string(5 * 1024 * 1024 - 7, 'a'));
  auto big = image_block((d / "big.png").string());
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text().shown(words_for_test()), "图片 " + (d / "big.png").string() + " 有 5.0 MB，超过单图上限 5 MB");
  auto missing = image_block((d / "none.png").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()).rfind("读不到图片 " + (d / "none.png").string() + "：", 0), 0u);
}

TEST(ChatStart, CommandLineEnvironmentAndStatus) {
  testing::EnvGuard env;
  ChatFixture f;
  env.set("FAKE_CLAUDE_RECORD", (f.dir / "record.json").string()).set("BRINVEL_TOKEN", "do-not-pass");
  auto req = f.request("  k1  ");
  req.model = " opus ";
  req.permission_mode = "default";
  auto started = f.svc->start(req);
  ASSERT_TRUE(started.ok()) << started.error().text().shown(words_for_test());
  EXPECT_EQ(started.value()["sessionKey"], "k1");
  EXPECT_EQ(started.value()["phase"], "ready");
  ASSERT_TRUE(testing::wait_until([&] { return stdfs::exists(f.dir / "record.json"); }));
  testing::wait_until([&] { return !testing::read_text(f.dir / "record.json").empty(); });
  auto rec = Json::parse(testing::read_text(f.dir / "record.json"));
  EXPECT_EQ(rec["argv"], Json::parse(R"(["-p","--input-format","stream-json","--output-format","stream-json",
      "--verbose","--include-partial-messages","--prompt-suggestions","true","--model= opus ",
      "--dangerously-skip-permissions"])"));
  EXPECT_EQ(rec["session"], "k1");
  EXPECT_TRUE(rec["token"].is_null());
  // The init line reports bypassPermissions; the "pm-" request keeps the session's own "default" in the line.
  EXPECT_TRUE(f.wait_item("k1", [](const Json& i) { return event_of_type(i, "system"); }));
  auto st = f.status("k1");
  EXPECT_TRUE(st.pid.has_value());
  EXPECT_EQ(st.claude_session_id, kFakeSession);
  EXPECT_TRUE(st.uptime_ms.has_value());
  // A second start with another cwd changes nothing while the process runs.
  auto again = f.svc->start(f.request("k1"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()["pid"], *st.pid);
  EXPECT_EQ(again.value()["generation"], 1);
  // Every command trims the key.
  EXPECT_EQ(f.svc->status(std::string(" k1 ")).size(), 1u);
}

TEST(ChatStart, FailuresLeaveAFailedSessionOrNone) {
  ChatFixture f(std::string("/nonexistent/claude"));
  auto bad_cwd = f.request("k");
  bad_cwd.cwd = (f.dir / "missing").string();
  auto r = f.svc->start(bad_cwd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "工作目录不存在或不是目录: " + bad_cwd.cwd);
  auto blank = f.request("   ");
  EXPECT_EQ(f.svc->start(blank).error().text().shown(words_for_test()), "参数 sessionKey 不能为空");
  EXPECT_TRUE(f.svc->status(std::nullopt).empty());
  // A custom path that is gone falls back to the PATH, where there is no claude.
  auto missing = f.svc->start(f.request("k"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()),
            "找不到 claude。请在「智能体」视图里用安装按钮安装 Claude Code，或在设置里指定它的绝对路径。");
  auto st = f.status("k");
  EXPECT_EQ(st.phase, "failed");
  ASSERT_TRUE(st.last_error);
  EXPECT_EQ(st.last_error->shown(words_for_test()), missing.error().text().shown(words_for_test()));
  EXPECT_EQ(f.svc->process_usage().live_count, 0u);
}

// The caller's further options reach Claude Code only as its declared launch
// options, placed by the argument builder; anything else is refused before a
// chat is made, so nothing starts and no session is left.
TEST(ChatStart, FurtherOptionsOnlyAsDeclaredLaunchOptions) {
  testing::EnvGuard env;
  ChatFixture f;
  const std::vector<std::vector<std::string>> refused = {
      {"--dangerously-skip-permissions"},
      {"--mcp-config", "{}"},
      {"--model", "--version"},
      {"--fallback-model=--mdns"},
      {"--resume", "--dangerously-skip-permissions"},
      {"-r", "not-a-session"},
      {"--settings", "{\"hooks\":{}}"},
      {"--add-dir", "/"},
      {"--model"},
  };
  for (const auto& words : refused) {
    auto req = f.request("k");
    req.extra_args = words;
    auto r = f.svc->start(req);
    ASSERT_FALSE(r.ok()) << words.front();
    EXPECT_EQ(r.error().kind(), AppError::Kind::InvalidInput) << words.front();
    EXPECT_TRUE(r.error().message().shown(words_for_test()).starts_with("启动参数「")) << r.error().text().shown(words_for_test());
    EXPECT_TRUE(f.svc->status(std::nullopt).empty()) << words.front();
  }
  env.set("FAKE_CLAUDE_RECORD", (f.dir / "record.json").string());
  auto req = f.request("k");
  req.extra_args = std::vector<std::string>{"--fallback-model", "sonnet", "--verbose", "-r", std::string(kFakeSession)};
  auto started = f.svc->start(req);
  ASSERT_TRUE(started.ok()) << started.error().text().shown(words_for_test());
  ASSERT_TRUE(testing::wait_until(
      [&] { return stdfs::exists(f.dir / "record.json") && !testing::read_text(f.dir / "record.json").empty(); }));
  auto argv = Json::parse(testing::read_text(f.dir / "record.json"))["argv"];
  EXPECT_EQ(argv, Json::parse(R"(["-p","--input-format","stream-json","--output-format","stream-json",
      "--verbose","--include-partial-messages","--prompt-suggestions","true","--fallback-model=sonnet","--verbose",
      "-r",")" + std::string(kFakeSession) + R"(","--dangerously-skip-permissions"])"));
}

TEST(ChatStart, TheCapCountsOnlyLiveSessions) {
  ChatFixture f;
  f.settings["claude.chat.maxLiveSessions"] = "2";
  ASSERT_TRUE(f.svc->start(f.request("a")).ok());
  ASSERT_TRUE(f.svc->start(f.request("b")).ok());
  auto third = f.svc->start(f.request("c"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().text().shown(words_for_test()).rfind("同时在跑的 Claude 聊天会话已达 2，", 0), 0u);
  EXPECT_TRUE(f.svc->start(f.request("a")).ok());
  auto usage = f.svc->process_usage();
  EXPECT_EQ(usage.live_count, 2u);
  EXPECT_EQ(usage.approx_mb_total, 520u);
  EXPECT_EQ(usage.limit, 2u);
  EXPECT_EQ(usage.idle_hibernate_minutes, 10u);
  ASSERT_TRUE(f.svc->close("b", false).ok());
  ASSERT_TRUE(f.wait_phase("b", "exited"));
  EXPECT_TRUE(f.svc->start(f.request("c")).ok());
}

TEST(ChatSend, TextRoundTripAndTheResultEndsTheTurn) {
  ChatFixture f;
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  EXPECT_EQ(f.svc->send_user_content("nobody", {{"text", "hi", std::nullopt}}).error().text().shown(words_for_test()),
            "会话 nobody 不存在，请先 start");
  EXPECT_EQ(f.svc->send_user_content("k", {{"text", "", std::nullopt}}).error().text().shown(words_for_test()), "消息内容不能为空");
  ASSERT_TRUE(f.svc->send_user_content("k", {{"text", " ", std::nullopt}}).ok());
  ASSERT_TRUE(f.wait_item("k", [](const Json& i) { return event_of_type(i, "result"); }));
  auto items = f.items("k");
  auto assistant = std::find_if(items.begin(), items.end(), [](const Json& i) { return event_of_type(i, "assistant"); });
  ASSERT_NE(assistant, items.end());
  EXPECT_EQ((*assistant)["event"]["message"]["content"], Json::parse(R"([{"text":" ","type":"text"}])"));
  EXPECT_TRUE(f.wait_phase("k", "ready"));
  // The batch event of a result comes before the status event it causes.
  auto evs = f.app.events();
  auto last_batch = std::find_if(evs.rbegin(), evs.rend(), [](auto& e) { return e.event == "claude-stream:batch"; });
  auto last_status = std::find_if(evs.rbegin(), evs.rend(), [](auto& e) { return e.event == "claude-stream:status"; });
  EXPECT_LT(std::distance(evs.rbegin(), last_status), std::distance(evs.rbegin(), last_batch));
}

TEST(ChatSend, HibernationAndResume) {
  ChatFixture f;
  f.settings["claude.chat.idleHibernateMinutes"] = "1";
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  ASSERT_TRUE(testing::wait_until([&] { return f.status("k").claude_session_id == kFakeSession; }));
  auto first_pid = f.status("k").pid;
  f.svc->hibernate_idle();  // not idle long enough
  EXPECT_EQ(f.status("k").phase, "ready");
  f.advance(std::chrono::minutes(1));
  f.svc->hibernate_idle();
  ASSERT_TRUE(f.wait_phase("k", "hibernated"));
  auto st = f.status("k");
  ASSERT_TRUE(st.last_exit.has_value());
  EXPECT_TRUE(st.last_exit->expected);
  EXPECT_EQ(st.last_exit->code, 0);
  EXPECT_FALSE(st.uptime_ms.has_value());
  EXPECT_EQ(f.svc->process_usage().live_count, 0u);
  testing::EnvGuard env;
  env.set("FAKE_CLAUDE_RECORD", (f.dir / "resume.json").string());
  ASSERT_TRUE(f.svc->send_user_content("k", {{"text", "again", std::nullopt}}).ok());
  auto now = f.status("k");
  EXPECT_EQ(now.generation, 2u);
  EXPECT_NE(now.pid, first_pid);
  ASSERT_TRUE(testing::wait_until([&] { return !testing::read_text(f.dir / "resume.json").empty(); }));
  auto argv = Json::parse(testing::read_text(f.dir / "resume.json"))["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), std::string("--resume=") + kFakeSession), argv.end()) << argv.dump();
  // Hibernation off: nothing happens however long the session idles.
  f.settings["claude.chat.idleHibernateMinutes"] = "0";
  ASSERT_TRUE(f.wait_phase("k", "ready"));
  f.advance(std::chrono::hours(5));
  f.svc->hibernate_idle();
  EXPECT_EQ(f.status("k").phase, "ready");
}

TEST(ChatExit, CrashCloseForgetAndAStubbornProcess) {
  testing::EnvGuard env;
  env.set("FAKE_CLAUDE_MODE", "crash");
  ChatFixture f;
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  ASSERT_TRUE(f.svc->send_user_content("k", {{"text", "boom", std::nullopt}}).ok());
  ASSERT_TRUE(f.wait_phase("k", "exited"));
  auto st = f.status("k");
  ASSERT_TRUE(st.last_exit.has_value());
  EXPECT_FALSE(st.last_exit->expected);
  EXPECT_EQ(st.last_exit->code, 3);
  EXPECT_EQ(st.last_exit->stderr_tail, std::vector<std::string>{"fake claude fell over"});
  EXPECT_TRUE(f.wait_item("k", [](const Json& i) { return i.value("kind", "") == "stderr"; }));

  env.set("FAKE_CLAUDE_MODE", "stubborn");
  ASSERT_TRUE(f.svc->start(f.request("s")).ok());
  ASSERT_TRUE(f.svc->close("s", false).ok());
  // It ignores its closed input and is killed after the delay; still an expected exit.
  ASSERT_TRUE(f.wait_phase("s", "exited"));
  EXPECT_TRUE(f.status("s").last_exit->expected);
  EXPECT_FALSE(f.status("s").last_exit->code.has_value());

  EXPECT_TRUE(f.svc->close("unknown", false).ok());
  ASSERT_TRUE(f.svc->close("s", true).ok());
  EXPECT_TRUE(f.svc->status(std::string("s")).empty());
  EXPECT_EQ(f.svc->close("  ", false).error().text().shown(words_for_test()), "参数 sessionKey 不能为空");
}

TEST(ChatExit, OversizedLineIsCountedNotHeld) {
  testing::EnvGuard env;
  env.set("FAKE_CLAUDE_MODE", "oversize");
  ChatFixture f;
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  ASSERT_TRUE(f.wait_item("k", [](const Json& i) { return event_of_type(i, "after"); }));
  auto items = f.items("k");
  auto over = std::find_if(items.begin(), items.end(), [](const Json& i) { return i.value("kind", "") == "oversized"; });
  ASSERT_NE(over, items.end());
  EXPECT_EQ((*over)["bytes"], 8 * 1024 * 1024 + 1);
}

struct ControlCase {
  const char* mode;
  const char* subtype;
  bool soft;
  std::string expect;  // the result's JSON, or "error:" and the failure text
};

TEST(ChatControl, EverySubtypeWithItsAnswerRefusalOrTimeOut) {
  const ControlCase cases[] = {
      {"answer", "mcp_status", false, R"({"subtype":"mcp_status"})"},
      {"answer", "initialize", false, R"({"subtype":"initialize"})"},
      {"answer", "mcp_toggle", true, R"({"acknowledged":true,"response":{"subtype":"mcp_toggle"}})"},
      {"answer", "mcp_reconnect", true, R"({"acknowledged":true,"response":{"subtype":"mcp_reconnect"}})"},
      {"reject", "mcp_status", false, "error:控制请求被拒绝"},
      {"silent", "mcp_status", false, "error:控制请求 mcp_status 超时未响应"},
      {"silent", "initialize", false, "error:控制请求 initialize 超时未响应"},
      {"silent", "mcp_toggle", true, R"({"acknowledged":false})"},
  };
  testing::EnvGuard env;
  for (const auto& c : cases) {
    env.set("FAKE_CLAUDE_MODE", c.mode);
    // A peer that answers is given time to start even on a loaded machine;
    // only the silent peer's cases wait for the limit to run out.
    bool silent = std::string_view(c.mode) == "silent";
    ChatFixture f(fake_claude().string(), silent ? 1500ms : 20000ms);
    ASSERT_TRUE(f.svc->start(f.request("k")).ok());
    auto r = c.soft ? f.svc->control_soft("k", c.subtype, {{"serverName", "srv"}})
                    : f.svc->control_strict("k", c.subtype, {});
    std::string got = r.ok() ? r.value().dump() : "error:" + r.error().text().shown(words_for_test());
    EXPECT_EQ(got, c.expect) << c.mode << " " << c.subtype;
    EXPECT_EQ(f.svc->pending_controls("k"), 0u) << c.mode << " " << c.subtype;
  }
}

TEST(ChatControl, ModelModeAndInterrupt) {
  ChatFixture f;
  EXPECT_EQ(f.svc->interrupt("k").error().text().shown(words_for_test()), "会话 k 不存在");
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  ASSERT_TRUE(f.svc->close("k", false).ok());
  ASSERT_TRUE(f.wait_phase("k", "exited"));
  EXPECT_EQ(f.svc->interrupt("k").error().text().shown(words_for_test()), "会话没有在跑的进程，无需中断");
  EXPECT_EQ(f.svc->control_strict("k", "mcp_status", {}).error().text().shown(words_for_test()),
            "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来");
  // Without a process both are only recorded.
  ASSERT_TRUE(f.svc->set_model("k", std::string("   ")).ok());
  EXPECT_EQ(f.status("k").model, std::nullopt);
  ASSERT_TRUE(f.svc->set_permission_mode("k", " default ").ok());
  EXPECT_EQ(f.status("k").permission_mode, "default");
  EXPECT_EQ(f.svc->set_permission_mode("k", "acceptEdits").error().text().shown(words_for_test()),
            "不支持的权限档位 acceptEdits（只有 bypassPermissions 与 default 两档）");
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  ASSERT_TRUE(f.svc->interrupt("k").ok());
  ASSERT_TRUE(f.svc->set_model("k", std::string(" sonnet ")).ok());
  EXPECT_EQ(f.status("k").model, "sonnet");
  ASSERT_TRUE(f.svc->set_permission_mode("k", "bypassPermissions").ok());
  EXPECT_EQ(f.status("k").permission_mode, "bypassPermissions");
}

TEST(ChatControl, AProcessThatEndsWhileARequestWaitsFailsItAtOnce) {
  testing::EnvGuard env;
  env.set("FAKE_CLAUDE_MODE", "silent");
  ChatFixture f(fake_claude().string(), std::chrono::milliseconds(20000));
  ASSERT_TRUE(f.svc->start(f.request("k")).ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)f.svc->close("k", false);
  });
  auto r = f.svc->control_strict("k", "mcp_status", {});
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().shown(words_for_test()), "会话进程在等待响应时退出了");
}

}  // namespace
}  // namespace brinvel::claude_chat
