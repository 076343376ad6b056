#pragma once
// Small helpers of the session library: ids, times and the
// checks that keep names taken from the interface inside their folders.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::sessions {

namespace stdfs = std::filesystem;


// A name that can only ever mean one entry of one folder: not empty, not "."
// or "..", without "/" or NUL. Session ids and file names from the interface
// pass this before they become part of a path.
bool is_plain_component(std::string_view name);
// "非法的会话 ID: {}" unless the id is a plain path component.
Status<> check_session_id(std::string_view id);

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

// Modification time of a file in nanoseconds since the epoch.
std::optional<std::int64_t> mtime_nanos(const stdfs::path& p);

}  // namespace brinvel::sessions
