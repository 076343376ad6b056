/*
 * A Host owns one child process and the temporary directory holding its socket, from constructor
 * to destructor. The constructor spawns the binary that host_binary picks and polls the socket, so
 * backend() can connect straight afterwards. bench_bytes is independent of Host and only sizes a
 * run from the environment.
 */
#pragma once
// Shared by the terminal benchmarks: starting the real brinvel-pty-host next
// to the benchmark's own build, and connecting a client to it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pty_backend/client.h"
#include "pty_backend/rpc_backend.h"
#include "pty_backend/socket.h"

namespace brinvel::bench {

// build/bench/bench_x -> build/src/brinvel-pty-host, unless BRINVEL_PTY_HOST_BIN says otherwise.
inline std::string host_binary() {
  if (const char* b = std::getenv("BRINVEL_PTY_HOST_BIN")) return b;
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "src" / "brinvel-pty-host").string();
}

class Host {
 public:
  Host() {
    char tmpl[] = "/tmp/brinvel-pty-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/host.sock";
    std::string bin = host_binary();
    std::vector<std::string> args = {bin, "--socket", socket_};
    // These pointers borrow the buffers of args, so args must stay unchanged until the spawn call
    // returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ);
    // The spawn returns before the child listens, so probe for up to 200 rounds, 10 ms apart,
    // stopping at the first connection.
    for (int i = 0; i < 200 && !pty_backend::connect_unix(socket_, std::chrono::milliseconds(100)).ok(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Host() {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Only after waitpid has reaped the host, so it is no longer using the directory.
    std::filesystem::remove_all(dir_);
  }
  const std::string& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::shared_ptr<pty_backend::RpcBackend> backend() {
    auto client = pty_backend::PtyHostClient::connect(socket_, nullptr).value();
    return std::make_shared<pty_backend::RpcBackend>(std::move(client), nullptr);
  }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

inline std::uint64_t bench_bytes() {
  if (const char* b = std::getenv("PTY_BENCH_BYTES")) return std::strtoull(b, nullptr, 10);
  return 1ull << 30;
}

}  // namespace brinvel::bench
