#pragma once
// A private Secret Service for tests: dbus-daemon on a session bus of its own
// and gnome-keyring-daemon, unlocked, serving it. One bus and one daemon
// serve a whole suite: the process's session-bus connection and the keyring
// client are made once per process, so a bus that went away between tests
// would leave them dangling. A missing daemon fails the suite's tests unless
// BRINVEL_SKIP_PEERS contains "keyring".
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace brinvel::testing::keyring {

namespace stdfs = std::filesystem;

inline bool skip_requested() {
  const char* s = std::getenv("BRINVEL_SKIP_PEERS");
  return s && std::string(s).find("keyring") != std::string::npos;
}

inline pid_t spawn(const std::vector<std::string>& args, const std::optional<std::string>& input,
                   std::string* first_line) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    if (first_line) {
      ::dup2(out[1], 1);
    } else {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
    }
    ::close(in[1]);
    ::close(out[0]);
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (input) (void)!::write(in[1], input->data(), input->size());
  ::close(in[1]);
  if (first_line) {
    FILE* f = ::fdopen(out[0], "r");
    char buf[1024];
    if (f && std::fgets(buf, sizeof buf, f)) *first_line = buf;
    while (!first_line->empty() && (first_line->back() == '\n' || first_line->back() == '\r')) first_line->pop_back();
    // The pipe stays open in the child; closing ours is enough.
    if (f) std::fclose(f);
  } else {
    ::close(out[0]);
  }
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

class PrivateKeyring {
 public:
  // Starts the bus and the daemon; true once the daemon serves the bus.
  static bool start() {
    if (skip_requested()) return false;
    dir_ = new TempDir();
    env_ = new EnvGuard();
    auto run = dir_->path() / "run";
    stdfs::create_directories(run);
    stdfs::permissions(run, stdfs::perms::owner_all);
    env_->set("XDG_RUNTIME_DIR", run.string()).set("XDG_DATA_HOME", (dir_->path() / "data").string());
    std::string address;
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, std::nullopt, &address);
    if (address.empty()) return false;
    env_->set("DBUS_SESSION_BUS_ADDRESS", address);
    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
                     std::string("test-password"), nullptr);
    if (keyring_ <= 0) return false;
    GError* e = nullptr;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
    if (e) g_error_free(e);
    if (!connection_) return false;
    // The bus ends before this process does; that must not end the tests.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    // Ready once the daemon owns the Secret Service's name on the bus.
    return wait_until([] { return service_owned(); }, std::chrono::seconds(15));
  }
  static void stop_all() {
    secret_service_disconnect();
    if (connection_) g_object_unref(connection_);
    connection_ = nullptr;
    stop(keyring_);
    stop(bus_);
    delete env_;
    delete dir_;
    env_ = nullptr;
    dir_ = nullptr;
  }

 private:
  static bool service_owned() {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &e);
    if (e) g_error_free(e);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }
  static inline TempDir* dir_ = nullptr;
  static inline EnvGuard* env_ = nullptr;
  static inline GDBusConnection* connection_ = nullptr;
  static inline pid_t bus_ = -1, keyring_ = -1;
};

}  // namespace brinvel::testing::keyring
