#pragma once
// Times as text: local wall-clock texts for people and RFC 3339 texts with
// the local offset for files that other programs read.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::time_text {

inline constexpr const char* kLocalDateTime = "%Y-%m-%d %H:%M:%S";

// The time in the local zone through a strftime format; empty when the time
// cannot be represented.
std::string local(std::time_t t, const char* format = kLocalDateTime);
// The current local time through a strftime format.
std::string local_now(const char* format = kLocalDateTime);

// "2024-05-01T10:20:30+08:00" in the local zone. Nanoseconds appear only when
// not zero, as the shortest of 3, 6 or 9 digits that holds them exactly.
std::string rfc3339_local(std::int64_t secs, std::int64_t nanos = 0);
std::string rfc3339_local_now();

// An RFC 3339 instant (relaxed: "T", "t" or a blank between date and time,
// "Z", "z", "±hh:mm", "±hhmm" or " UTC" as offset): seconds since the epoch
// and nanoseconds.
struct Instant {
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
};
std::optional<Instant> parse_rfc3339_instant(std::string_view text);
// Whole seconds of a - b, truncated toward zero.
std::int64_t whole_seconds_between(const Instant& a, const Instant& b);


}  // namespace brinvel::time_text
