// The pool against the real sshd that tests/scripts/ssh_real.sh starts (it
// runs these cases with the server's port, pid, user and the client key in
// the environment): channels of many threads on one connection, and the
// watch thread noticing a dropped connection and reconnecting on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "base/text.h"
#include "git/commands.h"
#include "git/remote.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"
#include "ssh/transfers.h"

namespace brinvel::ssh {
namespace {

// What a loaded 2-core machine may add to a wait whose limit is the
// behaviour (the keepalive's interval and reply limit): the bound is that
// limit plus this, still far below what the same wait would take without
// the behaviour (a request's own ten minutes, a probe ten minutes away).
constexpr std::chrono::seconds kLoadedMachine{20};

// A command on the host that never ends by itself: it waits for the session
// that runs it, which ends when the program gives the command up.
const std::string kUntilClosed = "tail --pid=$PPID -f /dev/null";

std::string need(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The processes serving the host's connections: every descendant of the
// listening server (the per-connection monitor and the session's own child).
std::vector<pid_t> connection_processes(const std::string& server_pid) {
  std::vector<pid_t> out;
  std::vector<std::string> parents{server_pid};
  while (!parents.empty()) {
    const std::string p = parents.back();
    parents.pop_back();
    std::ifstream children("/proc/" + p + "/task/" + p + "/children");
    for (pid_t c; children >> c;) {
      out.push_back(c);
      parents.push_back(std::to_string(c));
    }
  }
  return out;
}

class ScriptDrivenSshPool : public ::testing::Test {
 protected:
  void SetUp() override {
    port = need("BRINVEL_SSH_PORT");
    server_pid = need("BRINVEL_SSH_SERVER_PID");
    ASSERT_FALSE(port.empty() || server_pid.empty()) << "run by tests/scripts/ssh_real.sh (it starts the sshd)";
    auth.kind = SshAuth::Kind::Key;
    auth.path = need("BRINVEL_SSH_KEY");
    pool = SshConnectionPool::create(true);
    pool->set_timing({std::chrono::milliseconds(300), std::chrono::milliseconds(200), std::chrono::milliseconds(400), 6});
    pool->set_emitter([this](const shell::Event<std::string>& event, const std::string&) {
      std::lock_guard lk(mu);
      events.emplace_back(event.name);
    });
    auto c = pool->connect(ConnectRequest{"h", "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)),
                                          need("BRINVEL_SSH_USER"), auth, std::nullopt});
    ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
    EXPECT_EQ(c->kind, ConnectOutcome::Kind::FirstSeen);
  }
  void TearDown() override {
    if (pool) pool->shutdown();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
  }
  bool saw(const char* event) {
    auto e = seen();
    return std::find(e.begin(), e.end(), event) != e.end();
  }
  // A new connection of the host under the pool's current timing, used once,
  // with the events so far forgotten.
  void connect_afresh() {
    const auto fingerprint = pool->fingerprint_of("h");
    pool->disconnect("h");
    ASSERT_TRUE(pool->connect(ConnectRequest{"h", "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)),
                                             need("BRINVEL_SSH_USER"), auth, fingerprint})
                    .ok());
    ASSERT_TRUE(ssh_exec_collect(*pool, "h", "true").ok());
    std::lock_guard lk(mu);
    events.clear();
  }
  // The server ends the connections it serves, as at its own end: every
  // process serving them goes, the session's own included (a monitor ended
  // alone can leave its session holding the socket open); the listening
  // server stays.
  void server_ends_its_connections() {
    const auto serving = connection_processes(server_pid);
    ASSERT_FALSE(serving.empty());
    for (pid_t p : serving) ::kill(p, SIGTERM);
  }
  std::string port, server_pid;
  SshAuth auth;
  std::shared_ptr<SshConnectionPool> pool;
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(ScriptDrivenSshPool, ManyThreadsShareOneConnection) {
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = ssh_exec_collect(*pool, "h", "echo out" + std::to_string(i) + "; echo err >&2; exit " + std::to_string(i));
      if (r.ok() && r->stdout_text == "out" + std::to_string(i) + "\n" && r->stderr_text == "err\n" &&
          r->exit_status == i)
        ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
  auto combined = ssh_exec_combined(*pool, "h", "echo a; echo b >&2", false);
  ASSERT_TRUE(combined.ok());
  EXPECT_NE(combined->output.find('a'), std::string::npos);
  EXPECT_NE(combined->output.find('b'), std::string::npos);
  EXPECT_EQ(combined->exit_code, 0);
  auto in_dir = ssh_exec_in_dir(*pool, "h", "/", "pwd");
  ASSERT_TRUE(in_dir.ok());
  EXPECT_EQ(in_dir->stdout_text, "/\n");
}

// A host whose shell start-up prints on both streams for every command (an
// echo in ~/.bashrc, a server's banner): what a command prints is its own,
// files read and write, and a command that prints nothing answers nothing.
TEST_F(ScriptDrivenSshPool, AShellThatPrintsAtStartIsNotTakenForTheCommandsOutput) {
  auto rc = ssh_exec_collect(*pool, "h",
                             "printf 'echo BANNER\\necho \"bashrc: warning\" >&2\\nexport BRINVEL_RC_READ=yes\\n' > ~/.bashrc");
  ASSERT_TRUE(rc.ok()) << rc.error().text().shown(words_for_test());
  struct Restore {
    SshConnectionPool& pool;
    ~Restore() { (void)ssh_exec_collect(pool, "h", "rm -f ~/.bashrc"); }
  } restore{*pool};
  auto noisy = ssh_exec_collect(*pool, "h", "printf '%s' \"$BRINVEL_RC_READ\"; printf 'err' >&2");
  ASSERT_TRUE(noisy.ok()) << noisy.error().text().shown(words_for_test());
  ASSERT_EQ(noisy->stdout_text, "yes") << "the host's shell does not read ~/.bashrc, or its lines came through";
  EXPECT_EQ(noisy->stderr_text, "err");
  auto silent = ssh_exec_collect(*pool, "h", "true");
  ASSERT_TRUE(silent.ok());
  EXPECT_EQ(silent->stdout_text, "");
  EXPECT_EQ(silent->stderr_text, "");

  const std::string text = "first 'line'\n第二行 $HOME\n";
  ASSERT_TRUE(ssh_write_remote_file(*pool, "h", "~/noisy/file.txt", text).ok());
  auto read = ssh_read_remote_file(*pool, "h", "~/noisy/file.txt");
  ASSERT_TRUE(read.ok()) << read.error().text().shown(words_for_test());
  EXPECT_EQ(*read, text);
  auto missing = ssh_read_remote_file(*pool, "h", "~/noisy/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().shown(words_for_test()), "远程文件不存在: ~/noisy/none.txt");
  auto exists = ssh_remote_file_exists(*pool, "h", "~/noisy/file.txt");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
}

// Callers tell a command that ran out of time by its kind, not its words.
TEST_F(ScriptDrivenSshPool, ACommandPastItsLimitIsATimeOut) {
  RunOptions o;
  o.limit = std::chrono::seconds(1);
  // A command that ends only with its channel.
  auto r = pool->run("h", kUntilClosed, o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), AppError::Kind::TimedOut);
  EXPECT_EQ(r.error().text().shown(words_for_test()), "远程命令超时（1s）未结束，已放弃");
  // The limit is what is under test for the sleep only: a quick command runs
  // without one, since a loaded machine can take a second to open a channel.
  auto quick = pool->run("h", "exit 3", RunOptions{});
  ASSERT_TRUE(quick.ok()) << quick.error().text().shown(words_for_test());
  EXPECT_EQ(quick->status, 3);
}

// Each connection has one watch thread, and it ends with its connection:
// at a disconnect, and when a new connection of the host replaces it, not
// at its next look (a minute away here) or at the program's exit.
TEST_F(ScriptDrivenSshPool, WatchersEndWithTheirConnection) {
  pool->set_timing({std::chrono::minutes(1), std::chrono::milliseconds(200), std::chrono::milliseconds(400), 6});
  auto request = [&] {
    return ConnectRequest{"h", "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)), need("BRINVEL_SSH_USER"),
                          auth, pool->fingerprint_of("h")};
  };
  for (int round = 0; round < 3; ++round) {
    pool->disconnect("h");
    ASSERT_TRUE(testing::wait_until([&] { return pool->watcher_count() == 0; }, std::chrono::seconds(120)))
        << "round " << round << ": " << pool->watcher_count() << " watchers after the disconnect";
    auto c = pool->connect(request());
    ASSERT_TRUE(c.ok()) << c.error().text().shown(words_for_test());
    EXPECT_EQ(pool->watcher_count(), 1u);
  }
  // A connect that replaces a connection dropped from the pool ends its watcher too.
  pool->evict("h");
  ASSERT_TRUE(pool->connect(request()).ok());
  ASSERT_TRUE(testing::wait_until([&] { return pool->watcher_count() == 1; }, std::chrono::seconds(120)))
      << pool->watcher_count() << " watchers";
}

TEST_F(ScriptDrivenSshPool, ReconnectsAfterTheConnectionDrops) {
  ASSERT_TRUE(ssh_exec_collect(*pool, "h", "true").ok());
  ASSERT_NO_FATAL_FAILURE(server_ends_its_connections());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto e = seen();
        return std::find(e.begin(), e.end(), "remote-host-reconnected") != e.end();
      },
      std::chrono::seconds(120)))
      << "events: " << seen().size();
  auto e = seen();
  EXPECT_EQ(e.front(), "remote-host-disconnected");
  EXPECT_EQ(std::count(e.begin(), e.end(), "remote-host-reconnected"), 1);
  EXPECT_TRUE(pool->is_connected("h"));
  auto again = ssh_exec_collect(*pool, "h", "echo back");
  ASSERT_TRUE(again.ok()) << again.error().text().shown(words_for_test());
  EXPECT_EQ(again->stdout_text, "back\n");
  pool->disconnect("h");
  EXPECT_FALSE(pool->is_connected("h"));
}

// The server ending the connection is seen on its socket at once, not at the
// next probe ten minutes away: the interface is told while the host reads as
// not connected and before any reconnect, and a command asked for meanwhile
// waits for the reconnect (up to the pool's 15 s) instead of failing on the
// dead connection. What the host read as when the interface was told is
// taken as it is told, so a test thread the machine leaves waiting does not
// see a later state; the back-off (5 s) leaves the reconnect 10 s.
TEST_F(ScriptDrivenSshPool, ADroppedConnectionIsNoticedAtOnceAndRequestsWaitForTheReconnect) {
  pool->set_timing({std::chrono::minutes(10), std::chrono::seconds(5), std::chrono::seconds(5), 6});
  ASSERT_NO_FATAL_FAILURE(connect_afresh());
  std::optional<bool> connected_when_told;
  pool->set_emitter([this, &connected_when_told](const shell::Event<std::string>& event, const std::string&) {
    const bool told_drop = std::string(event.name) == "remote-host-disconnected";
    const bool connected = told_drop && pool->is_connected("h");
    std::lock_guard lk(mu);
    events.emplace_back(event.name);
    if (told_drop && !connected_when_told) connected_when_told = connected;
  });
  ASSERT_NO_FATAL_FAILURE(server_ends_its_connections());
  // How soon is the behaviour here: the socket is looked at every 250 ms,
  // while the probe would come only in ten minutes.
  ASSERT_TRUE(testing::wait_until([&] { return saw("remote-host-disconnected"); },
                                  std::chrono::milliseconds(250) + kLoadedMachine));
  auto meanwhile = ssh_exec_collect(*pool, "h", "echo back");
  ASSERT_TRUE(meanwhile.ok()) << meanwhile.error().text().shown(words_for_test());
  EXPECT_EQ(meanwhile->stdout_text, "back\n");
  EXPECT_TRUE(pool->is_connected("h"));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"remote-host-disconnected", "remote-host-reconnected"}));
    EXPECT_EQ(connected_when_told, std::optional<bool>(false));
  }
  // The emitter above reads this test's locals; the pool is done with it.
  pool->shutdown();
  pool.reset();
}

// A server that stops answering without closing anything (its processes
// stopped: no FIN, no reset) is declared hung by the keepalive within its
// interval and reply limit, and a request asked meanwhile is served on the
// reconnected connection instead of failing with a plea to reconnect.
TEST_F(ScriptDrivenSshPool, AHungServerIsDeclaredWithinTheKeepaliveAndAPendingRequestIsServedAfterTheReconnect) {
  SshConnectionPool::Timing t;
  t.watch_interval = std::chrono::seconds(1);
  t.reply_limit = std::chrono::seconds(3);
  t.first_backoff = std::chrono::milliseconds(200);
  t.max_backoff = std::chrono::seconds(1);
  pool->set_timing(t);
  ASSERT_NO_FATAL_FAILURE(connect_afresh());
  const auto stopped = connection_processes(server_pid);
  ASSERT_FALSE(stopped.empty());
  for (pid_t p : stopped) ::kill(p, SIGSTOP);
  struct Release {
    std::vector<pid_t> pids;
    ~Release() {
      for (pid_t p : pids) ::kill(p, SIGKILL);
      for (pid_t p : pids) ::kill(p, SIGCONT);
    }
  } release{stopped};
  std::optional<Result<RemoteExecOutput>> pending;
  std::thread asker([&] { pending = ssh_exec_collect(*pool, "h", "echo back"); });
  // The limit is the behaviour here: the keepalive's interval and reply
  // limit (4 s), and what a loaded machine adds.
  const bool declared = testing::wait_until([&] { return saw("remote-host-disconnected"); },
                                            std::chrono::seconds(4) + kLoadedMachine);
  asker.join();
  ASSERT_TRUE(declared) << "the hang was not declared";
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->ok()) << pending->error().text().shown(words_for_test());
  EXPECT_EQ((*pending)->stdout_text, "back\n");
  EXPECT_TRUE(saw("remote-host-reconnected"));
  EXPECT_TRUE(pool->is_connected("h"));
}

// A hang while a request runs: the keepalive leaves a connection in use to
// its user, so the request itself asks the silent server for an answer and
// ends with the hang within the keepalive's interval and reply limit, rather
// than at its own limit; also while its input waits for the server's window
// (a command that does not read it yet), where the library would block in
// its write, and while a download's replies stream, where the library would
// block in its read holding the connection (the download's ".part" goes
// too). A request that waited on the connection's lock meanwhile is served
// on the reconnected connection.
TEST_F(ScriptDrivenSshPool, AHangDuringARequestEndsItAndTheRequestQueuedBehindItIsServedAfterTheReconnect) {
  SshConnectionPool::Timing t;
  t.watch_interval = std::chrono::seconds(1);
  t.reply_limit = std::chrono::seconds(3);
  t.first_backoff = std::chrono::milliseconds(200);
  t.max_backoff = std::chrono::seconds(1);
  pool->set_timing(t);
  // A download far longer than the test: a sparse file of 64 GiB on the host.
  auto made = ssh_exec_collect(*pool, "h", "f=$HOME/hang-download.bin; truncate -s 64G \"$f\" && printf %s \"$f\"");
  ASSERT_TRUE(made.ok() && made->exit_status == 0) << (made.ok() ? made->stderr_text : made.error().text().shown(words_for_test()));
  const std::string remote_big = made->stdout_text;
  char local_template[] = "/tmp/brinvel-hang-download-XXXXXX";
  ASSERT_NE(::mkdtemp(local_template), nullptr);
  const std::string local_dir = local_template;
  struct Cleanup {
    std::shared_ptr<SshConnectionPool> pool;
    std::string remote, local;
    ~Cleanup() {
      (void)ssh_exec_collect(*pool, "h", "rm -f -- " + text::shell_single_quote(remote));
      std::filesystem::remove_all(local);
    }
  } cleanup{pool, remote_big, local_dir};
  // The request of a case: it calls `started` once under way and answers its
  // failure's words (none on success).
  using Request = std::function<std::optional<std::string>(const std::function<void()>& started)>;
  auto command = [&](std::optional<std::string> input) -> Request {
    return [this, input](const std::function<void()>& started) -> std::optional<std::string> {
      RunOptions o;
      o.input = input;
      o.on_output = [&](std::string_view piece) {
        if (piece.find("started") != std::string_view::npos) started();
      };
      auto r = pool->run("h", "echo started; " + kUntilClosed, o);
      if (r.ok()) return std::nullopt;
      return r.error().text().shown(words_for_test());
    };
  };
  const Request download = [&](const std::function<void()>& started) -> std::optional<std::string> {
    std::mutex m;
    std::optional<TransferProgress> last;
    auto registry = std::make_shared<TransferRegistry>([&](const TransferProgress& p) {
      if (p.status == "running" && p.transferred > 0) started();
      std::lock_guard lk(m);
      last = p;
    });
    sftp_download(pool, registry, "h", remote_big, local_dir);
    auto ended = [&] {
      std::lock_guard lk(m);
      return last && last->status != "running";
    };
    if (!testing::wait_until(ended, std::chrono::seconds(300))) return "the download never ended";
    std::lock_guard lk(m);
    if (last->status == "error") return last->error.value_or("").shown(words_for_test());
    return std::nullopt;
  };
  struct Case {
    const char* name;
    Request request;
    const char* hang_words;
  };
  // More input than the server's window (2 MiB) takes before it is read.
  const Case cases[] = {
      {"output only", command(std::nullopt), "SSH 连接在命令进行中挂起"},
      {"input the command does not read", command(std::string(8 << 20, 'i')), "SSH 连接在命令进行中挂起"},
      {"a download", download, "SSH 连接在下载进行中挂起"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(connect_afresh());
    std::atomic<bool> started{false}, finished{false};
    std::optional<std::string> failure;
    std::thread runner([&] {
      failure = c.request([&] { started = true; });
      finished = true;
    });
    const bool began = testing::wait_until([&] { return started.load(); }, std::chrono::seconds(60));
    std::vector<pid_t> stopped;
    if (began) stopped = connection_processes(server_pid);
    for (pid_t p : stopped) ::kill(p, SIGSTOP);
    struct Release {
      std::vector<pid_t> pids;
      ~Release() {
        for (pid_t p : pids) ::kill(p, SIGKILL);
        for (pid_t p : pids) ::kill(p, SIGCONT);
      }
    } release{stopped};
    if (!began) {
      // The runner is stuck where no hang is seen: end its connection so it returns.
      pool->disconnect("h");
      for (pid_t p : connection_processes(server_pid)) ::kill(p, SIGKILL);
      runner.join();
      FAIL() << "the request never got under way";
    }
    ASSERT_FALSE(stopped.empty());
    std::optional<Result<RemoteExecOutput>> queued;
    std::thread asker([&] { queued = ssh_exec_collect(*pool, "h", "echo back"); });
    // The limit is the behaviour here: the interval and the reply limit (4 s),
    // and what a loaded machine adds.
    const bool ended = testing::wait_until([&] { return finished.load(); }, std::chrono::seconds(4) + kLoadedMachine);
    if (!ended) {
      // Stuck where no hang is seen: end the connection's processes so the
      // request returns and the failure is reported rather than a hang.
      for (pid_t p : stopped) ::kill(p, SIGKILL);
      for (pid_t p : stopped) ::kill(p, SIGCONT);
    }
    runner.join();
    asker.join();
    ASSERT_TRUE(ended) << "the request outlived the hang";
    ASSERT_TRUE(failure.has_value()) << "the request answered success";
    EXPECT_NE(failure->find(c.hang_words), std::string::npos) << *failure;
    EXPECT_TRUE(saw("remote-host-disconnected"));
    ASSERT_TRUE(queued.has_value());
    ASSERT_TRUE(queued->ok()) << queued->error().text();
    EXPECT_EQ((*queued)->stdout_text, "back\n");
    EXPECT_TRUE(saw("remote-host-reconnected"));
  }
  // The download's half copy went with it.
  EXPECT_TRUE(std::filesystem::is_empty(local_dir)) << std::filesystem::directory_iterator(local_dir)->path();
}

// A loopback relay to the sshd that the test can cut: while it runs every
// connection through it reaches the server; once cut, the open ones end
// and new ones are refused.
class Relay {
 public:
  explicit Relay(int target_port) : target_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() { cut(); }
  std::uint16_t port() const { return port_; }
  void cut() {
    if (!thread_.joinable()) return;
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

 private:
  void run() {
    std::vector<std::pair<int, int>> pairs;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto [a, b] : pairs) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int in = ::accept(listener_, nullptr, nullptr);
        int out = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        if (in >= 0 && ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pairs.emplace_back(in, out);
        } else {
          if (in >= 0) ::close(in);
          ::close(out);
        }
      }
      std::vector<std::pair<int, int>> kept;
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        bool open = true;
        for (int side = 0; side < 2 && open; ++side) {
          if (!(fds[2 + 2 * i + side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          int from = side ? pairs[i].second : pairs[i].first, to = side ? pairs[i].first : pairs[i].second;
          char buf[16384];
          ssize_t n = ::read(from, buf, sizeof buf);
          open = n > 0 && ::write(to, buf, static_cast<std::size_t>(n)) == n;
        }
        if (open) {
          kept.push_back(pairs[i]);
        } else {
          ::close(pairs[i].first);
          ::close(pairs[i].second);
        }
      }
      pairs.swap(kept);
    }
    for (auto [a, b] : pairs) {
      ::close(a);
      ::close(b);
    }
  }
  int target_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// When the host cannot be reached again the reconnects give up after their
// attempts: the host leaves the pool, its watch ends and the interface is
// told once. A disconnect during the back-off ends the reconnects at once
// and says nothing more.
TEST_F(ScriptDrivenSshPool, ReconnectsGiveUpOrEndAtADisconnect) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_backoff;
    bool disconnect_during_backoff;
    const char* last_event;
  };
  const Case cases[] = {
      {"the host stays away", std::chrono::milliseconds(100), false, "remote-host-reconnect-failed"},
      {"the user disconnects", std::chrono::minutes(1), true, "remote-host-disconnected"},
  };
  for (const auto& c : cases) {
    Relay relay(std::stoi(port));
    pool->set_timing({std::chrono::milliseconds(200), c.first_backoff, std::chrono::milliseconds(400), 2});
    {
      std::lock_guard lk(mu);
      events.clear();
    }
    auto connected = pool->connect(ConnectRequest{"r", "127.0.0.1", relay.port(), need("BRINVEL_SSH_USER"), auth,
                                                  std::nullopt});
    ASSERT_TRUE(connected.ok()) << c.name << ": " << connected.error().text().shown(words_for_test());
    ASSERT_TRUE(ssh_exec_collect(*pool, "r", "true").ok()) << c.name;
    const auto watches = pool->watcher_count();
    relay.cut();
    auto saw = [&](const char* event) {
      auto e = seen();
      return std::find(e.begin(), e.end(), event) != e.end();
    };
    ASSERT_TRUE(testing::wait_until([&] { return saw("remote-host-disconnected"); }, std::chrono::seconds(120)))
        << c.name;
    if (c.disconnect_during_backoff) pool->disconnect("r");
    // The watch ends before it tells its last word (giving up), so both are
    // waited for; after them nothing is left to speak: the supervisor has
    // ended, or the disconnect has stopped it before returning.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          auto e = seen();
          return pool->watcher_count() == watches - 1 && !e.empty() && e.back() == c.last_event;
        },
        std::chrono::seconds(120)))
        << c.name << ": " << pool->watcher_count() << " watches, last event "
        << (seen().empty() ? std::string("none") : seen().back());
    auto e = seen();
    ASSERT_FALSE(e.empty()) << c.name;
    EXPECT_EQ(e.back(), c.last_event) << c.name;
    EXPECT_EQ(std::count(e.begin(), e.end(), "remote-host-reconnect-failed"), c.disconnect_during_backoff ? 0 : 1)
        << c.name;
    EXPECT_FALSE(pool->is_connected("r")) << c.name;
    EXPECT_TRUE(pool->is_connected("h")) << c.name << ": another host's connection is left alone";
  }
}

// The operations the phone gateway uses on a terminal: its record, input
// from two writers meeting in one queue in order, output copied to a
// subscriber as well as to the reader, and removal, after which the id is
// unknown and the channel is closed. Exec conversations on the same
// connection go on while the terminal is open.
TEST_F(ScriptDrivenSshPool, TerminalsServeReadersSubscribersAndTheirRemoval) {
  RemotePtyManager terminals;
  RemoteSpawnRequest r;
  r.host_id = "h";
  r.command = "cat";
  r.session_id = "gw-1";
  auto id = terminals.spawn(*pool, r);
  ASSERT_TRUE(id.ok()) << id.error().text().shown(words_for_test());
  EXPECT_GE(*id, kFirstRemoteTerminalId);
  auto t = terminals.get(*id);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->host_id(), "h");
  EXPECT_EQ((*t)->session_id(), std::optional<std::string>("gw-1"));
  EXPECT_FALSE((*t)->tmux_session());
  auto sub = (*t)->subscribe();

  ASSERT_TRUE(terminals.write_input(*id, "one\n").ok());
  ASSERT_TRUE(terminals.write_input(*id, "two\n").ok());
  auto exec = ssh_exec_collect(*pool, "h", "echo beside");
  ASSERT_TRUE(exec.ok()) << exec.error().text().shown(words_for_test());
  EXPECT_EQ(exec->stdout_text, "beside\n");

  std::string read, copied;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (auto chunk = terminals.read(*id, std::chrono::milliseconds(200)); chunk.ok()) read += *chunk;
        for (auto n = sub->next(std::chrono::milliseconds(0)); n.chunk; n = sub->next(std::chrono::milliseconds(0)))
          copied += *n.chunk;
        return read.find("two") != std::string::npos && copied.find("two") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << "read: " << read << " copied: " << copied;
  EXPECT_LT(read.find("one"), read.find("two"));
  EXPECT_EQ(terminals.active_count(), 1u);

  terminals.remove(*id);
  terminals.remove(*id);  // an unknown id does nothing
  EXPECT_EQ(terminals.active_count(), 0u);
  auto gone = terminals.read(*id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text().shown(words_for_test()), "Unavailable remote pty id");
  EXPECT_EQ(terminals.write_input(*id, "x").error().text().shown(words_for_test()), "Unavailable remote pty id");
  // The gateway's handle outlives the removal; the terminal has ended for it.
  ASSERT_TRUE(testing::wait_until([&] { return sub->next(std::chrono::milliseconds(100)).ended; },
                                  std::chrono::seconds(120)));
  EXPECT_FALSE((*t)->send_data("late"));
}

// A bounded command that outlives its limit fails as a time-out by its kind,
// so callers tell it apart without reading its words; one that overflows its
// output ceiling fails otherwise.
TEST_F(ScriptDrivenSshPool, BoundedCommandsTellATimeOutByItsKind) {
  // The overflow's limit is a hang's: a loaded machine can take seconds to
  // open the channel, which a one-second limit would count as a time-out.
  struct Case {
    std::string command;
    std::size_t ceiling;
    std::chrono::seconds limit;
    bool timed_out;
  };
  const Case cases[] = {{kUntilClosed, 0, std::chrono::seconds(1), true},
                        {"head -c 100000 /dev/zero", 1000, std::chrono::seconds(300), false}};
  for (const auto& c : cases) {
    RunOptions o;
    o.limit = c.limit;
    o.max_output = c.ceiling;
    auto r = pool->run("h", c.command, o);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().kind() == AppError::Kind::TimedOut, c.timed_out) << c.command << ": " << r.error().text().shown(words_for_test());
  }
  auto quick = pool->run("h", "echo fine", RunOptions{});
  ASSERT_TRUE(quick.ok()) << quick.error().text().shown(words_for_test());
  EXPECT_EQ(quick->out, "fine\n");
}

// git's output on a host reaches the caller while git still runs: the host's
// command waits on a pipe that only the first piece's receiver writes to, so
// a runner that gathered the output first would wait out its limit. A diff
// read that way (many pieces) is the same text the local diff gives.
TEST_F(ScriptDrivenSshPool, GitOutputOnAHostIsPassedOnWhileGitRuns) {
  testing::TempDir dir;
  const std::string fifo = (dir.path() / "go").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  git::RemoteRunner runner(*pool, "h", dir.path().string());
  std::vector<std::string> pieces;
  auto run = runner.run_streamed({"-c", "alias.halves=!printf first; read x < " + fifo + "; printf rest", "halves"},
                                 std::chrono::seconds(60), [&](std::string_view piece) {
                                   if (pieces.empty()) {
                                     const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                                     ASSERT_GE(fd, 0);
                                     EXPECT_EQ(::write(fd, "go\n", 3), 3);
                                     ::close(fd);
                                   }
                                   pieces.emplace_back(piece);
                                 });
  ASSERT_TRUE(run.ok()) << run.error().text().shown(words_for_test());
  EXPECT_TRUE(run->ok()) << run->err;
  EXPECT_TRUE(run->out.empty());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "firstrest");
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), "first");

  const std::string repo = (dir.path() / "repo").string();
  auto made = pool->run("h",
                        "git init -q " + repo + " && cd " + repo +
                            " && for f in $(seq 1 30); do seq 1 4000 | sed \"s/$/ line of $f/\" > f$f.txt; done"
                            " && git add . && git -c user.name=t -c user.email=t@example.invalid commit -qm files"
                            " && sed -i 's/0 line/0 changed line/' f*.txt",
                        RunOptions{});
  ASSERT_TRUE(made.ok() && made->status == 0) << (made.ok() ? made->err : made.error().text().shown(words_for_test()));
  git::RemoteRunner remote(*pool, "h", repo);
  git::LocalRunner local(repo);
  auto gather = [](git::Runner& r, std::size_t& count) {
    std::string text;
    EXPECT_TRUE(git::write_diff(r, std::nullopt, false, [&](std::string_view p) {
                  text += p;
                  ++count;
                  return true;
                }).ok());
    return text;
  };
  std::size_t remote_pieces = 0, local_pieces = 0;
  const std::string there = gather(remote, remote_pieces);
  EXPECT_GT(there.size(), 1000000u);
  EXPECT_EQ(there, gather(local, local_pieces));
  EXPECT_GT(remote_pieces, 2u);
}

}  // namespace
}  // namespace brinvel::ssh
