/*
 * Runs the pairing of a phone: start makes a challenge with a PIN and a ticket and returns the PIN
 * in the clear and the ticket sealed for the QR code. The coordinator's methods share one optional
 * challenge behind the mutex; a correct take, a cancel, expiry or too many misses empties it, and
 * takes then fail until the next start. The payload functions seal and open the JSON with the
 * nonce in front.
 */
#include "gateway/pairing.h"

#include <array>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/secrets.h"

namespace brinvel::gateway {

namespace {

std::optional<std::array<unsigned char, 32>> key_bytes(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  std::array<unsigned char, 32> out{};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make a byte: "a7" gives 10 * 16 + 7 = 167.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

std::string random_text(size_t n) {
  std::string bytes(n, '\0');
  // A failed random source throws, so no PIN, ticket or device token is built from the zeros in
  // the buffer.
  if (!db::random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n).ok())
    throw std::runtime_error("系统随机源不可用");
  return bytes;
}

// An absent or blank URL gives an empty string, which the QR payload then carries as its url.
std::string base_url_of(const std::optional<std::string>& public_url) {
  std::string url(public_url ? text::trim(*public_url) : std::string_view{});
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

PairCoordinator::PairCoordinator(Clock clock) : clock_(std::move(clock)) {}

PairSessionInfo PairCoordinator::start(const std::optional<std::string>& public_url, const std::string& key_hex) {
  Challenge c;
  c.id = uuid::new_v4();
  auto r = random_text(4);
  std::uint32_t n = (std::uint32_t(static_cast<unsigned char>(r[0])) << 24) |
                    (std::uint32_t(static_cast<unsigned char>(r[1])) << 16) |
                    (std::uint32_t(static_cast<unsigned char>(r[2])) << 8) | std::uint32_t(static_cast<unsigned char>(r[3]));
  char pin[8];
  // The width of six keeps leading zeros: 4294000042 % 1000000 is 42 and prints as 000042.
  std::snprintf(pin, sizeof pin, "%06u", n % 1000000u);
  c.pin = pin;
  c.ticket = encoding::base64url_encode(random_text(32));
  c.expires_at = clock_() + std::chrono::seconds(kPairExpirySecs);
  // Copied from c before c is moved into challenge_. A malformed key leaves qr_payload empty, but
  // the challenge still becomes pending and its PIN can be taken.
  PairSessionInfo info{c.id, c.pin, seal_qr_payload(c.ticket, base_url_of(public_url), key_hex), kPairExpirySecs};
  std::lock_guard lock(mu_);
  challenge_ = std::move(c);
  return info;
}

void PairCoordinator::cancel() {
  std::lock_guard lock(mu_);
  challenge_.reset();
}

bool PairCoordinator::pending() {
  std::lock_guard lock(mu_);
  if (challenge_ && challenge_->expires_at <= clock_()) challenge_.reset();
  return challenge_.has_value();
}

bool PairCoordinator::take(const std::string& given, bool by_pin) {
  std::lock_guard lock(mu_);
  if (!challenge_) return false;
  // The deadline itself already counts as expired.
  if (challenge_->expires_at <= clock_()) {
    challenge_.reset();
    return false;
  }
  if (hash::constant_time_equal(by_pin ? challenge_->pin : challenge_->ticket, given)) {
    // Cleared under the same lock as the comparison, so of two threads giving the right PIN only
    // one gets true.
    challenge_.reset();
    return true;
  }
  // PINs and tickets share one counter. The fifth miss drops the challenge, and even the right PIN
  // then fails.
  if (++challenge_->misses >= kPairAttemptsPerChallenge) challenge_.reset();
  return false;
}

bool PairCoordinator::take_by_pin(const std::string& pin) { return take(pin, true); }
bool PairCoordinator::take_by_ticket(const std::string& ticket) { return take(ticket, false); }

std::string seal_qr_payload(const std::string& ticket, const std::string& url, const std::string& key_hex) {
  auto key = key_bytes(key_hex);
  if (!key) return {};
  Json plain = Json::object();
  plain["ticket"] = ticket;
  plain["url"] = url;
  plain["v"] = 2;
  std::array<unsigned char, 12> nonce{};
  if (!db::random_bytes(nonce.data(), nonce.size()).ok()) return {};
  auto sealed = db::aes_gcm_seal(key->data(), nonce.data(), plain.dump());
  if (!sealed.ok()) return {};
  return encoding::base64url_encode(std::string(reinterpret_cast<const char*>(nonce.data()), nonce.size()) +
                                    sealed.value());
}

std::optional<std::string> open_qr_payload(const std::string& payload, const std::string& key_hex) {
  auto key = key_bytes(key_hex);
  auto raw = encoding::base64url_decode(payload);
  // A 12-byte nonce and a 16-byte GCM tag are the least a sealed payload holds; the substr below
  // relies on it.
  if (!key || !raw || raw->size() < 12 + 16) return std::nullopt;
  return db::aes_gcm_open(key->data(), reinterpret_cast<const unsigned char*>(raw->data()), raw->substr(12));
}

std::string generate_device_token() { return encoding::hex_encode(random_text(32)); }

}  // namespace brinvel::gateway
