// The service against the real Codex app-server, whose model API is the
// stand-in of the tests on loopback. tests/scripts/codex_app_server_real.sh
// installs Codex, starts the stand-in and runs this case with
// BRINVEL_REAL_CODEX naming the executable; that script fails when Codex
// cannot be installed unless BRINVEL_SKIP_PEERS lists "agents". Suites named
// ScriptDriven* are left out of ctest's own list, so run alone this case fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/testing.h"
#include "codex_app_server/service.h"
#include "headless/headless_app.h"

namespace brinvel::codex_app_server {
namespace {

using namespace std::chrono_literals;

TEST(ScriptDrivenRealCodex, InitializeStartThreadAndStreamATurn) {
  const char* exe = std::getenv("BRINVEL_REAL_CODEX");
  const char* home = std::getenv("CODEX_HOME");
  ASSERT_TRUE(exe && home) << "BRINVEL_REAL_CODEX and CODEX_HOME are unset: run tests/scripts/codex_app_server_real.sh, "
                              "which installs the real Codex and its stand-in model API";
  shell::HeadlessApp app;
  testing::TempDir dir;
  ServiceDeps deps;
  deps.locate_codex = [e = std::string(exe)] { return Result<std::string>(e); };
  deps.identifier = "com.quendal.tauri";
  auto db = db::Database::open((dir / "sessions.db").string());
  ASSERT_TRUE(db.ok());
  auto svc = std::make_shared<AppServerService>(app, *db, home, deps);
  svc->start();
  auto started = svc->request("thread/start", Json{{"cwd", dir.path().string()}});
  ASSERT_TRUE(started.ok()) << started.error().text().shown(words_for_test());
  auto thread = svc->register_result_thread(*started);
  ASSERT_TRUE(thread);
  auto status = Json(svc->status());
  EXPECT_TRUE(status["running"]);
  EXPECT_NE(status["userAgent"].get<std::string>().find('/'), std::string::npos);
  EXPECT_EQ(status["threads"][0]["threadId"], *thread);
  auto turn = svc->request("turn/start", Json{{"threadId", *thread},
                                              {"input", Json::array({Json{{"type", "text"}, {"text", "say hello"}}})}});
  ASSERT_TRUE(turn.ok()) << turn.error().text().shown(words_for_test());
  std::string text;
  bool completed = false;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (!completed && std::chrono::steady_clock::now() < end) {
    text.clear();
    for (const auto& e : app.events()) {
      if (e.event != "codex-appserver:batch") continue;
      for (const auto& it : e.payload["items"]) {
        if (it["type"] == "delta" && it["chunk"]["kind"] == "agentMessage") text += it["chunk"]["text"].get<std::string>();
        if (it["type"] == "notification" && it["method"] == "turn/completed") completed = true;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(completed);
  EXPECT_EQ(text, "Hello from the stand-in.");
  EXPECT_GT(Json(svc->status())["stats"]["deltasIn"].get<std::uint64_t>(), 1u);
  svc->stop_at_exit();
}

}  // namespace
}  // namespace brinvel::codex_app_server
