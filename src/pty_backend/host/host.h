#pragma once
// brinvel-pty-host: owns pseudo-terminals so that they outlive the workbench.
// It serves the pty-host protocol on a Unix-domain socket to one workbench
// connection at a time. Each session keeps its recent output in a ring
// addressed by absolute offsets and a screen model for snapshots; a client
// that resubscribes from an offset the ring no longer holds is told how much
// it lost (gap_warning) and continues from the oldest byte still held.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend::host {

struct HostOptions {
  std::string socket_path;
  size_t ring_bytes = 2u * 1024 * 1024;
  size_t scrollback_lines = 2000;
  // A terminal that does not take its input for this long fails the write.
  std::chrono::milliseconds write_limit{10000};
};

class Session;
struct Connection;
struct WakeHub;

class PtyHost {
 public:
  explicit PtyHost(HostOptions options);
  ~PtyHost();

  Status<std::string> listen();
  // Serves connections one after the other until stop() or a shutdown request.
  void run();
  // Safe from any thread.
  void stop();

 private:
  void serve(UniqueFd fd);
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
};

// The executable's entry: parses the options, listens and serves.
int run_main(int argc, char** argv);

}  // namespace brinvel::pty_backend::host
