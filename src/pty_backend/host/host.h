#pragma once
// brinvel-pty-host: owns pseudo-terminals so that they outlive the workbench.
// It serves the pty-host protocol on a Unix-domain socket to one workbench
// connection at a time; hellos are awaited concurrently and for a bounded
// time, so a silent peer never holds up the workbench's reconnection. One
// thread reads every terminal (an epoll set). Each session keeps its recent
// output in a ring addressed by absolute offsets; snapshots replay it into a
// screen model built for the answer; a client
// that resubscribes from an offset the ring no longer holds is told how much
// it lost (gap_warning) and continues from the oldest byte still held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/result.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend {
class OutputLoop;
}  // namespace brinvel::pty_backend

namespace brinvel::pty_backend::host {

struct HostOptions {
  std::string socket_path;
  size_t ring_bytes = 2u * 1024 * 1024;
  size_t scrollback_lines = 2000;
  // A terminal that does not take its input for this long fails the write.
  std::chrono::milliseconds write_limit{10000};
  // A new connection that has not said hello within this is dropped.
  std::chrono::milliseconds hello_limit{5000};
  // An ended session whose exit went to a client that had not subscribed to
  // it (it was announced when that client connected) stays this long for a
  // subscriber to read its last output and status; one whose exit reached a
  // subscriber goes at once.
  std::chrono::milliseconds announced_exit_keep{60000};
};

class Session;
struct Connection;
struct WakeHub;


class PtyHost {
 public:
  explicit PtyHost(HostOptions options);
  ~PtyHost();

  Status<> listen();
  // Accepts until stop() or a shutdown request; each connection says hello
  // on a thread of its own, then connections are served one after the other.
  void run();
  // Safe from any thread.
  void stop();

 private:
  void greet_and_serve(UniqueFd fd);
  void serve(std::shared_ptr<Connection> conn);
  // Drops ended sessions whose exit has been read, or announced long enough ago.
  void reap_ended();
  void exit_read(const std::string& id, const std::shared_ptr<Session>& s);
  void handle(Connection& conn, std::string_view payload);
  std::shared_ptr<Session> find(const std::string& id);
  void kill_all();

  HostOptions options_;
  UniqueFd listener_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;  // sessions_, conn_, stopping_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<Connection> conn_;
  bool stopping_ = false;
  std::shared_ptr<WakeHub> hub_;
  std::unique_ptr<OutputLoop> loop_;
  std::mutex serve_mu_;  // one connection served at a time
  std::condition_variable stop_cv_;
  std::set<int> greeting_;  // connections still waiting for their hello (under mu_)
  int active_ = 0;          // connection threads still running (under mu_)
};

// The executable's entry: parses the options, listens and serves.
int run_main(int argc, char** argv);

}  // namespace brinvel::pty_backend::host
