#pragma once
// The one reader of the agents' JSON-lines files for listings, titles,
// messages and token sums. A listing reads thousands of transcripts, so the
// reader keeps to what that needs: one descriptor per file (its size and
// times come from it, no extra stat by path), large reads into one buffer
// that grows only for a line longer than it, lines handed out as views into
// that buffer (no copy per line), and windows at the head or the tail read
// by position so that a title costs a few KiB of a long file.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::providers {

class JsonlReader {
 public:
  // How the file will be read, so the kernel reads ahead only when it pays.
  enum class Access {
    Whole,    // line by line from the start to the end
    Windows,  // a head and a tail window of a longer file
  };
  // A whole read takes the file in blocks of kBlock (a file up to it in one
  // read), a read of windows in blocks of kWindowBlock (a title needs the
  // first lines only); a line longer than a block grows the buffer.
  static constexpr size_t kBlock = 1024 * 1024;
  static constexpr size_t kWindowBlock = 256 * 1024;
  // A line longer than this is skipped whole, never built: an agent's file
  // with a line of hundreds of MiB (a runaway tool output) is read in the
  // memory of its other lines. The lines skipped are counted.
  static constexpr size_t kMaxLineBytes = 64 * 1024 * 1024;

  // Opens a file without blocking on a pipe; what is no regular file opens
  // but its reads fail (see is_regular()).
  static Result<JsonlReader> open(const std::filesystem::path& path, Access access = Access::Whole);
  JsonlReader(JsonlReader&& o) noexcept;
  JsonlReader(const JsonlReader&) = delete;
  JsonlReader& operator=(const JsonlReader&) = delete;
  JsonlReader& operator=(JsonlReader&&) = delete;
  ~JsonlReader();

  // The next line without its "\n" and one trailing "\r"; the view is valid
  // until the next call. A last line without a line feed is a line too.
  // false at the end of the file or after a read error (see failed()).
  bool next(std::string_view& line);
  bool failed() const { return failed_; }
  // How many lines over the bound were skipped so far.
  std::uint64_t skipped_lines() const { return skipped_; }
  // Another bound for the lines (tests reach the bound with small files).
  void set_max_line(size_t bytes) { max_line_ = bytes; }
  // Starts the lines over from the beginning of the file.
  void rewind();
  // Starts the lines at this offset of the file (a line's first byte).
  void start_at(std::uint64_t offset);
  // The file offset after the last line handed out, and whether that line
  // ended with its line feed (a line still being written may not).
  std::uint64_t offset() const { return buf_offset_ + pos_; }
  bool last_line_ended() const { return last_ended_; }

  // Up to `n` bytes from `offset`; fewer at the end of the file or on a read
  // error (failed() then tells).
  std::string read_at(std::uint64_t offset, size_t n);
  // The same into `buf`, which keeps its room from call to call (a search
  // reads a window of every file): it is grown to at least `n` bytes and
  // never shrunk, and the bytes read are its first ones; returns how many.
  size_t read_at(std::uint64_t offset, size_t n, std::string& buf);

  // Asks the kernel to start reading these bytes now, so that windows read
  // one after the other wait on the disk together.
  void will_need(std::uint64_t offset, size_t n) const;

  // The file as it was when it was opened.
  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }
  bool is_regular() const { return S_ISREG(st_.st_mode); }
  std::int64_t mtime_sec() const { return static_cast<std::int64_t>(st_.st_mtim.tv_sec); }
  std::int64_t mtime_nsec() const { return static_cast<std::int64_t>(st_.st_mtim.tv_nsec); }

 private:
  JsonlReader(int fd, const struct stat& st, size_t block) : fd_(fd), st_(st), block_(block) {}
  bool fill();
  // Drops the line being read up to its line feed; false at the end of the
  // file or on a read error.
  bool skip_rest_of_line();
  // Buffers go back to their thread for its next file: a scan reads
  // thousands of files on each thread, and fresh memory for every one costs
  // more in page faults than the reading does.
  void release_buffer();

  int fd_ = -1;
  struct stat st_ {};
  size_t block_ = kBlock;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0, pos_ = 0, len_ = 0;
  // The file offset of buf_[0]: a rewind before the first refill needs no read.
  std::uint64_t buf_offset_ = 0;
  bool eof_ = false, failed_ = false, last_ended_ = true;
  size_t max_line_ = kMaxLineBytes;
  std::uint64_t skipped_ = 0;
};

// The first position of `needle` in `hay`, byte for byte; npos when there is
// none. Listings test every line of a file for a few fixed markers, so this
// compares 16 positions at a time by the needle's first and last bytes.
size_t find_bytes(std::string_view hay, std::string_view needle);
inline bool has_bytes(std::string_view hay, std::string_view needle) {
  return find_bytes(hay, needle) != std::string_view::npos;
}

}  // namespace brinvel::providers
