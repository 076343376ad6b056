#pragma once
// The terminals a phone reaches, in one id space: ids below 1000000 are the
// terminal backend's own; from 1000000 on they name terminals on connected
// hosts, held by the remote terminal manager.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "pty_backend/backend.h"
#include "ssh/remote_pty.h"

namespace brinvel::gateway {

inline constexpr std::uint32_t kRemotePtyIdBase = 1000000;
inline constexpr const char* kUnavailableRemotePty = "Unavailable remote pty id";

// Key names a phone may press and the bytes each writes.
std::optional<std::string> key_name_to_sequence(std::string_view name);
std::vector<std::string> supported_key_names();

// Removes the bracketed-paste markers from pasted text, so a paste cannot end
// the terminal's paste mode early and have the rest run as typed keys.
std::string strip_paste_markers(std::string_view text);

// The output of a local or a remote terminal as one stream of items: a chunk,
// a count of chunks lost by falling behind, the end, or nothing in the wait.
class TerminalOutput {
 public:
  using Received = pty_backend::OutputChannel::Received;
  TerminalOutput() = default;
  explicit TerminalOutput(pty_backend::OutputSubscription local) : local_(std::move(local)), is_local_(true) {}
  explicit TerminalOutput(std::shared_ptr<ssh::OutputSubscription> remote) : remote_(std::move(remote)) {}
  Received recv(std::chrono::milliseconds wait);

 private:
  pty_backend::OutputSubscription local_;
  std::shared_ptr<ssh::OutputSubscription> remote_;
  std::optional<std::string> pending_;  // a chunk held back behind its "lagged" report
  bool is_local_ = false;
};

class Terminals {
 public:
  using BackendGetter = std::function<std::shared_ptr<pty_backend::PtyBackend>()>;
  using RemoteGetter = std::function<std::shared_ptr<ssh::RemotePtyManager>()>;
  explicit Terminals(BackendGetter backend, RemoteGetter remote = {})
      : backend_(std::move(backend)), remote_(std::move(remote)) {}

  Result<TerminalOutput> subscribe(std::uint32_t id);
  Status<> write(std::uint32_t id, std::string_view bytes);
  Status<> kill(std::uint32_t id);
  // The screen as plain text; an Unsupported failure for a terminal without
  // a screen (a host's terminal, a backend that keeps none).
  Result<std::string> screen(std::uint32_t id);
  // Time since the terminal was spawned.
  Result<std::chrono::milliseconds> age(std::uint32_t id);
  // {"count","ids","items"}.
  Json list();

 private:
  Result<std::shared_ptr<pty_backend::PtyBackend>> local();
  Result<std::shared_ptr<ssh::RemotePtySession>> remote(std::uint32_t id);
  BackendGetter backend_;
  RemoteGetter remote_;
};

}  // namespace brinvel::gateway
