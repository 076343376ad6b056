// The light reader of one Claude Code record (its type and message text, no
// JSON tree) and a search's judgement of a line: a hit only in metadata or
// tool input is dismissed from the line's bytes, and only possible hits are
// read whole.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/casefold.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/jsonl_scan_parts.h"

namespace brinvel::providers {

// ---- The light record reader -------------------------------------------------

namespace {

#if defined(__x86_64__)
// string_end over whole 64-byte chunks, for processors that have AVX2:
// the escaped bytes of a chunk come from its backslash mask at once
// (escaped_in_chunk). Leaves `i` at the first byte not looked at and
// `carry` set when that byte is escaped.
__attribute__((target("avx2"))) size_t string_end_avx2(std::string_view s, size_t& i, bool& carry, bool& escaped) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  std::uint64_t next_escaped = carry ? 1 : 0;
  for (; i + 64 <= s.size(); i += 64) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i + 32));
    const std::uint64_t qm =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, quote))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, quote))))
            << 32;
    const std::uint64_t bm =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, backslash))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, backslash))))
            << 32;
    const std::uint64_t escaped_bytes = escaped_in_chunk(bm, next_escaped);
    const std::uint64_t closing = qm & ~escaped_bytes;
    if (closing) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(closing));
      if (bm & ((std::uint64_t{1} << at) - 1)) escaped = true;
      return i + at;
    }
    if (bm) escaped = true;
  }
  carry = next_escaped != 0;
  return std::string_view::npos;
}
#endif

// The closing quote of a string whose inside starts at `q`; `escaped` is
// set when the inside holds a backslash. npos when the string never ends.
// Whole 16-byte chunks are taken at once, backslashes resolved from the
// chunk's masks (a backslash escapes the byte after it).
size_t string_end(std::string_view s, size_t q, bool& escaped) {
  size_t i = q;
  bool carry = false;  // the byte at i is escaped
#if defined(__x86_64__)
  if (s.size() - q >= 64 && have_avx2()) {
    size_t at = string_end_avx2(s, i, carry, escaped);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    unsigned qm = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    unsigned bm = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
    if (carry) {
      qm &= ~1u;
      bm &= ~1u;
      carry = false;
    }
    if (!bm) {
      if (qm) return i + static_cast<size_t>(__builtin_ctz(qm));
      continue;
    }
    unsigned all = qm | bm;
    while (all) {
      unsigned j = static_cast<unsigned>(__builtin_ctz(all));
      if ((qm >> j) & 1u) return i + j;
      escaped = true;
      if (j == 15) {
        carry = true;
        break;
      }
      all &= ~((1u << j) | (1u << (j + 1)));
    }
  }
#endif
  for (; i < s.size(); ++i) {
    if (carry) {
      carry = false;
      continue;
    }
    if (s[i] == '\\') {
      escaped = true;
      carry = true;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The first position at or after `from` holding one of the bytes in `set`
// (at most five); npos when there is none.
template <size_t N>
size_t find_any(std::string_view s, size_t from, const char (&set)[N]) {
  static_assert(N >= 2 && N <= 6);
  size_t i = from;
#if defined(__SSE2__)
  __m128i want[N - 1];
  for (size_t k = 0; k + 1 < N; ++k) want[k] = _mm_set1_epi8(set[k]);
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_cmpeq_epi8(v, want[0]);
    for (size_t k = 1; k + 1 < N; ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, want[k]));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i)
    for (size_t k = 0; k + 1 < N; ++k)
      if (s[i] == set[k]) return i;
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Where the object or array opening at `p` closes, for processors that have
// AVX2, assuming valid JSON; npos when the line ends first. Each 64-byte
// chunk's brackets outside strings come from its masks at once (a quote
// not escaped toggles "inside a string", a running XOR over the chunk), and
// a chunk with fewer closing brackets than the depth is passed whole. The
// last chunk is read from a copy padded with blanks.
__attribute__((target("avx2,popcnt"))) size_t container_end_avx2(std::string_view s, size_t p) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i open_brace = _mm256_set1_epi8('{'), open_bracket = _mm256_set1_epi8('[');
  const __m256i close_brace = _mm256_set1_epi8('}'), close_bracket = _mm256_set1_epi8(']');
  std::uint64_t next_escaped = 0, in_string = 0;
  std::int64_t depth = 0;
  alignas(32) char padded[64];
  for (size_t i = p; i < s.size(); i += 64) {
    const char* chunk = chunk_at(s, i, padded);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
    const std::uint64_t qm = chunk_mask(lo, hi, quote), bm = chunk_mask(lo, hi, backslash);
    const std::uint64_t inside = inside_strings(qm & ~escaped_in_chunk(bm, next_escaped), in_string);
    const std::uint64_t opens = (chunk_mask(lo, hi, open_brace) | chunk_mask(lo, hi, open_bracket)) & ~inside;
    const std::uint64_t closes = (chunk_mask(lo, hi, close_brace) | chunk_mask(lo, hi, close_bracket)) & ~inside;
    const auto n_closes = static_cast<std::int64_t>(__builtin_popcountll(closes));
    if (n_closes < depth) {
      depth += static_cast<std::int64_t>(__builtin_popcountll(opens)) - n_closes;
      continue;
    }
    for (std::uint64_t both = opens | closes; both; both &= both - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctzll(both));
      if ((opens >> j) & 1u) {
        ++depth;
      } else if (--depth == 0) {
        return i + j < s.size() ? i + j : std::string_view::npos;
      }
    }
  }
  return std::string_view::npos;
}
#endif

// A cursor over one line that assumes valid JSON and gives up (false) on
// anything it does not follow; it never reads outside the line.
struct Cursor {
  std::string_view s;
  size_t p = 0;

  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  bool at(char c) {
    ws();
    return p < s.size() && s[p] == c;
  }
  // At an opening quote: the raw inside of the string; `escaped` when it holds a backslash.
  bool string(std::string_view& inside, bool& escaped) {
    if (p >= s.size() || s[p] != '"') return false;
    escaped = false;
    size_t k = string_end(s, p + 1, escaped);
    if (k == std::string_view::npos) return false;
    inside = s.substr(p + 1, k - p - 1);
    p = k + 1;
    return true;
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
#if defined(__x86_64__)
      if (have_avx2()) {
        size_t k = container_end_avx2(s, p);
        if (k == std::string_view::npos) return false;
        p = k + 1;
        return true;
      }
#endif
      int depth = 0;
      for (;;) {
        size_t k = find_any(s, p, "\"{}[]");
        if (k == std::string_view::npos) return false;
        p = k;
        char d = s[p];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if (--depth == 0) {
          ++p;
          return true;
        }
        ++p;
      }
    }
    // A number, true, false or null.
    size_t from = p;
    while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']' && s[p] != ' ' && s[p] != '\t' &&
           s[p] != '\r' && s[p] != '\n')
      ++p;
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

// Appends the decoded text of the string value at `pos` to `out`; false
// when it is no string or undecodable.
// With a `limit`, it may stop once `out` holds that many bytes.
bool append_string_at(std::string& out, std::string_view line, size_t pos, size_t limit = std::string::npos) {
  Cursor c{line, pos};
  std::string_view inside;
  bool escaped;
  if (!c.string(inside, escaped)) return false;
  if (!escaped) {
    out.append(inside.substr(0, limit > out.size() ? limit - out.size() : 0));
    return true;
  }
  return append_decoded_json_string(out, inside, limit);
}

// One piece of a record's text before it is joined: a string of the line,
// a tool call's "[使用工具: name]" (name a string of the line, or "tool"),
// or an empty tool result's "[工具结果]".
struct Piece {
  enum Kind { Raw, Tool, EmptyResult } kind = Raw;
  size_t pos = 0;  // the string's opening quote (Raw, and Tool with a name)
  bool named = false;
};

// Collects the pieces of a content value (claude_message_content /
// message_content_text_of). A tool result's own pieces join with the same
// line feed as the outer ones, so they are listed in its place.
bool collect_pieces(std::string_view line, const Slot& v, ClaudeText which, std::vector<Piece>& out) {
  if (v.kind == '"') {
    out.push_back({Piece::Raw, v.pos, false});
    return true;
  }
  if (v.kind != '[') return true;
  Cursor c{line, v.pos + 1};
  if (c.at(']')) return true;
  for (;;) {
    c.ws();
    if (c.p >= line.size()) return false;
    if (line[c.p] == '{') {
      Slot type, text, name, content;
      bool walked = c.object([&](std::string_view key) {
        if (key == "type") return note(c, type);
        if (key == "text") return note(c, text);
        if (key == "name") return note(c, name);
        if (key == "content") return note(c, content);
        return c.skip_value();
      });
      if (!walked || type.seen > 1 || text.seen > 1 || name.seen > 1 || content.seen > 1) return false;
      if (type.kind == '"') {
        bool ok = true;
        auto t = string_at(line, type.pos, ok);
        if (!ok) return false;
        if (*t == "text") {
          if (text.kind == '"') out.push_back({Piece::Raw, text.pos, false});
        } else if (which == ClaudeText::Body && *t == "tool_use") {
          out.push_back({Piece::Tool, name.pos, name.kind == '"'});
        } else if (which == ClaudeText::Body && *t == "tool_result") {
          if (!content.seen) out.push_back({Piece::EmptyResult, 0, false});
          else if (!collect_pieces(line, content, which, out)) return false;
        }
      }
    } else if (!c.skip_value()) {
      return false;
    }
    if (c.at(',')) {
      ++c.p;
      continue;
    }
    return c.at(']');
  }
}

// Appends one piece's text; a string may stop at `limit` bytes of `out`.
bool append_piece(std::string& out, std::string_view line, const Piece& pc, size_t limit = std::string::npos) {
  if (pc.kind == Piece::EmptyResult) {
    out += "[工具结果]";
  } else if (pc.kind == Piece::Tool) {
    out += "[使用工具: ";
    if (pc.named) {
      if (!append_string_at(out, line, pc.pos)) return false;
    } else {
      out += "tool";
    }
    out += "]";
  } else if (!append_string_at(out, line, pc.pos, limit)) {
    return false;
  }
  return true;
}

// Joins the pieces' texts into `out` (emptied first, its room kept for the
// next line); false when a string is undecodable.
bool join_pieces_into(std::string& out, std::string_view line, const std::vector<Piece>& pieces, ClaudeText which) {
  out.clear();
  const char sep = which == ClaudeText::Body ? '\n' : ' ';
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.push_back(sep);
    if (!append_piece(out, line, pieces[i])) return false;
  }
  return true;
}

// Joins the pieces' texts into `out` only as far as a hit needs: up to
// `keep` bytes after the first match of the (ASCII, folded) needle, found
// as the text grows, so a long tool result is neither decoded nor copied
// past the hit's excerpt. `at` is the match (npos when the whole text has
// none); false when a string read is undecodable.
bool join_until_match(std::string& out, std::string_view line, const std::vector<Piece>& pieces, ClaudeText which,
                      std::string_view needle, size_t keep, size_t& at) {
  out.clear();
  at = std::string::npos;
  const char sep = which == ClaudeText::Body ? '\n' : ' ';
  for (size_t i = 0; i < pieces.size(); ++i) {
    const size_t before = out.size();
    if (i) out.push_back(sep);
    const size_t limit = at == std::string::npos ? std::string::npos : at + needle.size() + keep;
    if (!append_piece(out, line, pieces[i], limit)) return false;
    if (at == std::string::npos) {
      // A match may start in the bytes before this piece and end in it.
      at = find_ascii_folded(out, needle, before >= needle.size() ? before - needle.size() + 1 : 0);
      if (at == std::string::npos) continue;
    }
    if (out.size() >= at + needle.size() + keep) {
      out.resize(at + needle.size() + keep);
      break;
    }
  }
  return true;
}

// The record's type and the pieces of its text, read from a line.
struct Reading {
  std::optional<std::string> type;
  bool has_text = false;
  std::vector<Piece> pieces;
  Slot timestamp;
};

std::optional<Reading> read_record(std::string_view line, ClaudeText which) {
  Cursor c{line, 0};
  Slot type, message, content, message_content, timestamp;
  bool walked = c.object([&](std::string_view key) {
    if (key == "type") return note(c, type);
    if (key == "timestamp") return note(c, timestamp);
    if (key == "content") return note(c, content);
    if (key == "message") {
      c.ws();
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
      message_content.seen > 1 || timestamp.seen > 1)
    return std::nullopt;
  Reading r;
  r.timestamp = timestamp;
  bool ok = true;
  if (type.kind == '"') {
    r.type = string_at(line, type.pos, ok);
    if (!ok) return std::nullopt;
  }
  // message.content, else content, else message as a text.
  const Slot* source = nullptr;
  if (message.kind == '{' && message_content.seen) source = &message_content;
  else if (content.seen) source = &content;
  else if (message.kind == '"') source = &message;
  if (source) {
    r.has_text = true;
    if (!collect_pieces(line, *source, which, r.pieces)) return std::nullopt;
  }
  return r;
}

bool searched_type(const std::optional<std::string>& t) {
  return t && (*t == "human" || *t == "user" || *t == "assistant");
}

bool contains_any(std::string_view needle, std::initializer_list<std::string_view> parts) {
  for (auto p : parts)
    if (needle.find(p) != std::string_view::npos) return true;
  return false;
}

// Whether a hit of the needle in the joined text must lie inside one
// string's bytes as written in the line: the needle holds nothing that
// joining adds (separators, tool markers) nor anything that unescaping
// makes (quote, backslash, slash, control characters), and no string
// involved uses "\u".
bool hit_stays_in_raw_strings(const std::vector<Piece>& pieces, ClaudeText which,
                              std::string_view needle) {
  for (char ch : needle)
    if (ch == '"' || ch == '\\' || ch == '/' || static_cast<unsigned char>(ch) < 0x20) return false;
  if (pieces.size() > 1 && needle.find(which == ClaudeText::Body ? '\n' : ' ') != std::string_view::npos) return false;
  for (const Piece& pc : pieces) {
    if (pc.kind == Piece::EmptyResult && contains_any(needle, {"[", "]", "工", "具", "结", "果"})) return false;
    if (pc.kind == Piece::Tool) {
      if (contains_any(needle, {"[", "]", ":", " ", "使", "用", "工", "具"})) return false;
      if (!pc.named && contains_any(needle, {"t", "o", "l"})) return false;
    }
  }
  return true;
}

// The inside of the string whose opening quote is at `pos`.
std::optional<std::string_view> raw_inside(std::string_view line, size_t pos, bool& escaped) {
  Cursor c{line, pos};
  std::string_view inside;
  if (!c.string(inside, escaped)) return std::nullopt;
  return inside;
}

bool key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether the string opening at `q` is the value of a key that never
// carries message text (a branch name, a path, a signature, thinking).
// Read backwards from `q` only: the quote opens the string when it follows
// `"key":`, because a bare word between two strings is no JSON. Anything
// else is left to the full reading.
bool plain_key_value_at(std::string_view line, size_t q) {
  size_t k = q;
  while (k > 0 && json_blank(line[k - 1])) --k;
  if (k == 0 || line[k - 1] != ':') return false;
  --k;
  while (k > 0 && json_blank(line[k - 1])) --k;
  if (k == 0 || line[k - 1] != '"') return false;
  const size_t key_end = k - 1;
  size_t key_start = key_end;
  while (key_start > 0 && key_char(line[key_start - 1])) --key_start;
  if (key_start == 0 || key_start == key_end || line[key_start - 1] != '"' || escaped_at(line, key_start - 1))
    return false;
  // The keys whose string values become text: a block's "text", a tool's
  // "name", "content" and a "message" written as a text.
  auto key = line.substr(key_start, key_end - key_start);
  return key != "text" && key != "content" && key != "name" && key != "message";
}

// When the bytes at `h` lie inside a string that never becomes text (a key,
// or the value of a key that never carries text), the position of that
// string's closing quote, so every later occurrence before it is settled
// with this one; npos when they may be text. Were `h` outside every string,
// it could not be text either, whatever this says. The string is looked
// for at most `back` bytes before `h` and `ahead` bytes after it, and must
// lie on h's line: in a block of lines nothing of another line is settled
// by it, whatever the bytes, and a line of stray bytes costs little.
size_t metadata_string_end(std::string_view s, size_t h, size_t back = std::string_view::npos,
                           size_t ahead = std::string_view::npos) {
  const size_t lo = h > back ? h - back : 0;
  // The nearest unescaped quote before `h`: the string's opening quote
  // when `h` lies inside a string of a valid line, which holds no
  // unescaped quote.
  size_t q = h;
  for (;;) {
    const void* p = q > lo ? ::memrchr(s.data() + lo, '"', q - lo) : nullptr;
    if (!p) return std::string_view::npos;
    q = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    if (!escaped_at(s, q)) break;
  }
  if (std::memchr(s.data() + q, '\n', h - q)) return std::string_view::npos;
  // A value (after ':') is settled by its key before anything ahead is
  // read: the text of a message is left at once, however long.
  size_t k = q;
  while (k > lo && json_blank(s[k - 1])) --k;
  const bool value = k > lo && s[k - 1] == ':';
  if (value && !plain_key_value_at(s, q)) return std::string_view::npos;
  // The string's end is looked for from the occurrence on: its bytes are
  // neither quote nor backslash, so nothing before them changes where the
  // string ends.
  bool escaped = false;
  const size_t from = s[h] == '"' || s[h] == '\\' ? q + 1 : h;
  const size_t e = string_end(s.substr(0, ahead < s.size() - h ? h + ahead : s.size()), from, escaped);
  if (e == std::string_view::npos || std::memchr(s.data() + h, '\n', e - h)) return std::string_view::npos;
  if (value) return e;
  // A key is followed by ':'; a value or an array's item never is.
  k = e + 1;
  while (k < s.size() && json_blank(s[k])) ++k;
  if (k < s.size() && s[k] == ':') return e;
  return plain_key_value_at(s, q) ? e : std::string_view::npos;
}

// metadata_string_end for an occurrence in a block of lines: a few
// kilobytes back, more ahead.
size_t metadata_string_end_in_block(std::string_view block, size_t h) {
  return metadata_string_end(block, h, 8192, 65536);
}

// Whether `s` holds a "\u" escape that may spell a character of `needle`;
// for an ASCII needle only escapes of the needle's own characters (either
// case) can, since folding keeps every character's length and so nothing
// else folds into ASCII. Each escape is stepped over whole, so an escaped
// backslash before a "u" is no "\u".
bool has_unicode_escape(std::string_view s, std::string_view needle, bool ascii_needle, size_t before = std::string_view::npos) {
  // "\\u" is searched for as two bytes (text full of "\\n" escapes has a
  // backslash every few bytes); one whose backslash is itself escaped is
  // no escape. With `before`, only escapes starting before it count (their
  // digits are still read from `s`).
  // The folded vector search also stops at "\\U", passed over here.
  const std::string_view starts = s.substr(0, before == std::string_view::npos ? s.size() : before + 1);
  for (size_t at = find_ascii_folded(starts, "\\u"); at != std::string_view::npos;
       at = find_ascii_folded(starts, "\\u", at + 2)) {
    if (s[at + 1] != 'u' || escaped_at(s, at)) continue;
    if (!ascii_needle) return true;
    unsigned cp;
    if (!read_hex4(s, at + 2, cp)) return true;
    if (cp < 0x80 && needle.find(text::fold_ascii_byte(static_cast<char>(cp))) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a hit of a plain needle (plain_needle) in a record's text
// (`which`) would show in the line as the needle's own bytes inside one
// string: no "\u" escape could spell it, and no tool call without a name
// could, whose body reads "tool"; such a call needs a "tool_use" block,
// which shows as written unless an escape spells it.
bool needle_shows_as_written(std::string_view line, std::string_view needle, ClaudeText which, bool no_needle_escape) {
  // (The folded search also stops at other cases of it: those only make
  // the answer more careful.)
  const bool tool_text = which == ClaudeText::Body && std::string_view("tool").find(needle) != std::string_view::npos;
  if (tool_text && find_ascii_folded(line, "tool_use\"") != std::string_view::npos) return false;
  // "tool_use" holds every character of such a needle, so one look at the
  // escapes answers for both.
  if (tool_text) return !has_unicode_escape(line, "tool_use", true);
  return no_needle_escape || !has_unicode_escape(line, needle, true);
}

// Whether the needle is plain ASCII that no joining, marker or escape of a
// record's text could make: nothing but letters, digits and punctuation
// that JSON writes as itself.
bool plain_needle(std::string_view needle) {
  if (needle.empty()) return false;
  for (char ch : needle) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b <= 0x20 || ch == '"' || ch == '\\' || ch == '/' || ch == '[' || ch == ']' || ch == ':')
      return false;
  }
  return true;
}

// True when every occurrence of the (ASCII) needle in the line, if any,
// lies in a key or in the value of a key that never carries text, and no
// text could hold the needle in another form: the line cannot be a hit.
// Each string is crossed once, however many occurrences it holds (a base64
// image holds thousands of a two-letter word); the occurrences are looked
// at first, since on a hit's line the first one in text settles it.
bool hits_only_in_metadata(std::string_view line, std::string_view needle, ClaudeText which, const LineHints& hints) {
  if (!plain_needle(needle)) return false;
  const size_t first_hit = hints.first_hit;
  const bool tool_text = which == ClaudeText::Body && std::string_view("tool").find(needle) != std::string_view::npos;
  if (first_hit != std::string_view::npos && first_hit < line.size() && !tool_text) {
    // One pass from the first occurrence finds both the occurrences and the
    // escapes that may spell the needle, where a walk of the occurrences
    // and a look for escapes each crossed the line. The bytes before it
    // need only the escapes' look, unless the scanner already took it.
    if (!hints.no_needle_escape && has_unicode_escape(line, needle, true, first_hit)) return false;
    const size_t n = needle.size();
    for (size_t at = find_needle_or_escape(line, needle, "u", true, first_hit); at != std::string_view::npos;) {
      size_t next = at + 1;
      if (at + n <= line.size() && same_folded(line.data() + at, needle)) {
        const size_t end = metadata_string_end(line, at);
        if (end == std::string_view::npos) return false;
        next = std::max(at + n, end + 1);
      } else if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == 'u' &&
                 escape_counts(line, at, needle, true) && !escaped_at(line, at)) {
        // An escape that may spell a character of the needle: the text
        // could hold it as no occurrence shows it. (An escape inside a key
        // or a metadata value passed over above never becomes text.)
        return false;
      }
      at = find_needle_or_escape(line, needle, "u", true, next);
    }
    return true;
  }
  size_t h = first_hit == std::string_view::npos ? first_hit : find_ascii_folded(line, needle, first_hit);
  // No occurrence at all (the line came for an escape that spells no
  // ASCII): nothing of it can be a hit either.
  while (h != std::string_view::npos) {
    const size_t end = metadata_string_end(line, h);
    if (end == std::string_view::npos) return false;
    h = find_ascii_folded(line, needle, std::max(h + needle.size(), end + 1));
  }
  return needle_shows_as_written(line, needle, which, hints.no_needle_escape);
}

}  // namespace

OccurrenceDismissal claude_metadata_dismissal(std::string_view needle, ClaudeText which) {
  // An unnamed tool call's body reads "tool" (claude_record_may_hold looks
  // for its block); those needles are left to the reading of the line.
  const bool tool_text = which == ClaudeText::Body && std::string_view("tool").find(needle) != std::string_view::npos;
  if (!plain_needle(needle) || tool_text) return nullptr;
  return &metadata_string_end_in_block;
}

std::optional<ClaudeRecordView> scan_claude_record(std::string_view line, ClaudeText which) {
  auto r = read_record(line, which);
  if (!r) return std::nullopt;
  ClaudeRecordView view;
  view.type = std::move(r->type);
  if (r->has_text && !r->pieces.empty()) {
    view.text.emplace();
    if (!join_pieces_into(*view.text, line, r->pieces, which)) return std::nullopt;
  }
  return view;
}

LineVerdict judge_claude_line(std::string_view line, ClaudeText which, std::string_view needle,
                              ClaudeRecordView& view, LineHints hints) {
  if (hits_only_in_metadata(line, needle, which, hints)) return LineVerdict::No;
  auto r = read_record(line, which);
  if (!r) return LineVerdict::Unsure;
  if (!searched_type(r->type) || r->pieces.empty()) return LineVerdict::No;
  const bool ascii =
      std::all_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!needle.empty() && hit_stays_in_raw_strings(r->pieces, which, needle)) {
    // Then a hit needs the needle in some string as written: look there
    // without decoding or joining anything.
    bool possible = false;
    for (const Piece& pc : r->pieces) {
      if (pc.kind == Piece::EmptyResult || (pc.kind == Piece::Tool && !pc.named)) continue;
      bool escaped = false;
      auto inside = raw_inside(line, pc.pos, escaped);
      if (!inside) return LineVerdict::Unsure;
      // The needle as written settles it at once; only a string without it
      // is looked at for a "\u" that may spell it (decided on the text).
      if ((ascii ? find_ascii_folded(*inside, needle) != std::string_view::npos
                 : text::fold_case(*inside).find(needle) != std::string::npos) ||
          (escaped && has_unicode_escape(*inside, needle, ascii))) {
        possible = true;
        break;
      }
    }
    if (!possible) return LineVerdict::No;
  }
  // The text is joined into the view's own buffer, kept from line to line,
  // and for an ASCII needle no further than the caller needs past the match.
  if (!view.text) view.text.emplace();
  size_t at;
  if (ascii && view.keep_after_match != std::string::npos) {
    if (!join_until_match(*view.text, line, r->pieces, which, needle, view.keep_after_match, at))
      return LineVerdict::Unsure;
  } else {
    if (!join_pieces_into(*view.text, line, r->pieces, which)) return LineVerdict::Unsure;
    const std::string& t = *view.text;
    at = ascii ? find_ascii_folded(t, needle) : text::fold_case(t).find(needle);
  }
  if (at == std::string::npos) return LineVerdict::No;
  view.type = std::move(r->type);
  view.timestamp.reset();
  if (r->timestamp.kind == '"') {
    bool ok = true;
    view.timestamp = string_at(line, r->timestamp.pos, ok);
    if (!ok) return LineVerdict::Unsure;
  }
  view.match_at = at;
  return LineVerdict::Yes;
}

bool claude_record_may_hold(std::string_view line, ClaudeText which, std::string_view needle) {
  ClaudeRecordView view;
  return judge_claude_line(line, which, needle, view) != LineVerdict::No;
}

}  // namespace brinvel::providers
