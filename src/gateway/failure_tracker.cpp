/*
 * Counts failed attempts and turns a run of them into a timed lock, with the same arithmetic for
 * an address and for the static token. Both recorders find or create an Entry under the exclusive
 * lock and hand it to count with their own Rule; both queries take a shared lock and let lock_of
 * read the entry. Queries change nothing, so a lapsed lock stays stored until the next failure
 * resets it.
 */
#include "gateway/failure_tracker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace brinvel::gateway {

FailureTracker::FailureTracker(Clock clock) : clock_(std::move(clock)) {}

std::string FailureTracker::key_of(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> v6{};
  // Text that is not IPv6, a dotted IPv4 address included, is its own key.
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The last four bytes are the IPv4 address; printing them alone makes both spellings share one
  // count.
  if (std::equal(std::begin(kMapped), std::end(kMapped), v6.begin())) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, v6.data() + 12, buf, sizeof buf)) return buf;
    return text;
  }
  std::fill(v6.begin() + 8, v6.end(), 0);
  char buf[INET6_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET6, v6.data(), buf, sizeof buf)) return text;
  return std::string(buf) + "/64";
}

FailureTracker::Lock FailureTracker::lock_of(const Entry* e, std::chrono::steady_clock::time_point now) {
  if (!e || !e->locked_until || *e->locked_until <= now) return {};
  // The cast rounds down: 400 ms left would read as 0 while still locked, so the floor is 1.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*e->locked_until - now).count();
  return {true, static_cast<std::uint64_t>(std::max<long long>(1, left))};
}

FailureTracker::Failure FailureTracker::count(Entry& e, const Rule& rule, std::chrono::steady_clock::time_point now) {
  if (e.locked_until) {
    if (now < *e.locked_until) return {Outcome::StillLocked, e.count};
    // The lapsed lock gives way to an empty entry, and this failure counts as 1 below.
    e = Entry{now, 0, std::nullopt};
  }
  if (now - e.window_start > rule.window) {
    e.window_start = now;
    e.count = 1;
    return {Outcome::Counted, 1};
  }
  ++e.count;
  // With a threshold of 10 the tenth failure returns LockedNow; an eleventh returns StillLocked
  // and does not extend the lock.
  if (e.count >= rule.threshold) {
    e.locked_until = now + rule.lockout;
    return {Outcome::LockedNow, e.count};
  }
  return {Outcome::Counted, e.count};
}

FailureTracker::Lock FailureTracker::is_locked(std::string_view address) const {
  const auto key = key_of(address);
  const auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  return lock_of(it == entries_.end() ? nullptr : &it->second, now);
}

FailureTracker::Failure FailureTracker::record_failure(std::string_view address) {
  const auto key = key_of(address);
  const auto now = clock_();
  std::unique_lock lock(mu_);
  auto it = entries_.try_emplace(key, Entry{now, 0, std::nullopt}).first;
  return count(it->second, Rule{kFailureThreshold, kFailureWindow, kLockout}, now);
}

FailureTracker::Lock FailureTracker::static_token_locked() const {
  const auto now = clock_();
  std::shared_lock lock(mu_);
  return lock_of(static_token_ ? &*static_token_ : nullptr, now);
}

FailureTracker::Failure FailureTracker::record_token_failure() {
  const auto now = clock_();
  std::unique_lock lock(mu_);
  if (!static_token_) static_token_ = Entry{now, 0, std::nullopt};
  return count(*static_token_, Rule{kStaticTokenFailureBudget, kStaticTokenWindow, kStaticTokenLockout}, now);
}

}  // namespace brinvel::gateway
