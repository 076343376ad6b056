/*
 * Gives quota tests an isolated environment: a fixture that points the agents' directories at a
 * temporary folder and opens a fresh database there, and a local HTTP server with scripted
 * answers. The fixture must replace the environment and install the master key before it opens the
 * database. A test scripts the server by route, hands its origin to the code under test and then
 * asks what arrived. The routes and the request log are shared between the server's handler and
 * the test, and one mutex guards both.
 */
#pragma once
// A throwaway home with every agent's directory, a database whose secrets
// are sealed, and a loopback stand-in of the providers' quota services that
// answers per "METHOD /path" route (status, body, extra headers, a delay
// before the head) and records what reached it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/testing.h"
#include "database/database.h"
#include "database/secrets.h"
#include "database/settings.h"
#include "database/vault.h"
#include "database/setting_rows.h"

namespace brinvel::db::testing {
// The fixture calls this before installing its own key and again at teardown, so a key does not
// carry over from one test to the next.
void clear_master_key();
}  // namespace brinvel::db::testing

namespace brinvel::quota::testing {

using brinvel::testing::EnvGuard;
using brinvel::testing::TempDir;
namespace stdfs = std::filesystem;

struct Route {
  int status = 200;
  std::string body;
  http_server::Headers headers;
  std::chrono::milliseconds delay{0};
};

class ProviderStandIn {
 public:
  ProviderStandIn() {
    auto s = http_server::Server::start({}, [this](const http_server::Request& r, http_server::Responder& w) {
      // The answer for a request that matches no route; such requests are recorded too.
      Route route{404, R"({"error":"no route"})"};
      {
        // The lock covers only the log and the copy of the route. The delay below runs without it,
        // so a slow route does not block `seen`, `count` or `route` meanwhile.
        std::lock_guard lock(mu_);
        seen_.push_back(r);
        auto it = routes_.find(r.method + " " + r.target);
        if (it != routes_.end()) route = it->second;
      }
      if (route.delay.count() > 0) std::this_thread::sleep_for(route.delay);
      w.reply(route.status, "application/json", route.body, route.headers);
    });
    EXPECT_TRUE(s.ok());
    if (s.ok()) server_ = std::move(*s);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0); }
  void route(const std::string& key, Route r) {
    std::lock_guard lock(mu_);
    routes_[key] = std::move(r);
  }
  std::vector<http_server::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The target must match exactly, including any query string, in the form "GET /path".
  std::size_t count(const std::string& method_path) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : seen_)
      if (r.method + " " + r.target == method_path) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<http_server::Request> seen_;
  // Declared last and so destroyed first: the server goes while the mutex, the routes and the log
  // its handler uses still exist.
  std::unique_ptr<http_server::Server> server_;
};

class QuotaFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {"home", "claude", "codex", "grok", "kimi", "data", "vault"}) stdfs::create_directories(dir / d);
    env.set("HOME", (dir / "home").string())
        .set("CLAUDE_CONFIG_DIR", claude().string())
        .set("CODEX_HOME", (dir / "codex").string())
        .set("GROK_HOME", (dir / "grok").string())
        .set("KIMI_CODE_HOME", (dir / "kimi").string())
        .set("XDG_DATA_HOME", (dir / "data").string())
        .unset("OPENCODE_GO_API_KEY");
    // Dropped first so that the key installed next is the one from this test's directory.
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::move(*opened);
  }
  void TearDown() override { db::testing::clear_master_key(); }
  stdfs::path claude() const { return dir / "claude"; }
  void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    ASSERT_TRUE(fs::write_file_atomic(p, text).ok());
  }
  void set(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db::store_setting(database, key, value).ok());
  }

  // Declared before `env` and `database`, so the directory is destroyed after both of them.
  TempDir dir;
  EnvGuard env;
  db::Database database;
};

}  // namespace brinvel::quota::testing
