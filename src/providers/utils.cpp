/*
 * Helpers for reading agents' transcript files and for handling files, times and UTF-8 text.
 * LineReader reads a file forward through one buffer with a bound on line length, while
 * last_dated_record searches from the end in growing windows and hands each to
 * last_dated_record_in_tail. The file helpers report a missing time or path as none or false, and
 * the two that create something return the system error.
 */
#include "providers/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include "base/env.h"
#include "base/text.h"
#include "base/time_text.h"
#include "providers/jsonl_reader.h"

namespace brinvel::providers {

namespace stdfs = std::filesystem;

// Takes ownership of `f`, which the destructor closes.
LineReader::LineReader(std::FILE* f, LongLines long_lines)
    : f_(f), buf_(8192, '\0'), long_lines_(long_lines), max_line_(JsonlReader::kMaxLineBytes) {}

LineReader::~LineReader() {
  if (f_) std::fclose(f_);
}

Result<LineReader> LineReader::open(const stdfs::path& path, LongLines long_lines) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return AppError::io(std::error_code(errno, std::generic_category()));
  return LineReader(f, long_lines);
}

// Overwrites the buffer, so call it only when its bytes are used up. False means end of file or a
// read error; only the error sets failed_.
bool LineReader::fill() {
  if (!f_) return false;
  len_ = std::fread(buf_.data(), 1, buf_.size(), f_);
  pos_ = 0;
  if (len_ == 0) {
    if (std::ferror(f_)) failed_ = true;
    return false;
  }
  return true;
}

// False means the end, a read error, or an overlong line in Stop mode, after which each further
// call is false too. A last line without a line feed still counts: "a\nb" gives "a" and "b", and
// "a\n" gives only "a".
bool LineReader::next(std::string& line) {
  if (too_long_) return false;
  line.clear();
  bool any = false;
  for (;;) {
    if (pos_ >= len_ && !fill()) {
      if (failed_) return false;
      if (!any) return false;
      break;
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
    // A "\r" before the line feed is no part of the line.
    const size_t kept = line.size() + n - (nl && n > 0 && start[n - 1] == '\r' ? 1 : 0);
    // Checked before appending, so an overlong line is never gathered in full.
    if (kept > max_line_) {
      if (long_lines_ == LongLines::Stop) {
        too_long_ = true;
        line.clear();
        return false;
      }
      ++skipped_;
      line.clear();
      // Forgets the skipped line, so that a file ending right after it does not yield an empty
      // one.
      any = false;
      if (nl) {
        pos_ += n + 1;
      } else {
        pos_ = len_;
        if (!skip_rest_of_line()) return false;
      }
      continue;
    }
    line.append(start, n);
    if (nl) {
      pos_ += n + 1;
      break;
    }
    pos_ = len_;
  }
  // Done on the joined line, because "\r" and "\n" may have come from different buffers.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool LineReader::skip_rest_of_line() {
  for (;;) {
    if (!fill()) return false;
    if (const void* nl = std::memchr(buf_.data(), '\n', len_)) {
      pos_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
      return true;
    }
    pos_ = len_;
  }
}

// None for a blank line or broken JSON, without throwing. The text `null` is valid and gives a
// null value, so callers check the type.
std::optional<Json> parse_json_line(std::string_view line) {
  auto t = text::trim(line);
  if (t.empty()) return std::nullopt;
  Json j = Json::parse(t.begin(), t.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> last_dated_record_in_tail(std::string_view tail, bool whole_file, const DatesTranscript& dates) {
  size_t end = tail.size();
  while (end > 0) {
    size_t nl = tail.rfind('\n', end - 1);
    // Without a line feed before it, the first piece may be cut off at the window's edge, so it is
    // read only when the tail is the whole file.
    if (nl == std::string_view::npos && !whole_file) break;
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view raw = tail.substr(start, end - start);
    end = nl == std::string_view::npos ? 0 : nl;
    // A cheap byte search that spares parsing lines without the key.
    if (!has_bytes(raw, "\"timestamp\"")) continue;
    // Declared outside the branch because `raw` may point into it until the line is parsed.
    std::string repaired;
    if (!text::is_valid_utf8(raw)) {
      repaired = text::lossy_utf8(raw);
      raw = repaired;
    }
    auto j = parse_json_line(raw);
    if (j && j->is_object() && dates(*j)) return j;
  }
  return std::nullopt;
}

std::optional<Json> last_dated_record(JsonlReader& file, const DatesTranscript& dates) {
  constexpr std::uint64_t kFirstWindow = 4096, kMaxWindow = 16ULL << 20;
  // A record found in a small window is the one a larger window finds first,
  // so the window grows only while none is found.
  for (std::uint64_t window = kFirstWindow;; window *= 4) {
    std::uint64_t from = file.size() > window ? file.size() - window : 0;
    auto bytes = file.read_at(from, static_cast<size_t>(std::min(window, file.size())));
    if (auto j = last_dated_record_in_tail(bytes, from == 0, dates)) return j;
    // Windows go 4096, 16384 and so on up to 16 MiB. A file of 10000 bytes is read from offset
    // 5904 first, then whole, as 16384 exceeds its size.
    if (from == 0 || window >= kMaxWindow) return std::nullopt;
  }
}

std::optional<std::time_t> parse_rfc3339(std::string_view s) {
  // One reading of an agent's times for every reader: the listing, the search
  // and the statistics date the same record the same way.
  auto at = time_text::parse_rfc3339_instant(s);
  if (!at) return std::nullopt;
  return static_cast<std::time_t>(at->secs);
}

std::optional<std::time_t> file_birth_time(const stdfs::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
  // statx can succeed on a filesystem that keeps no birth time; the mask tells whether the field
  // was filled.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<std::time_t>(sx.stx_btime.tv_sec);
}

std::optional<std::time_t> file_modified_time(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

FileTimes file_times(const stdfs::path& p) { return {file_birth_time(p), file_modified_time(p)}; }

Result<stdfs::path> private_temp_dir(const std::string& name) {
  stdfs::path dir = env::temp_dir() / (name + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return AppError::io(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // lstat does not follow a link, so a symlink under this name is refused. Type and owner are
  // checked before chmod, which would follow one.
  if (::lstat(dir.c_str(), &st) != 0) return AppError::io(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return AppError::io("临时目录不安全（不是本用户的目录）: " + dir.string());
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return AppError::io(std::error_code(errno, std::generic_category()));
  return dir;
}

// True when this call created the file, false when the name was already taken, in which case the
// existing file is left alone.
Result<bool> write_new_private_file(const stdfs::path& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  // Written under a unique name and linked into place, so the final name
  // never shows a partial file.
  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp" + std::to_string(rd()) + std::to_string(rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return AppError::io(std::error_code(errno, std::generic_category()));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close and unlink may change errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return AppError::io(std::error_code(e, std::generic_category()));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // link fails with EEXIST where rename would replace the file, so of two concurrent writers one
  // gets true and the other false.
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return false;
    return AppError::io(std::error_code(e, std::generic_category()));
  }
  return true;
}

namespace {

// Eight bytes of `s` from `i`, as one word.
std::uint64_t word_at(std::string_view s, size_t i) {
  // Copied because the address need not be aligned; the caller ensures that eight bytes remain.
  std::uint64_t w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return w;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

}  // namespace

size_t char_count(std::string_view s) {
  // A character starts at every byte but a continuation byte (10xxxxxx),
  // counted eight bytes at a time.
  size_t n = 0, i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    const std::uint64_t w = word_at(s, i);
    // Shifting moves each byte's bit 6 onto bit 7, so the high bit survives only in 10xxxxxx
    // bytes. "abcdefé" is eight bytes with one such byte, giving 7.
    n += 8 - static_cast<size_t>(__builtin_popcountll(w & ~(w << 1) & kHighBits));
  }
  for (; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view take_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    // Eight ASCII bytes are eight characters.
    if (count + 8 <= n && i + 8 <= s.size() && !(word_at(s, i) & kHighBits)) {
      i += 8;
      count += 8;
      continue;
    }
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the start of the character after the n-th, so the continuation bytes of the n-th
      // are kept: one character of "éa" is two bytes. The result is a view into `s`.
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return s.substr(0, i);
}

// Follows symlinks, so a link with a missing target is absent, as is a path that cannot be
// examined.
bool path_present(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace brinvel::providers
