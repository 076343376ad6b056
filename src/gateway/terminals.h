#pragma once
// The terminals a phone reaches, in one id space: ids below 1000000 are the
// terminal backend's own; from 1000000 on they name remote terminals, which
// this side does not hold (yet): they answer as unavailable.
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

namespace brinvel::gateway {

inline constexpr std::uint32_t kRemotePtyIdBase = 1000000;
inline constexpr const char* kUnavailableRemotePty = "Unavailable remote pty id";

// Key names a phone may press and the bytes each writes.
std::optional<std::string> key_name_to_sequence(std::string_view name);
std::vector<std::string> supported_key_names();

// Removes the bracketed-paste markers from pasted text, so a paste cannot end
// the terminal's paste mode early and have the rest run as typed keys.
std::string strip_paste_markers(std::string_view text);

class Terminals {
 public:
  using BackendGetter = std::function<std::shared_ptr<pty_backend::PtyBackend>()>;
  explicit Terminals(BackendGetter backend) : backend_(std::move(backend)) {}

  Result<pty_backend::OutputSubscription> subscribe(std::uint32_t id);
  Status<> write(std::uint32_t id, std::string_view bytes);
  Status<> kill(std::uint32_t id);
  // The screen as plain text; "screen unsupported for this pty" for a
  // terminal without a screen.
  Result<std::string> screen(std::uint32_t id);
  // Time since the terminal was spawned.
  Result<std::chrono::milliseconds> age(std::uint32_t id);
  // {"count","ids","items"}.
  Json list();

 private:
  Result<std::shared_ptr<pty_backend::PtyBackend>> local();
  BackendGetter backend_;
};

}  // namespace brinvel::gateway
