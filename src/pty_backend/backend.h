#pragma once
// The terminal backend: the one interface through which the program runs
// local terminals. Two implementations exist: the in-process backend, which
// owns the pseudo-terminals itself, and the RPC backend, whose terminals live
// in the pty host and outlive a restart of the program. Start-up registers
// exactly one of them as the managed `PtyBackend`.
//
// Every operation is safe to call from any thread at the same time as any
// other. Operations that wait (read, exit_status) block only their caller.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "pty_backend/broadcast.h"

namespace brinvel::pty_backend {

// Output exactly as the child wrote it.
using Bytes = std::string;

struct SpawnParams {
  std::string file;
  std::vector<std::string> args;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> session_id;
};

struct TerminalSnapshot {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  // Written into a terminal of cols x rows, redraws its screen.
  Bytes data;
};

struct ActiveTerminal {
  std::uint32_t id = 0;
  std::optional<std::string> session_id;
  bool operator==(const ActiveTerminal&) const = default;
};

// Live copies of a terminal's output (capacity 256 chunks).
using OutputChannel = Broadcast<Bytes>;
using OutputSubscription = OutputChannel::Receiver;
inline constexpr size_t kFanoutCapacity = 256;

// Texts the interface and other subsystems test.
inline constexpr const char* kUnavailablePid = "Unavailable pid";
inline constexpr const char* kReadTimeout = "read timeout";
inline constexpr const char* kEof = "EOF";
inline constexpr const char* kNoOsPid = "pty has no OS process id";
// A terminal id nobody holds: callers in the core test the kind (Gone), the
// interface the code, the user reads kUnavailablePid.
inline constexpr const char* kUnavailablePidCode = "UNAVAILABLE_PID";
inline AppError unavailable_pid(std::string message = kUnavailablePid) {
  return AppError::coded(AppError::Kind::Gone, kUnavailablePidCode, std::move(message));
}

class PtyBackend {
 public:
  virtual ~PtyBackend() = default;

  virtual Result<std::uint32_t> spawn(const SpawnParams& params) = 0;
  virtual Status<> write(std::uint32_t id, std::string_view data) = 0;
  // Waits for output (up to the read wait) and merges what has arrived.
  virtual Result<Bytes> read(std::uint32_t id) = 0;
  // What `read` would answer at once; nullopt when it would have to wait.
  // Lets a caller answer a streaming terminal without handing the wait to
  // another thread.
  virtual std::optional<Result<Bytes>> try_read(std::uint32_t id) {
    (void)id;
    return std::nullopt;
  }
  virtual Status<> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) = 0;
  virtual Status<> kill(std::uint32_t id) = 0;
  // Waits for the child's end and gives its exit code.
  virtual Result<std::uint32_t> exit_status(std::uint32_t id) = 0;
  virtual std::vector<ActiveTerminal> list_pty_with_session() = 0;
  virtual Result<std::uint32_t> restart(std::uint32_t id);
  virtual Result<TerminalSnapshot> snapshot(std::uint32_t id, bool include_history);
  virtual Status<> reset_screen(std::uint32_t id);
  virtual Result<OutputSubscription> subscribe_output(std::uint32_t id) = 0;
  // The age of the backend's record of the terminal (output does not reset it).
  virtual Result<std::chrono::nanoseconds> last_output_elapsed(std::uint32_t id) = 0;
  // The operating-system process id of the child.
  virtual Result<std::uint32_t> pid(std::uint32_t id) = 0;
  // The number of terminals, when the table is free this instant; nullopt
  // while another thread holds it (a health probe must never wait).
  virtual std::optional<size_t> try_count_terminals() = 0;
};

}  // namespace brinvel::pty_backend
