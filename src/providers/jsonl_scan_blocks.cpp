// The block scanner: a file read in large blocks, a line handed over only
// when its bytes hold the needle or a marker, its number counted only when
// asked; and what a search looks for in the raw bytes of a file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/casefold.h"
#include "base/cpus.h"
#include "base/text.h"
#include "providers/jsonl_reader.h"
#include "providers/jsonl_scan.h"
#include "providers/jsonl_scan_parts.h"

namespace brinvel::providers {

namespace {

size_t scan_find_in(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// The line that holds `hit`, a line starting at or before `from`: its start
// (the last line feed between `from` and the hit, looked for with the
// library's vector search, since a hit at the end of a long record would
// otherwise cost a byte-by-byte walk back over it) and its end (the line
// feed after it, or the block's end).
std::pair<size_t, size_t> line_around(std::string_view raw, size_t from, size_t hit) {
  size_t start = from;
  if (hit > from) {
    if (auto* nl = static_cast<const char*>(::memrchr(raw.data() + from, '\n', hit - from)))
      start = static_cast<size_t>(nl - raw.data()) + 1;
  }
  size_t end = raw.find('\n', hit);
  return {start, end == std::string_view::npos ? raw.size() : end};
}

}  // namespace

unsigned scan_threads() { return usable_cpus(); }

BlockLineScanner::BlockLineScanner(std::string needle, std::vector<std::string> raw_markers, bool decoded_needle,
                                   OccurrenceDismissal dismissal)
    : needle_(std::move(needle)),
      markers_(std::move(raw_markers)),
      decoded_needle_(decoded_needle),
      max_line_(JsonlReader::kMaxLineBytes) {
  ascii_ = std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  for (const auto& m : markers_) folded_markers_.push_back(text::fold_ascii(m));
  // Escape markers (a backslash and one byte) are looked for in the same
  // pass as an ASCII needle.
  one_pass_ = ascii_ && !needle_.empty() && std::all_of(markers_.begin(), markers_.end(), [](const std::string& m) {
                return m.size() == 2 && m[0] == '\\';
              });
  if (one_pass_)
    for (const auto& m : markers_)
      if (escape_seconds_.find(m[1]) == std::string::npos) escape_seconds_.push_back(m[1]);
  escapes_of_needle_only_ = decoded_needle_ && ascii_ && !needle_.empty();
  // Dismissing needs the escapes judged by what they spell: none of a
  // scanner whose markers count as written.
  if (one_pass_ && (markers_.empty() || escapes_of_needle_only_)) dismissal_ = dismissal;
  tracked_seconds_ = escape_seconds_;
  if (tracked_seconds_.find('u') == std::string::npos) tracked_seconds_.push_back('u');
  grow(kBlock);
}

void BlockLineScanner::grow(size_t cap) {
  std::unique_ptr<char[]> next(new char[cap]);
  if (raw_) std::memcpy(next.get(), raw_.get(), cap_);
  raw_ = std::move(next);
  cap_ = cap;
}

bool BlockLineScanner::scan(const std::filesystem::path& path,
                            const std::function<bool(std::string_view, std::uint64_t)>& on_line) {
  return scan_candidates(path, [&](const CandidateLine& c) { return on_line(c.text, c.number()); });
}

std::uint64_t CandidateLine::number() const { return scanner->current_line_number(); }

std::uint64_t BlockLineScanner::current_line_number() {
  // Lines are counted only when a caller asks: up to this block's start
  // once (blocks before may have been passed over uncounted), then from
  // the last line asked about to this one.
  if (!lines_known_) {
    if (!recount_lines()) {
      count_failed_ = true;  // a read error ends the file
      return 0;
    }
    counted_ = 0;
  }
  asked_ = true;
  if (cur_start_ > counted_) {
    line_no_ += count_newlines(cur_block_.substr(counted_, cur_start_ - counted_));
    counted_ = cur_start_;
  }
  return line_no_;
}

bool BlockLineScanner::scan_candidates(const std::filesystem::path& path,
                                       const std::function<bool(const CandidateLine&)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = fd;
  size_t have = 0;
  file_off_ = 0;
  line_no_ = 1;
  lines_known_ = true;
  count_failed_ = false;
  skipped_ = 0;
  bool eof = false, stopped = false;
  while (!eof && !stopped) {
    // What the buffer holds here is the start of one line; one over the
    // bound is passed over, never held whole.
    if (have >= max_line_) {
      if (!skip_long_line(have)) break;
      continue;
    }
    if (have == cap_) grow(cap_ * 2);  // a line longer than the buffer
    ssize_t n = ::read(fd, raw_.get() + have, cap_ - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) eof = true;
    have += static_cast<size_t>(n);
    size_t usable = have;
    if (!eof) {
      auto* nl = static_cast<const char*>(::memrchr(raw_.get(), '\n', have));
      if (!nl) continue;
      usable = static_cast<size_t>(nl - raw_.get()) + 1;
    }
    stopped = block(std::string_view(raw_.get(), usable), eof, on_line);
    std::memmove(raw_.get(), raw_.get() + usable, have - usable);
    have -= usable;
    file_off_ += usable;
  }
  ::close(fd);
  fd_ = -1;
  // A buffer grown for one very long line goes with its file: a search
  // keeps one block per thread, whatever lines it met. One grown for lines
  // of a few blocks is kept: freeing and taking it again for every such
  // file raised the allocator's threshold for fresh pages, so the threads'
  // heaps then held about 5 MiB of these blocks freed but not returned.
  if (cap_ > 4 * kBlock) {
    raw_.reset();
    grow(kBlock);
  }
  return stopped;
}

bool BlockLineScanner::skip_long_line(size_t& have) {
  ++skipped_;
  // Its line is counted again from the file when a number is asked.
  lines_known_ = false;
  file_off_ += have;
  have = 0;
  for (;;) {
    ssize_t n = ::read(fd_, raw_.get(), cap_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the end of the file, or a read error, ends it
    const auto got = static_cast<size_t>(n);
    auto* nl = static_cast<const char*>(std::memchr(raw_.get(), '\n', got));
    if (!nl) {
      file_off_ += got;
      continue;
    }
    const size_t through = static_cast<size_t>(nl - raw_.get()) + 1;
    file_off_ += through;
    std::memmove(raw_.get(), raw_.get() + through, got - through);
    have = got - through;
    return true;
  }
}

bool BlockLineScanner::recount_lines() {
  // The blocks before this one had no candidate and were not counted:
  // count the file's lines up to here once, now that a number is needed.
  std::uint64_t lines = 0;
  char buf[1 << 16];
  std::uint64_t off = 0;
  while (off < file_off_) {
    ssize_t n = ::pread(fd_, buf, static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, file_off_ - off)),
                        static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    lines += count_newlines(std::string_view(buf, static_cast<size_t>(n)));
    off += static_cast<std::uint64_t>(n);
  }
  line_no_ = 1 + lines;
  lines_known_ = true;
  return true;
}

bool BlockLineScanner::block_one_pass(std::string_view raw, const std::function<bool(const CandidateLine&)>& on_line) {
  // What lies at a place the pass stopped at: the needle, an escape that
  // counts (a "\\u" that cannot spell a character of the needle does not,
  // when the needle is looked for in decoded text), whether that escape is
  // a "\\u", and a "\\u" that is no marker but may spell a character of
  // the needle, looked for once an occurrence was dismissed (`spells`).
  struct Event {
    size_t at = std::string_view::npos;
    bool needle = false, escape = false, u = false, spells = false;
  };
  const size_t n = needle_.size();
  // Set once an occurrence in this block was dismissed: from then on the
  // pass also stops at the escapes that would bring a dismissed line back.
  bool tracking = false;
  auto next_event = [&](size_t from) {
    const std::string_view seconds = tracking ? std::string_view(tracked_seconds_) : std::string_view(escape_seconds_);
    const bool u_only = escapes_of_needle_only_ || tracking;
    Event e;
    for (size_t at = find_needle_or_escape(raw, needle_, seconds, u_only, from); at != std::string_view::npos;
         at = find_needle_or_escape(raw, needle_, seconds, u_only, at + 1)) {
      e.needle = at + n <= raw.size() && same_folded(raw.data() + at, needle_);
      e.escape = raw[at] == '\\' && at + 1 < raw.size() && escape_seconds_.find(raw[at + 1]) != std::string::npos;
      e.escape = e.escape && escape_counts(raw, at, needle_, escapes_of_needle_only_);
      e.u = e.escape && raw[at + 1] == 'u';
      e.spells = tracking && !e.escape && raw[at] == '\\' && at + 1 < raw.size() && raw[at + 1] == 'u' &&
                 escape_counts(raw, at, needle_, true) && !escaped_at(raw, at);
      if (e.needle || e.escape || e.spells) {
        e.at = at;
        return e;
      }
    }
    return Event{};
  };
  auto feed_between = [&](size_t a, size_t b) { return std::memchr(raw.data() + a, '\n', b - a) != nullptr; };
  // Whether the scanner tells its lines apart by "\\u" escapes.
  const bool track_u = escapes_of_needle_only_ && escape_seconds_.find('u') != std::string::npos;
  size_t from = 0;
  // In the lines not yet settled: the last dismissed occurrence and the
  // last escape that may spell the needle; a line holding both is read.
  size_t dismissed = std::string_view::npos, spelled = std::string_view::npos;
  Event ev = next_event(0);
  while (ev.at != std::string_view::npos) {
    if (dismissal_ && (ev.needle || ev.spells) && !ev.escape) {
      bool read_line = false;
      if (ev.needle) {
        const size_t end = dismissal_(raw, ev.at);
        if (end == std::string_view::npos) {
          read_line = true;
        } else if (!tracking) {
          // The bytes of this line before the occurrence were passed
          // looking for the needle alone: look there for the escapes once.
          auto* nl = ev.at > from ? static_cast<const char*>(::memrchr(raw.data() + from, '\n', ev.at - from)) : nullptr;
          const size_t start = nl ? static_cast<size_t>(nl - raw.data()) + 1 : from;
          // (The folded search also stops at "\\U", passed over here.)
          const std::string_view before = raw.substr(0, ev.at + 1);
          for (size_t at = find_ascii_folded(before, "\\u", start); at != std::string_view::npos && !read_line;
               at = find_ascii_folded(before, "\\u", at + 1))
            read_line = raw[at + 1] == 'u' && escape_counts(raw, at, needle_, true) && !escaped_at(raw, at);
          tracking = true;
        } else if (spelled != std::string_view::npos && !feed_between(spelled, ev.at)) {
          read_line = true;
        }
        if (!read_line) {
          dismissed = ev.at;
          spelled = std::string_view::npos;
          ev = next_event(std::max(ev.at + n, end + 1));
          continue;
        }
      } else {
        if (dismissed != std::string_view::npos && !feed_between(dismissed, ev.at)) {
          read_line = true;
        } else {
          dismissed = std::string_view::npos;
          spelled = ev.at;
          ev = next_event(ev.at + 1);
          continue;
        }
      }
    } else if (ev.spells) {
      // Tracked escapes matter only beside a dismissed occurrence.
      ev = next_event(ev.at + 1);
      continue;
    }
    const size_t hit = ev.at;
    const auto [start, end] = line_around(raw, from, hit);
    // The line's first needle and whether a "\\u" that counts comes
    // before it: the pass goes on through the line only until the needle,
    // since a reader of the line looks at the rest itself.
    size_t first_needle = std::string_view::npos;
    bool u_in_line = false;
    // The first place after the line, when the pass already went past it.
    std::optional<Event> after;
    for (Event e = ev;;) {
      if (e.at == std::string_view::npos || e.at >= end) {
        after = e;
        break;
      }
      if (e.needle) {
        first_needle = e.at;
        break;
      }
      u_in_line = u_in_line || e.u;
      e = next_event(e.at + 1);
    }
    // An occurrence dismissed earlier in the line comes first.
    if (dismissed != std::string_view::npos && dismissed >= start)
      first_needle = find_ascii_folded(raw.substr(0, end), needle_, start);
    cur_start_ = start;
    auto line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first_hit = first_needle == std::string_view::npos ? first_needle : first_needle - start;
    if (on_line(CandidateLine{line, first_hit, track_u && !u_in_line, this}) || count_failed_) return true;
    from = end + 1;
    dismissed = spelled = std::string_view::npos;
    if (from >= raw.size()) break;
    ev = after && after->at >= from ? *after : next_event(from);
  }
  return false;
}

bool BlockLineScanner::block(std::string_view raw, bool last,
                             const std::function<bool(const CandidateLine&)>& on_line) {
  if (one_pass_) {
    cur_block_ = raw;
    counted_ = 0;
    asked_ = false;
    if (block_one_pass(raw, on_line)) return true;
    if (last) return false;
    if (lines_known_ && asked_) line_no_ += count_newlines(raw.substr(std::min(counted_, raw.size())));
    else lines_known_ = false;
    return false;
  }
  // An ASCII needle only ever matches ASCII bytes, where folding A-Z is
  // all there is, so it is searched in the raw block directly; other
  // needles need the full folding, which keeps every character's length,
  // so positions agree with the raw block.
  std::string_view lowered;
  if (!ascii_) {
    folded_ = text::fold_case(raw);
    lowered = folded_;
  }
  auto find_needle = [&](size_t from) {
    return ascii_ ? find_ascii_folded(raw, needle_, from) : scan_find_in(lowered, needle_, from);
  };
  // A marker is searched folded 32 bytes at a time, then compared as
  // written; a "\\u" that cannot spell a character of the needle is passed
  // over when the needle is looked for in decoded text.
  auto find_marker = [&](size_t k, size_t from) {
    const std::string& m = markers_[k];
    for (size_t at = find_ascii_folded(raw, folded_markers_[k], from); at != std::string_view::npos;
         at = find_ascii_folded(raw, folded_markers_[k], at + 1)) {
      if (raw.compare(at, m.size(), m) != 0) continue;
      if (decoded_needle_ && ascii_ && !needle_.empty() && m == "\\u") {
        unsigned cp;
        if (read_hex4(raw, at + 2, cp) &&
            (cp >= 0x80 || needle_.find(text::fold_ascii_byte(static_cast<char>(cp))) == std::string::npos))
          continue;
      }
      return at;
    }
    return std::string_view::npos;
  };
  // The next hit of the needle and of each marker at or after `from`.
  size_t next_needle = find_needle(0);
  std::vector<size_t> next_marker(markers_.size());
  for (size_t k = 0; k < markers_.size(); ++k) next_marker[k] = find_marker(k, 0);
  // Line numbers are known at this block's start only when the blocks
  // before were counted; `counted_` is where counting stopped in this one.
  cur_block_ = raw;
  counted_ = 0;
  asked_ = false;
  size_t from = 0;
  while (from < raw.size()) {
    if (next_needle < from) next_needle = find_needle(from);
    size_t hit = next_needle;
    for (size_t k = 0; k < markers_.size(); ++k) {
      if (next_marker[k] < from) next_marker[k] = find_marker(k, from);
      hit = std::min(hit, next_marker[k]);
    }
    if (hit == std::string_view::npos) break;
    const auto [start, end] = line_around(raw, from, hit);
    cur_start_ = start;
    auto line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first_hit = next_needle < end ? next_needle - start : std::string_view::npos;
    // The "\\u" marker's next place is its first in this line, if any;
    // with the needle looked for in decoded text only an escape that may
    // spell one of its characters counts.
    bool no_needle_escape = false;
    if (decoded_needle_ && ascii_ && !needle_.empty())
      for (size_t k = 0; k < markers_.size(); ++k)
        if (markers_[k] == "\\u") no_needle_escape = next_marker[k] >= end;
    if (on_line(CandidateLine{line, first_hit, no_needle_escape, this}) || count_failed_) return true;
    from = end + 1;
  }
  // Lines after the last one asked about are counted only when a later
  // block may need the number; a block where no number was asked leaves it
  // unknown (counted from the file when one is).
  if (last) return false;
  if (lines_known_ && asked_) line_no_ += count_newlines(raw.substr(std::min(counted_, raw.size())));
  else lines_known_ = false;
  return false;
}

std::vector<std::string> escape_markers_for(std::string_view needle) {
  std::vector<std::string> out{"\\u"};
  auto add = [&](char c, const char* marker) {
    if (needle.find(c) != std::string_view::npos) out.emplace_back(marker);
  };
  add('"', "\\\"");
  add('\\', "\\\\");
  add('/', "\\/");
  add('\n', "\\n");
  add('\r', "\\r");
  add('\t', "\\t");
  add('\b', "\\b");
  add('\f', "\\f");
  return out;
}

std::string longest_piece_between(std::string_view needle, char sep) {
  std::string_view best;
  size_t i = 0;
  while (i <= needle.size()) {
    size_t j = needle.find(sep, i);
    if (j == std::string_view::npos) j = needle.size();
    if (j - i > best.size()) best = needle.substr(i, j - i);
    i = j + 1;
  }
  return std::string(best);
}

std::string rare_char_of(std::string_view needle) {
  // ASCII letters from the rarest in prose and record keys to the commonest.
  static constexpr std::string_view kLetters = "qjzxkvbywgfpmhucdlrsnioate";
  std::string_view best;
  size_t best_rank = SIZE_MAX;
  for (size_t i = 0; i < needle.size();) {
    auto c = static_cast<unsigned char>(needle[i]);
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool whole = len > 0 && i + len <= needle.size();
    for (size_t k = 1; whole && k < len; ++k) whole = (static_cast<unsigned char>(needle[i + k]) & 0xC0) == 0x80;
    if (!whole) {
      ++i;
      continue;
    }
    size_t rank = SIZE_MAX - 1;
    if (len > 1) rank = 0;
    else if (auto at = kLetters.find(static_cast<char>(c)); at != std::string_view::npos) rank = 1 + at;
    else if (std::isspace(c)) rank = SIZE_MAX;
    if (rank < best_rank) {
      best_rank = rank;
      best = needle.substr(i, len);
    }
    i += len;
  }
  return std::string(best);
}

}  // namespace brinvel::providers
