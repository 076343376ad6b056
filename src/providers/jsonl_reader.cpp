#include "providers/jsonl_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brinvel::providers {

namespace {

AppError errno_error(int e) { return AppError::io(std::error_code(e, std::generic_category())); }

// The buffer the thread's last reader left: one block, kept for the next
// file read on this thread. A buffer grown for a long line is not kept.
struct SpareBuffer {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};
thread_local SpareBuffer spare;

}  // namespace

Result<JsonlReader> JsonlReader::open(const std::filesystem::path& path, Access access) {
  // O_NONBLOCK so that a pipe named like a session file never hangs the
  // listing; it changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  if (S_ISREG(st.st_mode)) ::posix_fadvise(fd, 0, 0, access == Access::Whole ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_RANDOM);
  return JsonlReader(fd, st, access == Access::Whole ? kBlock : kWindowBlock);
}

JsonlReader::JsonlReader(JsonlReader&& o) noexcept
    : fd_(o.fd_),
      st_(o.st_),
      block_(o.block_),
      buf_(std::move(o.buf_)),
      cap_(o.cap_),
      pos_(o.pos_),
      len_(o.len_),
      buf_offset_(o.buf_offset_),
      eof_(o.eof_),
      failed_(o.failed_),
      last_ended_(o.last_ended_),
      max_line_(o.max_line_),
      skipped_(o.skipped_) {
  o.fd_ = -1;
}

JsonlReader::~JsonlReader() {
  if (fd_ >= 0) ::close(fd_);
  release_buffer();
}

void JsonlReader::release_buffer() {
  // Kept only when it is a whole block: a smaller one was sized for a small
  // file, a larger one grown for a long line.
  if (buf_ && cap_ == kBlock && spare.cap == 0) {
    spare.buf = std::move(buf_);
    spare.cap = cap_;
  }
  buf_.reset();
  cap_ = 0;
}

bool JsonlReader::fill() {
  // Keep the unfinished line at the front; grow only when it fills the buffer.
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, len_ - pos_);
    buf_offset_ += pos_;
    len_ -= pos_;
    pos_ = 0;
  }
  if (cap_ == 0 && spare.cap != 0 && block_ == kBlock) {
    buf_ = std::move(spare.buf);
    cap_ = spare.cap;
    spare.cap = 0;
  }
  if (len_ == cap_) {
    // A whole read takes a whole block, which goes back to the thread after;
    // pages it never reaches are never touched.
    size_t cap = cap_                ? cap_ * 2
                 : block_ == kBlock ? kBlock
                                    : std::min<size_t>(block_, std::max<size_t>(size() + 1, 4096));
    // Left uninitialised: every byte used is read into it first.
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (len_) std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + len_, cap_ - len_);
    if (n > 0) {
      len_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    failed_ = true;
    return false;
  }
}

bool JsonlReader::next(std::string_view& line) {
  size_t scanned = pos_;
  for (;;) {
    if (failed_) return false;
    const char* base = buf_.get();
    const void* nl = scanned < len_ ? std::memchr(base + scanned, '\n', len_ - scanned) : nullptr;
    if (nl) {
      size_t end = static_cast<size_t>(static_cast<const char*>(nl) - base);
      line = std::string_view(base + pos_, end - pos_);
      pos_ = end + 1;
      last_ended_ = true;
      break;
    }
    if (eof_) {
      if (pos_ >= len_) return false;
      line = std::string_view(base + pos_, len_ - pos_);
      pos_ = len_;
      last_ended_ = false;
      break;
    }
    size_t seen = len_ - pos_;
    if (seen >= max_line_) {
      if (!skip_rest_of_line()) return false;
      scanned = pos_;
      continue;
    }
    fill();
    scanned = pos_ + seen;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

bool JsonlReader::skip_rest_of_line() {
  ++skipped_;
  for (;;) {
    // What the buffer holds of the line is dropped; the next read reuses it.
    pos_ = len_;
    if (eof_ || failed_) return false;
    fill();
    if (failed_) return false;
    if (const void* nl = std::memchr(buf_.get(), '\n', len_)) {
      pos_ = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get()) + 1;
      last_ended_ = true;
      return true;
    }
  }
}

void JsonlReader::rewind() {
  failed_ = false;
  skipped_ = 0;
  last_ended_ = true;
  if (buf_offset_ == 0) {
    pos_ = 0;
    return;
  }
  ::lseek(fd_, 0, SEEK_SET);
  buf_offset_ = 0;
  pos_ = len_ = 0;
  eof_ = false;
}

void JsonlReader::start_at(std::uint64_t offset) {
  failed_ = false;
  last_ended_ = true;
  eof_ = false;
  pos_ = len_ = 0;
  buf_offset_ = offset;
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) failed_ = true;
}

void JsonlReader::will_need(std::uint64_t offset, size_t n) const {
  if (fd_ >= 0) ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_WILLNEED);
}

std::string JsonlReader::read_at(std::uint64_t offset, size_t n) {
  std::string out;
  out.resize(read_at(offset, n, out));
  return out;
}

size_t JsonlReader::read_at(std::uint64_t offset, size_t n, std::string& buf) {
  if (offset >= size()) return 0;
  n = static_cast<size_t>(std::min<std::uint64_t>(n, size() - offset));
  if (buf.size() < n) buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed_ = true;
    break;
  }
  return got;
}

size_t find_bytes(std::string_view hay, std::string_view needle) {
  const size_t n = needle.size(), h = hay.size();
  if (n == 0) return 0;
  if (n > h) return std::string_view::npos;
  const char* p = hay.data();
  if (n == 1) {
    auto* hit = static_cast<const char*>(std::memchr(p, needle[0], h));
    return hit ? static_cast<size_t>(hit - p) : std::string_view::npos;
  }
  size_t i = 0;
#if defined(__SSE2__)
  // The first, second and last bytes together: in JSON a quote is common at
  // both ends of a quoted marker, so the ends alone match too often.
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i second = _mm_set1_epi8(needle[1]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + n - 1 + 16 <= h; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
    __m128i hits = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)),
                                 _mm_cmpeq_epi8(c, last));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    while (mask) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      const char* at = p + i + bit;
      size_t k = 2;
      while (k + 1 < n && at[k] == needle[k]) ++k;
      if (k + 1 >= n) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i + n <= h; ++i)
    if (p[i] == needle[0] && std::memcmp(p + i, needle.data(), n) == 0) return i;
  return std::string_view::npos;
}

}  // namespace brinvel::providers
