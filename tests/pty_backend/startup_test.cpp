// The choice of the pty-host endpoint from the environment, the socket path,
// and start-up without a host.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/lifecycle.h"
#include "pty_backend/in_process.h"
#include "pty_backend/socket.h"
#include "pty_backend/startup.h"
#include "headless/headless_app.h"

namespace brinvel::pty_backend {
namespace {

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // A null value removes the variable instead of setting it. The old value is remembered before
  // the change, because afterwards it could no longer be read.
  void set(const char* name, const char* value) {
    remember(name);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    // A variable that was absent before is unset again, not set to an empty string. The difference
    // counts here, since an empty BRINVEL_PTY_HOST_AUTO already turns the automatic endpoint on.
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  void remember(const char* name) {
    // Only the first value seen for a name is kept. Saving again on a second set of the same name
    // would store the test's own value and restore that at the end.
    for (auto& [n, v] : saved_)
      if (n == name) return;
    const char* v = std::getenv(name);
    // The text is copied into a string at once, because the pointer from getenv may stop being
    // valid as soon as setenv or unsetenv runs.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Endpoint, ChosenFromTheEnvironment) {
  // The process id is the expected fallback when an id has no usable character left, as with "!!!"
  // or blanks.
  const std::string pid = std::to_string(::getpid());
  const std::string dir = "/run/user/4242/brinvel";
  struct Case {
    const char *endpoint, *automatic, *id;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, std::nullopt},                        // nothing set: in-process
      {"   ", nullptr, "x", std::nullopt},                              // blank counts as absent
      {" /tmp/h.sock", nullptr, nullptr, std::string(" /tmp/h.sock")},  // used unchanged
      {nullptr, "", "inst-2", dir + "/brinvel-pty-host-inst-2.sock"},   // presence alone turns it on
      {nullptr, "1", "a/b c!", dir + "/brinvel-pty-host-abc.sock"},     // only safe characters kept
      {nullptr, "1", "!!!", dir + "/brinvel-pty-host-" + pid + ".sock"},
      {nullptr, "1", "  ", dir + "/brinvel-pty-host-" + pid + ".sock"},
      {"  ", "1", "ok", dir + "/brinvel-pty-host-ok.sock"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the destructor restores the environment after each case and
    // nothing carries over into the next one.
    ScopedEnv env;
    // The trailing slash is deliberate: the expected paths have a single slash before "brinvel",
    // so the join must not double it.
    env.set("XDG_RUNTIME_DIR", "/run/user/4242/");
    env.set("BRINVEL_PTY_HOST_ENDPOINT", c.endpoint);
    env.set("BRINVEL_PTY_HOST_AUTO", c.automatic);
    env.set("BRINVEL_PTY_HOST_ENDPOINT_ID", c.id);
    EXPECT_EQ(choose_endpoint(), c.want) << (c.endpoint ? c.endpoint : "-") << " " << (c.id ? c.id : "-");
  }
}

TEST(Endpoint, SocketPathsStayShortAndPrivate) {
  ScopedEnv env;
  // The fallback directory carries the effective user id, which keeps the directories of different
  // users apart under the shared /tmp.
  const std::string tmp = "/tmp/brinvel-" + std::to_string(::geteuid());
  env.set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(pty_host_socket_path("7"), tmp + "/brinvel-pty-host-7.sock");
  // A runtime directory so long that the path would reach 101 bytes falls back to /tmp.
  std::string longdir = "/" + std::string(60, 'r');
  env.set("XDG_RUNTIME_DIR", longdir.c_str());
  // The runtime directory has 61 bytes and the fixed parts 31, so with this 20-byte id the path
  // would need 112 bytes, over the limit of 100.
  std::string id(20, 'i');
  EXPECT_EQ(pty_host_socket_path(id), tmp + "/brinvel-pty-host-" + id + ".sock");
  // Works out the longest id that still fits: 101 - (61 + 31) - 1 = 8 characters, giving a path of
  // exactly 100 bytes. One more character would reach 101.
  std::string fits(101 - (longdir.size() + std::string("/brinvel/brinvel-pty-host-.sock").size()) - 1, 'f');
  EXPECT_EQ(pty_host_socket_path(fits), longdir + "/brinvel/brinvel-pty-host-" + fits + ".sock");
  EXPECT_EQ(pty_host_socket_path(fits).size(), 100u);
}

TEST(Endpoint, ThePrivateDirectoryIsCheckedBeforeUse) {
  auto base = std::filesystem::temp_directory_path() / ("brinvel-dir-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(base);
  auto dir = (base / "d").string();
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  // The second call meets an existing directory opened to everyone, so it must repair the mode and
  // not merely accept that the directory is there.
  ASSERT_TRUE(ensure_private_dir(dir).ok());
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // group and other access removed
  auto link = (base / "l").string();
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  // The link points to a directory that has just passed the same check, so the refusal can only
  // come from the link itself. The error text must name that cause.
  auto refused = ensure_private_dir(link);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().shown(words_for_test()).find("symbolic link"), std::string::npos);
  std::filesystem::remove_all(base);
}

TEST(Startup, WithoutEndpointTheTerminalsRunInProcess) {
  ScopedEnv env;
  env.set("BRINVEL_PTY_HOST_ENDPOINT", nullptr);
  env.set("BRINVEL_PTY_HOST_AUTO", nullptr);
  shell::HeadlessApp app;
  start_terminal_backend(app);
  auto chosen = app.state().try_get<PtyBackend>();
  auto in_process = app.state().try_get<InProcessBackend>();
  ASSERT_TRUE(chosen && in_process);
  // Both lookups must lead to one object. The cast to the base class makes the two pointers
  // comparable even if the base part lies at another address.
  EXPECT_EQ(chosen.get(), static_cast<PtyBackend*>(in_process.get()));
  ASSERT_TRUE(app.state().try_get<platform::TerminalHosting>());
  EXPECT_FALSE(platform::terminals_in_pty_host(app));
}

}  // namespace
}  // namespace brinvel::pty_backend
