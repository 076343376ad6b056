#pragma once
// Failed authentications and pairings per client address. Ten failures
// within 60 s of the first lock the address out for 300 s; the window is
// fixed at its first failure, not sliding. A success from the address
// forgets it. IPv6 addresses count per /64 prefix: one machine usually holds
// a whole /64 and could otherwise step through addresses to keep guessing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace brinvel::gateway {

inline constexpr std::uint32_t kFailureThreshold = 10;
inline constexpr std::chrono::seconds kFailureWindow{60};
inline constexpr std::chrono::seconds kLockout{300};

class FailureTracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit FailureTracker(Clock clock = [] { return std::chrono::steady_clock::now(); });

  struct Lock {
    bool locked = false;
    std::uint64_t remaining_secs = 0;
  };
  enum class Outcome { Counted, LockedNow, StillLocked };
  struct Failure {
    Outcome outcome = Outcome::Counted;
    std::uint32_t count = 0;
  };

  Lock is_locked(std::string_view address) const;
  Failure record_failure(std::string_view address);
  void reset_failures(std::string_view address);

  // The key an address is counted under: an IPv4 address (also one mapped
  // into IPv6) as itself, any other IPv6 address as its /64 prefix.
  static std::string key_of(std::string_view address);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace brinvel::gateway
