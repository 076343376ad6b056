// A later start of the program asks the running one to show its window over
// a private socket: answered while the listener runs, by our own user only,
// not held up by a peer that says nothing, and gone with the listener.
#include "desktop/activation.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

namespace brinvel::desktoptest {
namespace {

namespace stdfs = std::filesystem;

struct RuntimeDir {
  stdfs::path dir;
  std::string old;
  bool had = false;
  RuntimeDir() {
    char tmpl[] = "/tmp/brinvel-activation-XXXXXX";
    dir = ::mkdtemp(tmpl);
    if (const char* v = ::getenv("XDG_RUNTIME_DIR")) {
      had = true;
      old = v;
    }
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ~RuntimeDir() {
    if (had) ::setenv("XDG_RUNTIME_DIR", old.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

TEST(Activation, ALaterStartIsAnsweredWhileTheListenerRuns) {
  RuntimeDir runtime;
  std::string path = desktop::activation_socket_path("/home/me/.local/share/brinvel");
  EXPECT_EQ(stdfs::path(path).parent_path(), runtime.dir / "brinvel");
  EXPECT_NE(path, desktop::activation_socket_path("/home/me/.local/share/brinvel-dev"))
      << "another data directory is another program";

  EXPECT_FALSE(desktop::ask_running_instance_to_show(path)) << "nothing listens yet";
  std::atomic<int> shown{0};
  auto listener = desktop::ActivationListener::start(path, [&] { ++shown; });
  ASSERT_TRUE(listener.ok()) << listener.error().text().shown(words_for_test());
  struct stat st {};
  ASSERT_EQ(::stat((runtime.dir / "brinvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(desktop::ask_running_instance_to_show(path));
  EXPECT_TRUE(desktop::ask_running_instance_to_show(path));
  EXPECT_EQ(shown.load(), 2);

  // A peer that connects and says nothing is dropped after its time limit;
  // the next start is still answered.
  int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(desktop::ask_running_instance_to_show(path, std::chrono::milliseconds(4000)));
  ::close(silent);
  EXPECT_EQ(shown.load(), 3);

  listener.value()->stop();
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_FALSE(desktop::ask_running_instance_to_show(path));
  EXPECT_EQ(shown.load(), 3);
}

TEST(Activation, AStaleSocketIsReplacedAndALiveOneIsNot) {
  RuntimeDir runtime;
  std::string path = desktop::activation_socket_path("/data");
  {
    auto first = desktop::ActivationListener::start(path, [] {});
    ASSERT_TRUE(first.ok());
    // A second program of the same data directory does not take the socket over.
    EXPECT_FALSE(desktop::ActivationListener::start(path, [] {}).ok());
  }
  // A socket file left behind by a program that died.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(stdfs::exists(path));
  std::atomic<int> shown{0};
  auto next = desktop::ActivationListener::start(path, [&] { ++shown; });
  ASSERT_TRUE(next.ok()) << next.error().text().shown(words_for_test());
  EXPECT_TRUE(desktop::ask_running_instance_to_show(path));
  EXPECT_EQ(shown.load(), 1);
}

TEST(Activation, APrivateDirectoryOpenToOthersIsClosedAndALinkRefused) {
  RuntimeDir runtime;
  stdfs::create_directory(runtime.dir / "brinvel");
  ::chmod((runtime.dir / "brinvel").c_str(), 0777);
  std::string path = desktop::activation_socket_path("/data");
  ASSERT_TRUE(desktop::ActivationListener::start(path, [] {}).ok());
  struct stat st {};
  ASSERT_EQ(::stat((runtime.dir / "brinvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  RuntimeDir linked;
  stdfs::create_directory(linked.dir / "elsewhere");
  stdfs::create_directory_symlink(linked.dir / "elsewhere", linked.dir / "brinvel");
  EXPECT_FALSE(desktop::ActivationListener::start(desktop::activation_socket_path("/data"), [] {}).ok());
}

}  // namespace
}  // namespace brinvel::desktoptest
