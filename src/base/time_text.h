#pragma once
// Times as text: local wall-clock texts for people and RFC 3339 texts with
// the local offset for files that other programs read.
#include <cstdint>
#include <ctime>
#include <string>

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

}  // namespace brinvel::time_text
