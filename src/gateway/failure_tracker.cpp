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
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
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

FailureTracker::Lock FailureTracker::is_locked(std::string_view address) const {
  const auto key = key_of(address);
  const auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.locked_until || *it->second.locked_until <= now) return {};
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
  return {true, static_cast<std::uint64_t>(std::max<long long>(1, left))};
}

FailureTracker::Failure FailureTracker::record_failure(std::string_view address) {
  const auto key = key_of(address);
  const auto now = clock_();
  std::unique_lock lock(mu_);
  auto [it, fresh] = entries_.try_emplace(key, Entry{now, 0, std::nullopt});
  Entry& e = it->second;
  if (e.locked_until) {
    if (now < *e.locked_until) return {Outcome::StillLocked, e.count};
    e = Entry{now, 0, std::nullopt};
  }
  if (now - e.window_start > kFailureWindow) {
    e.window_start = now;
    e.count = 1;
    return {Outcome::Counted, 1};
  }
  ++e.count;
  if (e.count >= kFailureThreshold) {
    e.locked_until = now + kLockout;
    return {Outcome::LockedNow, e.count};
  }
  return {Outcome::Counted, e.count};
}

void FailureTracker::reset_failures(std::string_view address) {
  const auto key = key_of(address);
  std::unique_lock lock(mu_);
  entries_.erase(key);
}

}  // namespace brinvel::gateway
