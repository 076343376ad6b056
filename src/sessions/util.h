#pragma once
#include "base/time_text.h"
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

// The instant of an RFC 3339 text, as every reader of records parses it.
using time_text::Instant;
using time_text::parse_rfc3339_instant;
using time_text::whole_seconds_between;

// Modification time of a file in nanoseconds since the epoch.
std::optional<std::int64_t> mtime_nanos(const stdfs::path& p);

}  // namespace brinvel::sessions
