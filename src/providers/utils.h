#pragma once
// Small helpers the providers share: reading agents' JSON-lines files line by
// line, file times as local-time texts, base64, private temporary folders.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_access.h"
#include "base/result.h"

namespace brinvel::providers {

// Reads a file line by line through a buffer; a line ends at "\n" and a "\r"
// before it is dropped. Lines are returned as bytes. A line longer than the
// agents' file reader's bound (JsonlReader::kMaxLineBytes) is never built
// whole: it is read through in the buffer's pieces and passed over (counted),
// or, for a reader whose lines are written back (a rewrite, which must lose
// none), it ends the reading (see too_long()).
class LineReader {
 public:
  enum class LongLines { Skip, Stop };
  static Result<LineReader> open(const std::filesystem::path& path, LongLines long_lines = LongLines::Skip);
  LineReader(LineReader&& o) noexcept
      : f_(o.f_), buf_(std::move(o.buf_)), pos_(o.pos_), len_(o.len_), failed_(o.failed_), long_lines_(o.long_lines_),
        max_line_(o.max_line_), skipped_(o.skipped_), too_long_(o.too_long_) {
    o.f_ = nullptr;
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader& operator=(LineReader&&) = delete;
  ~LineReader();
  // false at the end of the file, after a read error (see failed()) and,
  // stopping at long lines, at the first (see too_long()).
  bool next(std::string& line);
  bool failed() const { return failed_; }
  // How many lines over the bound were passed over so far.
  std::uint64_t skipped_lines() const { return skipped_; }
  // The reading stopped at a line over the bound.
  bool too_long() const { return too_long_; }
  std::size_t max_line() const { return max_line_; }
  // Another bound (tests reach it with small files).
  void set_max_line(std::size_t bytes) { max_line_ = bytes; }

 private:
  LineReader(std::FILE* f, LongLines long_lines);
  bool fill();
  // Drops the rest of the line being read, up to its line feed; false at
  // the end of the file or on a read error.
  bool skip_rest_of_line();
  std::FILE* f_ = nullptr;
  std::string buf_;
  size_t pos_ = 0, len_ = 0;
  bool failed_ = false;
  LongLines long_lines_ = LongLines::Skip;
  std::size_t max_line_;
  std::uint64_t skipped_ = 0;
  bool too_long_ = false;
};

// Parses one line as JSON; none for blank or invalid lines.
std::optional<Json> parse_json_line(std::string_view line);

// An RFC 3339 time as seconds since the epoch (fractions dropped).
std::optional<std::time_t> parse_rfc3339(std::string_view text);

class JsonlReader;
// Whether a record with a "timestamp" dates the transcript; each agent says
// which of its records' times count.
using DatesTranscript = std::function<bool(const Json& record)>;
// The last record in `tail` (the end of a JSON-lines transcript) that
// mentions "timestamp" and that `dates` accepts. Unless the tail is the whole
// file, its first line may be cut by the read and is skipped.
std::optional<Json> last_dated_record_in_tail(std::string_view tail, bool whole_file, const DatesTranscript& dates);
// The same over a transcript's end, read in windows from the end that grow
// while the last records are long (a big tool result): a few KiB at first,
// at most 16 MiB, past which the caller's fallback time stands.
std::optional<Json> last_dated_record(JsonlReader& file, const DatesTranscript& dates);
// Birth and modification times of a file, when the file system reports them.
std::optional<std::time_t> file_birth_time(const std::filesystem::path& p);
std::optional<std::time_t> file_modified_time(const std::filesystem::path& p);
// A file's birth and modification, by which a listing dates a session whose
// records name no time: this machine's file system's, or a host's for its
// own file (a copy's are the copy's, so a host's rows take the host's).
struct FileTimes {
  std::optional<std::time_t> born;
  std::optional<std::time_t> modified;
};
FileTimes file_times(const std::filesystem::path& p);


// A folder of the temporary directory that only this user can enter: created
// 0700, refused when it is a link or belongs to someone else.
Result<std::filesystem::path> private_temp_dir(const std::string& name);
// Writes a file that does not exist yet (O_EXCL|O_NOFOLLOW, mode 0600),
// complete or not at all; true when it was written, false when it existed.
Result<bool> write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Characters (Unicode scalar values) of a UTF-8 text.
size_t char_count(std::string_view s);
// The first n characters.
std::string_view take_chars(std::string_view s, size_t n);

// Whether anything exists at the path (errors count as no).
bool path_present(const std::filesystem::path& p);


}  // namespace brinvel::providers
