#pragma once
// Failed authentications and pairings per client address. Ten failures
// within 60 s of the first lock the address out for 300 s; the window is
// fixed at its first failure, not sliding. A success forgets nothing: behind
// a NAT, a shared Wi-Fi or a reverse proxy the owner's phone and a guesser
// share one address, and the phone's requests must not wipe the guesser's
// count. IPv6 addresses count per /64 prefix: one machine usually holds a
// whole /64 and could otherwise step through addresses to keep guessing.
//
// The static token has a budget of its own across every address: twenty
// wrong tokens within ten minutes, from wherever they come, stop the static
// token from being accepted for fifteen minutes (paired devices, each with a
// token of its own, are not affected), so guessers spread over many
// addresses or /64s cannot keep guessing at the rate one address is allowed.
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
inline constexpr std::uint32_t kStaticTokenFailureBudget = 20;
inline constexpr std::chrono::seconds kStaticTokenWindow{600};
inline constexpr std::chrono::seconds kStaticTokenLockout{900};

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

  // The budget of the static token across all addresses: a wrong token
  // presented from any address counts once.
  Lock static_token_locked() const;
  Failure record_token_failure();

  // The key an address is counted under: an IPv4 address (also one mapped
  // into IPv6) as itself, any other IPv6 address as its /64 prefix.
  static std::string key_of(std::string_view address);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point window_start;
    std::uint32_t count = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  struct Rule {
    std::uint32_t threshold;
    std::chrono::seconds window, lockout;
  };
  static Lock lock_of(const Entry* e, std::chrono::steady_clock::time_point now);
  static Failure count(Entry& e, const Rule& rule, std::chrono::steady_clock::time_point now);
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::optional<Entry> static_token_;
};

}  // namespace brinvel::gateway
