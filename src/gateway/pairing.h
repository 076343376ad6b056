#pragma once
// Pending pairings: each challenge carries a six-digit PIN and a one-time
// ticket (the secret inside the QR code), expires after 60 s and serves one
// device at most. Only the newest challenge stays pending: a new pairing
// replaces the one before, so a PIN guesser never faces several PINs at once.
// A challenge also dies after a few wrong PINs, so guessing one PIN needs
// far more than the attempts an address gets before its lockout.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"
#include "gateway/setting_decls.h"

namespace brinvel::gateway {

inline constexpr std::uint64_t kPairExpirySecs = 60;
// Wrong PINs or tickets one challenge survives.
inline constexpr std::uint32_t kPairAttemptsPerChallenge = 5;
// The key the phone decrypts the QR payload with (the setting `remote.pairPayloadKey`
// overrides it; the phone must carry the same key).
inline constexpr const char* kDefaultPairPayloadKey =
    "6f72766e2d7061697273696e672d7061796c6f61642d6b65792d763221a7c3e1";

struct PairSessionInfo {
  std::string challenge_id;
  std::string pin;
  std::string qr_payload;
  std::uint64_t expires_in_secs = kPairExpirySecs;
  static constexpr auto fields = std::make_tuple(
      field("challenge_id", &PairSessionInfo::challenge_id), field("pin", &PairSessionInfo::pin),
      field("qr_payload", &PairSessionInfo::qr_payload), field("expires_in_secs", &PairSessionInfo::expires_in_secs));
};

class PairCoordinator {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit PairCoordinator(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A new challenge replacing any pending one; `key_hex` seals the QR payload.
  PairSessionInfo start(const std::optional<std::string>& public_url, const std::string& key_hex);
  void cancel();
  // Takes the pending challenge when its PIN (or ticket) equals the one
  // given, compared in constant time. A wrong one counts against the challenge.
  bool take_by_pin(const std::string& pin);
  bool take_by_ticket(const std::string& ticket);
  bool pending();

 private:
  struct Challenge {
    std::string id;
    std::string pin;
    std::string ticket;
    std::chrono::steady_clock::time_point expires_at;
    std::uint32_t misses = 0;
  };
  bool take(const std::string& given, bool by_pin);
  Clock clock_;
  std::mutex mu_;
  std::optional<Challenge> challenge_;
};

// The QR plain text {"ticket":..,"url":..,"v":2} sealed with AES-256-GCM under
// the 64-hex-digit key: base64url(nonce | ciphertext | tag). Empty when the
// key is not 64 hex digits or sealing fails.
std::string seal_qr_payload(const std::string& ticket, const std::string& url, const std::string& key_hex);
// The inverse, for tests and tools that act as the phone.
std::optional<std::string> open_qr_payload(const std::string& payload, const std::string& key_hex);

// 32 random bytes as 64 lower-case hex digits.
std::string generate_device_token();

}  // namespace brinvel::gateway
