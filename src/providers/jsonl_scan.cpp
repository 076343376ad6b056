/*
 * Searches JSON-lines files for lines that may hold a needle and pulls the type and text out of a
 * record without building a JSON tree. The scanner reads a file in large blocks cut at line ends,
 * folds each block, and hands a callback the lines where the needle or an escape marker occurs.
 * Such a line is only a candidate, since a marker hit says no more than that the text may be
 * spelled with escapes. The record reader walks one line with a cursor, notes where the wanted
 * values lie, and decodes those alone. It returns nothing as soon as it meets something it does
 * not follow.
 */
#include "providers/jsonl_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/casefold.h"

namespace brinvel::providers {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Counts eight bytes at a time. After the XOR a line feed is a zero byte, and the next expression
// leaves 0x80 in exactly those bytes, so the number of set bits is the number of line feeds.
// Adding 0x7F to seven-bit values gives at most 0xFE, so no carry spills into a neighbour and the
// count is exact.
std::uint64_t count_newlines(std::string_view s) {
  std::uint64_t n = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    std::uint64_t t = x ^ ('\n' * kOnes);
    std::uint64_t zero = ~(((t & ~kHigh) + ~kHigh) | t | ~kHigh);
    n += static_cast<std::uint64_t>(__builtin_popcountll(zero));
  }
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

size_t find_in(std::string_view hay, std::string_view needle, size_t from) {
  // The scan loop can ask from one past the end, after a last line without a line feed; the
  // subtraction below would wrap there.
  if (from > hay.size()) return std::string_view::npos;
  // An empty needle hits at each position asked for, so a scan with one hands out every line.
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

}  // namespace

// The needle is kept as given but searched in folded text, so it must arrive folded already. The
// markers are searched in the raw bytes.
BlockLineScanner::BlockLineScanner(std::string needle, std::vector<std::string> raw_markers)
    : needle_(std::move(needle)), markers_(std::move(raw_markers)) {
  ascii_ = std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  grow(1 << 20);
}

// Copies the whole old capacity, which suits the call in scan(), where the buffer is full. The new
// capacity must not be smaller than the old one.
void BlockLineScanner::grow(size_t cap) {
  std::unique_ptr<char[]> next(new char[cap]);
  if (raw_) std::memcpy(next.get(), raw_.get(), cap_);
  raw_ = std::move(next);
  cap_ = cap;
}

// True only when the callback asked to stop. A file that cannot be opened, a read error and a
// plain end of file all give false. The view passed to the callback points into the shared buffer,
// which is moved and refilled afterwards, so it must not be kept.
bool BlockLineScanner::scan(const std::filesystem::path& path,
                            const std::function<bool(std::string_view, std::uint64_t)>& on_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t have = 0;
  std::uint64_t line_no = 1;  // the number of the line at raw_[0]
  bool eof = false, stopped = false;
  while (!eof && !stopped) {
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
      // Only whole lines are searched; the unfinished tail stays in the buffer and is completed by
      // the next read. At the end of the file the tail counts as a line too.
      auto* nl = static_cast<const char*>(::memrchr(raw_.get(), '\n', have));
      if (!nl) continue;
      usable = static_cast<size_t>(nl - raw_.get()) + 1;
    }
    // block() moves line_no on past the bytes it was given, so it then numbers the tail that is
    // moved to the front.
    stopped = block(std::string_view(raw_.get(), usable), line_no, on_line);
    std::memmove(raw_.get(), raw_.get() + usable, have - usable);
    have -= usable;
  }
  ::close(fd);
  return stopped;
}

bool BlockLineScanner::block(std::string_view raw, std::uint64_t& line_no,
                             const std::function<bool(std::string_view, std::uint64_t)>& on_line) {
  // An ASCII needle only ever matches ASCII bytes, so folding A-Z is enough
  // (and vectorises); other needles need the full folding, which keeps
  // every character's length, so positions agree with the raw block.
  std::string_view lowered;
  if (ascii_) {
    // The folded buffer only grows, so it may be longer than this block; the view is cut to the
    // block's length to keep old bytes out of the search.
    if (folded_.size() < raw.size()) folded_.resize(raw.size());
    text::fold_ascii_into(raw, folded_.data());
    lowered = std::string_view(folded_.data(), raw.size());
  } else {
    folded_ = text::fold_case(raw);
    lowered = folded_;
  }
  // The next hit of the needle and of each marker at or after `from`.
  size_t next_needle = find_in(lowered, needle_, 0);
  std::vector<size_t> next_marker(markers_.size());
  for (size_t k = 0; k < markers_.size(); ++k) next_marker[k] = find_in(raw, markers_[k], 0);
  size_t counted = 0, from = 0;
  while (from < raw.size()) {
    // A position is searched again only once the scan has passed it. One that is npos is never
    // below `from`, so a needle or marker absent from the rest of the block costs no further
    // search.
    if (next_needle < from) next_needle = find_in(lowered, needle_, from);
    size_t hit = next_needle;
    for (size_t k = 0; k < markers_.size(); ++k) {
      if (next_marker[k] < from) next_marker[k] = find_in(raw, markers_[k], from);
      hit = std::min(hit, next_marker[k]);
    }
    if (hit == std::string_view::npos) break;
    size_t start = hit == 0 ? std::string_view::npos : raw.rfind('\n', hit - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    if (start < from) start = from;
    size_t end = raw.find('\n', hit);
    if (end == std::string_view::npos) end = raw.size();
    line_no += count_newlines(raw.substr(counted, start - counted));
    // Counting resumes at the start of this line, not after it, so its own line feed is added
    // before the next line is numbered.
    counted = start;
    auto line = raw.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (on_line(line, line_no)) return true;
    // Continuing after the line's end hands a line out once, however many hits it holds.
    from = end + 1;
  }
  line_no += count_newlines(raw.substr(std::min(counted, raw.size())));
  return false;
}

// ---- JSON string decoding ----------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when fewer than four characters are left or one is no hex digit; `out` may then hold a
// partial value.
bool read_hex4(std::string_view s, size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < 4; ++i) {
    int v = hex_value(s[at + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}

// Writes the shortest UTF-8 form: 0xE9 becomes C3 A9. It does not check for surrogates;
// decode_json_string refuses lone ones and joins pairs before calling.
void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Takes the inside of a JSON string, without its quotes. A trailing backslash, an unknown escape,
// bad hex digits or a lone surrogate give none rather than a partial text. The runs between
// backslashes are copied whole.
std::optional<std::string> decode_json_string(std::string_view raw) {
  std::string out;
  // Enough for the result, as no escape decodes to more bytes than it takes up.
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const void* bs = std::memchr(raw.data() + i, '\\', raw.size() - i);
    size_t stop = bs ? static_cast<size_t>(static_cast<const char*>(bs) - raw.data()) : raw.size();
    out.append(raw.data() + i, stop - i);
    i = stop;
    if (i >= raw.size()) break;
    if (i + 1 >= raw.size()) return std::nullopt;
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp;
        if (!read_hex4(raw, i, cp)) return std::nullopt;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          // The length is tested first, so the reads after it stay inside the text.
          if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !read_hex4(raw, i + 2, lo) || lo < 0xDC00 ||
              lo > 0xDFFF)
            return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::nullopt;
        }
        put_utf8(out, cp);
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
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

// The first of equally long pieces wins, and a text of separators only gives an empty string. "ab
// cde f" split at spaces gives "cde".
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

// ---- The light record reader -------------------------------------------------

namespace {

// A cursor over one line that assumes valid JSON and gives up (false) on
// anything it does not follow; it never reads outside the line.
struct Cursor {
  std::string_view s;
  size_t p = 0;

  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  bool at(char c) {
    // White space is skipped even when the answer is no, so the cursor may move on a miss.
    ws();
    return p < s.size() && s[p] == c;
  }
  // At an opening quote: the raw inside of the string; `escaped` when it holds a backslash.
  bool string(std::string_view& inside, bool& escaped) {
    if (p >= s.size() || s[p] != '"') return false;
    size_t from = p + 1, q = from;
    escaped = false;
    for (;;) {
      const void* hit = std::memchr(s.data() + q, '"', s.size() - q);
      if (!hit) return false;
      size_t at_quote = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
      // A quote closes the string only after an even number of backslashes: in \\" they escape
      // each other, in \" the quote is text. The count stops at the string's start.
      size_t bs = 0;
      while (at_quote - bs > from && s[at_quote - bs - 1] == '\\') ++bs;
      if (bs % 2 == 0) {
        inside = s.substr(from, at_quote - from);
        if (!escaped) escaped = std::memchr(inside.data(), '\\', inside.size()) != nullptr;
        p = at_quote + 1;
        return true;
      }
      escaped = true;
      q = at_quote + 1;
    }
  }
  bool skip_string() {
    std::string_view v;
    bool e;
    return string(v, e);
  }
  // Skips one value of any kind.
  bool skip_value() {
    ws();
    if (p >= s.size()) return false;
    char c = s[p];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (p < s.size()) {
        char d = s[p];
        // Strings are skipped whole so that brackets inside them do not change the depth. Brackets
        // are counted without comparing their kinds, which rests on the line being valid JSON.
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        else if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++p;
            return true;
          }
        }
        ++p;
      }
      return false;
    }
    // A number, true, false or null.
    size_t from = p;
    while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']' && s[p] != ' ' && s[p] != '\t' &&
           s[p] != '\r' && s[p] != '\n')
      ++p;
    // False for a missing value, as in {"a":}. The characters themselves are not checked.
    return p > from;
  }
  // Walks the members of an object (the cursor at its "{"): member(key) is
  // called with the cursor at the value and must leave it after the value.
  template <class F>
  bool object(F&& member) {
    if (!at('{')) return false;
    ++p;
    if (at('}')) {
      ++p;
      return true;
    }
    for (;;) {
      ws();
      std::string_view key;
      bool escaped;
      if (!string(key, escaped) || escaped) return false;  // escaped keys: let the full parser read them
      if (!at(':')) return false;
      ++p;
      ws();
      if (!member(key)) return false;
      if (at(',')) {
        ++p;
        continue;
      }
      if (at('}')) {
        ++p;
        return true;
      }
      return false;
    }
  }
};

// A value's place in the line and its kind.
struct Slot {
  size_t pos = 0;
  char kind = 0;  // first byte of the value; 0 when absent
  int seen = 0;
};

// Records where a value starts and steps over it, so that decoding waits until the whole object is
// known. A repeated key overwrites the place but raises `seen`, by which the callers refuse the
// record.
bool note(Cursor& c, Slot& slot) {
  c.ws();
  if (c.p >= c.s.size()) return false;
  slot.pos = c.p;
  slot.kind = c.s[c.p];
  ++slot.seen;
  return c.skip_value();
}

// The decoded text of a string value at `pos`; none when it is no string or undecodable.
std::optional<std::string> string_at(std::string_view line, size_t pos, bool& ok) {
  // `ok` is only ever lowered here, so one flag can serve a chain of calls and stays false after
  // the first failure.
  Cursor c{line, pos};
  std::string_view inside;
  bool escaped;
  if (!c.string(inside, escaped)) {
    ok = false;
    return std::nullopt;
  }
  if (!escaped) return std::string(inside);
  auto d = decode_json_string(inside);
  if (!d) ok = false;
  return d;
}

// The text of a content value (claude_message_content / message_content_text_of).
std::optional<std::string> content_text_at(std::string_view line, const Slot& v, ClaudeText which, bool& ok) {
  if (v.kind == '"') return string_at(line, v.pos, ok);
  if (v.kind != '[') return std::nullopt;
  Cursor c{line, v.pos + 1};
  std::vector<std::string> pieces;
  if (c.at(']')) return std::nullopt;
  for (;;) {
    c.ws();
    if (c.p >= line.size()) {
      ok = false;
      return std::nullopt;
    }
    if (line[c.p] == '{') {
      Slot type, text, name, content;
      // Members can come in any order, so the type is looked at only after the whole block has
      // been walked.
      bool walked = c.object([&](std::string_view key) {
        if (key == "type") return note(c, type);
        if (key == "text") return note(c, text);
        if (key == "name") return note(c, name);
        if (key == "content") return note(c, content);
        return c.skip_value();
      });
      if (!walked || type.seen > 1 || text.seen > 1 || name.seen > 1 || content.seen > 1) {
        ok = false;
        return std::nullopt;
      }
      if (type.kind == '"') {
        auto t = string_at(line, type.pos, ok);
        if (!ok) return std::nullopt;
        if (*t == "text") {
          if (text.kind == '"') {
            auto s = string_at(line, text.pos, ok);
            if (!ok) return std::nullopt;
            pieces.push_back(std::move(*s));
          }
        } else if (which == ClaudeText::Body && *t == "tool_use") {
          std::string n = "tool";
          if (name.kind == '"') {
            auto s = string_at(line, name.pos, ok);
            if (!ok) return std::nullopt;
            n = std::move(*s);
          }
          pieces.push_back("[使用工具: " + n + "]");
        } else if (which == ClaudeText::Body && *t == "tool_result") {
          if (!content.seen) {
            pieces.push_back("[工具结果]");
          } else {
            // A tool result holds a string or an array of blocks like the outer one, hence the
            // recursion.
            auto inner = content_text_at(line, content, which, ok);
            if (!ok) return std::nullopt;
            if (inner) pieces.push_back(std::move(*inner));
          }
        }
      }
    } else if (!c.skip_value()) {
      ok = false;
      return std::nullopt;
    }
    if (c.at(',')) {
      ++c.p;
      continue;
    }
    if (c.at(']')) break;
    ok = false;
    return std::nullopt;
  }
  // An empty text block still counts as a piece, so the result can be an empty string, which
  // differs from none.
  if (pieces.empty()) return std::nullopt;
  std::string out;
  const char sep = which == ClaudeText::Body ? '\n' : ' ';
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back(sep);
    out += pieces[i];
  }
  return out;
}

}  // namespace

// None means the line could not be followed, not that it has no text; a record without text
// returns a view whose text is none. Bytes after the closing brace and repeated wanted keys are
// refused too.
std::optional<ClaudeRecordView> scan_claude_record(std::string_view line, ClaudeText which) {
  Cursor c{line, 0};
  Slot type, message, content, message_content;
  bool walked = c.object([&](std::string_view key) {
    if (key == "type") return note(c, type);
    if (key == "content") return note(c, content);
    if (key == "message") {
      c.ws();
      // An object is walked here to note its inner content in the same pass; any other kind of
      // message is just noted.
      if (c.p < line.size() && line[c.p] == '{') {
        message.pos = c.p;
        message.kind = '{';
        ++message.seen;
        return c.object([&](std::string_view inner) {
          if (inner == "content") return note(c, message_content);
          return c.skip_value();
        });
      }
      return note(c, message);
    }
    return c.skip_value();
  });
  c.ws();
  if (!walked || c.p != line.size() || type.seen > 1 || message.seen > 1 || content.seen > 1 ||
      message_content.seen > 1)
    return std::nullopt;
  ClaudeRecordView view;
  bool ok = true;
  if (type.kind == '"') {
    view.type = string_at(line, type.pos, ok);
    if (!ok) return std::nullopt;
  }
  // message.content, else content, else message as a text.
  const Slot* source = nullptr;
  // Presence decides, not kind: a message.content of null is still the source and gives no text,
  // without falling back to the outer content.
  if (message.kind == '{' && message_content.seen) source = &message_content;
  else if (content.seen) source = &content;
  else if (message.kind == '"') source = &message;
  if (source) {
    view.text = content_text_at(line, *source, which, ok);
    if (!ok) return std::nullopt;
  }
  return view;
}

}  // namespace brinvel::providers
