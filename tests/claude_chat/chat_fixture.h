#pragma once
// A chat service over the headless shell whose Claude Code is the fake of
// tests/fixtures (or the real program, for the integration cases).
#include <gtest/gtest.h>

#include <map>

#include "base/testing.h"
#include "claude_chat/service.h"
#include "headless/headless_app.h"
#include "database/settings.h"

namespace brinvel::claude_chat::testing_support {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline stdfs::path fake_claude() { return stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_chat/fake_claude.py"; }

struct ChatFixture {
  shell::HeadlessApp app;
  testing::TempDir dir;
  std::map<std::string, std::string> settings;
  std::optional<std::string> executable;
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::mutex clock_mu;
  std::shared_ptr<ClaudeStreamService> svc;

  explicit ChatFixture(std::optional<std::string> exe = fake_claude().string(),
                       std::chrono::milliseconds control_timeout = 1500ms) {
    executable = std::move(exe);
    ChatDeps d;
    d.app = &app;
    d.number_setting = [this](const db::Setting<std::int64_t>& declared) -> std::optional<std::int64_t> {
      auto it = settings.find(std::string(declared.key()));
      return db::setting_value_of<std::int64_t>(
          it == settings.end() ? std::nullopt : std::optional<std::string_view>(it->second), declared.decl());
    };
    d.custom_path = [this] { return executable; };
    d.enhanced_path = [] { return std::string("/usr/local/bin:/usr/bin:/bin"); };
    d.agent_env = [] { return std::map<std::string, std::string>{}; };
    d.now = [this] {
      std::lock_guard lk(clock_mu);
      return clock;
    };
    d.strict_timeout = control_timeout;
    d.soft_timeout = control_timeout;
    d.forced_kill_delay = 300ms;
    svc = std::make_shared<ClaudeStreamService>(std::move(d));
  }
  ~ChatFixture() {
    svc->kill_all();
    // Let the exit waiters of the killed children report before the shell
    // goes: a child counts as gone before its waiter has told the service
    // (which reads this fixture's clock and emits through its shell), and the
    // waiter holds the service until it has; the service's other threads
    // are done by then.
    testing::wait_until([&] {
      for (auto& s : svc->status(std::nullopt))
        if (s.pid) return false;
      return svc.use_count() == 1;
    }, 120s);
  }

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(clock_mu);
    clock += d;
  }

  StartRequest request(const std::string& key) {
    StartRequest r;
    r.session_key = key;
    r.cwd = dir.path().string();
    return r;
  }

  ClaudeStreamStatus status(const std::string& key) {
    auto all = svc->status(key);
    EXPECT_EQ(all.size(), 1u) << key;
    return all.empty() ? ClaudeStreamStatus{} : all[0];
  }

  bool wait_phase(const std::string& key, const std::string& phase, std::chrono::milliseconds limit = 10000ms) {
    return testing::wait_until([&] { return status(key).phase == phase; }, limit);
  }

  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : app.events())
      if (e.event == name) out.push_back(e.payload);
    return out;
  }

  // Every event item of the batches of a session, in order.
  std::vector<Json> items(const std::string& key) {
    std::vector<Json> out;
    for (auto& b : events("claude-stream:batch"))
      if (b["sessionKey"] == key)
        for (auto& i : b["items"]) out.push_back(i);
    return out;
  }

  bool wait_item(const std::string& key, const std::function<bool(const Json&)>& match,
                 std::chrono::milliseconds limit = 20000ms) {
    return testing::wait_until([&] {
      for (auto& i : items(key))
        if (match(i)) return true;
      return false;
    }, limit);
  }
};

inline bool event_of_type(const Json& item, const std::string& type) {
  return item.value("kind", "") == "event" && item["event"].value("type", "") == type;
}

}  // namespace brinvel::claude_chat::testing_support
