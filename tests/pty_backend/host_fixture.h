/*
 * Gives a test a running host and a way to reach it, directly or through a second socket whose
 * traffic can be interrupted. The relay connects to its target anew for each connection it accepts
 * while not paused, so the host must be listening by then. One thread accepts, and two more per
 * connection copy bytes, one for each direction. These threads are stopped by shutting sockets
 * down, which wakes their blocking calls.
 */
#pragma once
// Real peers for the pty-host tests: the brinvel-pty-host executable started
// as a child, a relay between client and host that the test can cut (to break
// the connection without losing the host's sessions), and a recorder of the
// events the client emits.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "helpers.h"
#include "pty_backend/client.h"
#include "pty_backend/socket.h"

namespace brinvel::pty_backend::testing {

// The tag does not enter the name; mkdtemp makes each directory unique. The caller removes it.
inline std::string temp_dir(const std::string& tag) {
  char tmpl[] = "/tmp/brinvel-pty-test-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  (void)tag;
  return dir;
}

class HostProcess {
 public:
  explicit HostProcess(std::string socket, std::vector<std::string> extra = {}) : socket_(std::move(socket)) {
    std::vector<std::string> args = {std::string(BRINVEL_BIN_DIR) + "/brinvel-pty-host", "--socket", socket_};
    for (auto& e : extra) args.push_back(e);
    std::vector<char*> argv;
    // Taken only after args is complete: growing the vector could move its strings and leave these
    // pointers dangling.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Returns once the socket accepts a connection, so a test can connect with a single attempt.
    eventually([&] { return connect_unix(socket_, std::chrono::milliseconds(200)).ok(); }, std::chrono::seconds(10));
  }
  ~HostProcess() { kill_now(); }
  void kill_now(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Makes a second call, such as the destructor's after a test killed the host, do nothing
    // instead of signalling a reaped pid.
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

// Forwards connections from its own socket to the host's; cut() ends the
// current pair as if the connection had broken.
class Relay {
 public:
  Relay(std::string listen_path, std::string target) : target_(std::move(target)) {
    listener_ = std::move(listen_unix(listen_path).value());
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    // Set before the shutdown, which makes accept4 fail and ends the loop; cut() then ends the
    // pumps that the loop joins.
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    cut();
    thread_.join();
  }
  void cut() {
    std::lock_guard lk(mu_);
    for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
  }
  // While paused, connections are accepted and closed at once.
  void pause(bool on) { paused_ = on; }

 private:
  void loop() {
    std::vector<std::thread> pumps;
    while (!stop_) {
      int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      // Pausing leaves the current pair alone, so tests pause first and then cut, or the client
      // could reconnect in between.
      if (paused_) {
        ::close(c);
        continue;
      }
      auto up = connect_unix(target_, std::chrono::milliseconds(2000));
      if (!up.ok()) {
        ::close(c);
        continue;
      }
      int u = up.value().release();
      {
        std::lock_guard lk(mu_);
        // Replaces the previous pair, so cut() reaches the newest connection only.
        live_ = {c, u};
      }
      pumps.emplace_back([c, u] { pump(c, u); });
      pumps.emplace_back([c, u] { pump(u, c); });
    }
    for (auto& t : pumps) t.join();
  }
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
      // test process.
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
  }
  std::string target_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::vector<int> live_;
};

struct EventLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> events;
  Emitter emitter() {
    return [this](const shell::SentEvent& e) -> Status<> {
      // The client may emit from another thread while the test reads through named().
      std::lock_guard lk(mu);
      events.emplace_back(std::string(e.name()), e.payload());
      return ok_unit();
    };
  }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard lk(mu);
    std::vector<Json> out;
    for (auto& [e, p] : events)
      if (e == name) out.push_back(p);
    return out;
  }
};

inline ClientOptions quick_reconnect(int attempts = 40) {
  ClientOptions o;
  o.delays = {std::chrono::milliseconds(20), std::chrono::milliseconds(50)};
  o.attempts = attempts;
  o.hello_timeout = std::chrono::milliseconds(2000);
  return o;
}

}  // namespace brinvel::pty_backend::testing
