#pragma once
// A throwaway home with the Grok and Kimi homes, a database whose secrets are
// sealed, and a loopback stand-in of the account and billing services.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "remote/local_shell.h"
#include "api_profiles/support.h"
#include "api_profiles/store.h"
#include "base/json.h"
#include "database/api_profiles.h"
#include "database/secrets.h"

namespace brinvel::testing {

// grok_standin.py as a child of the test; a missing python3 fails the test.
class RouteStandIn {
 public:
  explicit RouteStandIn(const stdfs::path& dir) : routes_(dir / "routes.json"), log_(dir / "requests.log") {
    set_routes(Json::object());
    std::string script = std::string(BRINVEL_SOURCE_DIR) + "/tests/agent_config/grok_standin.py";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      std::vector<std::string> args = {"python3", script, "--routes", routes_.string(), "--log", log_.string()};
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
  ~RouteStandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RouteStandIn(const RouteStandIn&) = delete;
  RouteStandIn& operator=(const RouteStandIn&) = delete;
  bool up() const { return port_ > 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set_routes(const Json& routes) { write_text(routes_, routes.dump()); }
  // Each logged request.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::string all = read_text(log_);
    std::size_t pos = 0;
    while (pos < all.size()) {
      auto nl = all.find('\n', pos);
      if (nl == std::string::npos) nl = all.size();
      if (nl > pos) out.push_back(Json::parse(all.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }

 private:
  stdfs::path routes_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A "remote host" that is a local sh with its own HOME and none of this
// process's agent homes, so the host's expressions expand on its side.
class GrokKimiHost : public LocalShell {
 public:
  explicit GrokKimiHost(stdfs::path home) : LocalShell(std::move(home), {}, {"GROK_HOME", "KIMI_CODE_HOME"}) {}
};

class AgentHomesFixture : public ProfilesFixture {
 protected:
  void SetUp() override {
    ProfilesFixture::SetUp();
    env.set("GROK_HOME", grok().string()).set("KIMI_CODE_HOME", kimi().string());
    env.unset("XAI_API_KEY").unset("GROK_CODE_XAI_API_KEY");
  }
  stdfs::path grok() const { return dir / "grok-home"; }
  stdfs::path kimi() const { return dir / "kimi-home"; }
  static unsigned mode_of(const stdfs::path& p) { return brinvel::testing::mode_of(p); }
  std::vector<db::ApiProfile> profiles(const std::string& tool) {
    auto r = api_profiles::list_profiles_for_tool(database, "local", tool);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<db::ApiProfile>{};
  }
  std::string payload_of(const db::ApiProfile& p) {
    auto plain = db::decrypt_secret(p.oauth_payload.value_or(""));
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : std::string{};
  }
};

}  // namespace brinvel::testing
