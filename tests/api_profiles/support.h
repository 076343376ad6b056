#pragma once
// A throwaway home with Claude Code's configuration directory, a database
// with its master key, and a loopback stand-in of a provider's API.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing.h"
#include "database/database.h"
#include "database/secrets.h"

namespace brinvel::db::testing {
void clear_master_key();  // defined in the library for tests
}  // namespace brinvel::db::testing

namespace brinvel::testing {

// The stand-in server (tests/scripts/lib/api_standin.py) as a child of the test.
class StandIn {
 public:
  explicit StandIn(std::vector<std::string> extra = {}) {
    std::string script = std::string(BRINVEL_SOURCE_DIR) + "/tests/scripts/lib/api_standin.py";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> args = {"python3", script};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    FILE* f = ::fdopen(fds[0], "r");
    if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  // A missing python3 fails the test: the stand-in is the peer these tests need.
  bool up() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Home, Claude's directory and a database whose secrets are sealed.
class ProfilesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", (dir / "home").string()).set("CLAUDE_CONFIG_DIR", claude().string());
    stdfs::create_directories(dir / "home");
    stdfs::create_directories(claude());
    db::testing::clear_master_key();
    ASSERT_TRUE(db::install_master_key(dir.path()).ok());
    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::move(*opened);
  }
  void TearDown() override { db::testing::clear_master_key(); }
  stdfs::path claude() const { return dir / "claude"; }

  TempDir dir;
  EnvGuard env;
  db::Database database;
};

}  // namespace brinvel::testing
