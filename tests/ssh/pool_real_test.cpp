// The pool against the real sshd that tests/scripts/ssh_real.sh starts (it
// runs these cases with the server's port, pid, user and the client key in
// the environment): channels of many threads on one connection, and the
// watch thread noticing a dropped connection and reconnecting on its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "ssh/file_io.h"
#include "ssh/pool.h"
#include "ssh/remote_pty.h"

namespace brinvel::ssh {
namespace {

std::string need(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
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
    pool->set_emitter([this](const std::string& event, const std::string&) {
      std::lock_guard lk(mu);
      events.push_back(event);
    });
    auto c = pool->connect(ConnectRequest{"h", "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port)),
                                          need("BRINVEL_SSH_USER"), auth, std::nullopt});
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(c->kind, ConnectOutcome::Kind::FirstSeen);
  }
  void TearDown() override {
    if (pool) pool->shutdown();
  }
  std::vector<std::string> seen() {
    std::lock_guard lk(mu);
    return events;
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

// A host whose shell start-up prints a warning on standard error for every
// command (a .bashrc, an sshd at a debug level) still reads and writes files.
TEST_F(ScriptDrivenSshPool, FilesReadWhileTheShellWritesToStandardError) {
  auto rc = ssh_exec_collect(*pool, "h", "printf 'echo \"bashrc: warning\" >&2\\n' > ~/.bashrc");
  ASSERT_TRUE(rc.ok()) << rc.error().text();
  struct Restore {
    SshConnectionPool& pool;
    ~Restore() { (void)ssh_exec_collect(pool, "h", "rm -f ~/.bashrc"); }
  } restore{*pool};
  auto noisy = ssh_exec_collect(*pool, "h", "true");
  ASSERT_TRUE(noisy.ok());
  ASSERT_EQ(noisy->stderr_text, "bashrc: warning\n") << "the host's shell does not read ~/.bashrc";

  const std::string text = "first 'line'\n第二行 $HOME\n";
  ASSERT_TRUE(ssh_write_remote_file(*pool, "h", "~/noisy/file.txt", text).ok());
  auto read = ssh_read_remote_file(*pool, "h", "~/noisy/file.txt");
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, text);
  auto missing = ssh_read_remote_file(*pool, "h", "~/noisy/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "远程文件不存在: ~/noisy/none.txt");
  auto exists = ssh_remote_file_exists(*pool, "h", "~/noisy/file.txt");
  ASSERT_TRUE(exists.ok());
  EXPECT_TRUE(*exists);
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
    ASSERT_TRUE(testing::wait_until([&] { return pool->watcher_count() == 0; }, std::chrono::seconds(5)))
        << "round " << round << ": " << pool->watcher_count() << " watchers after the disconnect";
    auto c = pool->connect(request());
    ASSERT_TRUE(c.ok()) << c.error().text();
    EXPECT_EQ(pool->watcher_count(), 1u);
  }
  // A connect that replaces a connection dropped from the pool ends its watcher too.
  pool->evict("h");
  ASSERT_TRUE(pool->connect(request()).ok());
  ASSERT_TRUE(testing::wait_until([&] { return pool->watcher_count() == 1; }, std::chrono::seconds(5)))
      << pool->watcher_count() << " watchers";
}

TEST_F(ScriptDrivenSshPool, ReconnectsAfterTheConnectionDrops) {
  ASSERT_TRUE(ssh_exec_collect(*pool, "h", "true").ok());
  // The server's child for this connection ends; the listening server stays.
  std::ifstream children("/proc/" + server_pid + "/task/" + server_pid + "/children");
  std::vector<pid_t> pids;
  for (pid_t p; children >> p;) pids.push_back(p);
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGTERM);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        auto e = seen();
        return std::find(e.begin(), e.end(), "remote-host-reconnected") != e.end();
      },
      std::chrono::seconds(30)))
      << "events: " << seen().size();
  auto e = seen();
  EXPECT_EQ(e.front(), "remote-host-disconnected");
  EXPECT_EQ(std::count(e.begin(), e.end(), "remote-host-reconnected"), 1);
  EXPECT_TRUE(pool->is_connected("h"));
  auto again = ssh_exec_collect(*pool, "h", "echo back");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->stdout_text, "back\n");
  pool->disconnect("h");
  EXPECT_FALSE(pool->is_connected("h"));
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
  ASSERT_TRUE(id.ok()) << id.error().text();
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
  ASSERT_TRUE(exec.ok()) << exec.error().text();
  EXPECT_EQ(exec->stdout_text, "beside\n");

  std::string read, copied;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        if (auto chunk = terminals.read(*id, std::chrono::milliseconds(200)); chunk.ok()) read += *chunk;
        for (auto n = sub->next(std::chrono::milliseconds(0)); n.chunk; n = sub->next(std::chrono::milliseconds(0)))
          copied += *n.chunk;
        return read.find("two") != std::string::npos && copied.find("two") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << "read: " << read << " copied: " << copied;
  EXPECT_LT(read.find("one"), read.find("two"));
  EXPECT_EQ(terminals.active_count(), 1u);

  terminals.remove(*id);
  terminals.remove(*id);  // an unknown id does nothing
  EXPECT_EQ(terminals.active_count(), 0u);
  auto gone = terminals.read(*id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "Unavailable remote pty id");
  EXPECT_EQ(terminals.write_input(*id, "x").error().text(), "Unavailable remote pty id");
  // The gateway's handle outlives the removal; the terminal has ended for it.
  ASSERT_TRUE(testing::wait_until([&] { return sub->next(std::chrono::milliseconds(100)).ended; },
                                  std::chrono::seconds(10)));
  EXPECT_FALSE((*t)->send_data("late"));
}

// A bounded command that outlives its limit fails as a time-out by its kind,
// so callers tell it apart without reading its words; one that overflows its
// output ceiling fails otherwise.
TEST_F(ScriptDrivenSshPool, BoundedCommandsTellATimeOutByItsKind) {
  struct Case {
    std::string command;
    std::size_t ceiling;
    bool timed_out;
  };
  const Case cases[] = {{"sleep 5", 0, true}, {"head -c 100000 /dev/zero", 1000, false}};
  for (const auto& c : cases) {
    RunOptions o;
    o.limit = std::chrono::seconds(1);
    o.max_output = c.ceiling;
    auto r = pool->run("h", c.command, o);
    ASSERT_FALSE(r.ok()) << c.command;
    EXPECT_EQ(r.error().kind() == AppError::Kind::TimedOut, c.timed_out) << c.command << ": " << r.error().text();
  }
  auto quick = pool->run("h", "echo fine", RunOptions{});
  ASSERT_TRUE(quick.ok()) << quick.error().text();
  EXPECT_EQ(quick->out, "fine\n");
}

}  // namespace
}  // namespace brinvel::ssh
