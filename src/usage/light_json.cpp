#include "usage/light_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json.h"

namespace brinvel::usage {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_ws(std::string_view s, size_t p) {
  while (p < s.size() && is_ws(s[p])) ++p;
  return p;
}

// Bit k of the answer is set when b[k] == c, for the 64 bytes at b.
// Bit k of the answer is set when b[k] == c, for the 64 bytes at b.
inline std::uint64_t byte_mask(const char* b, char c) {
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(c);
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    auto hit = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16 * k)), v));
    m |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(hit)) << (16 * k);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 64; ++k)
    if (b[k] == c) m |= std::uint64_t{1} << k;
  return m;
#endif
}

// What a 64-byte block of a string holds, a bit per byte.
struct BlockMasks {
  std::uint64_t quotes = 0, backslashes = 0;
  // Bytes below 0x20, which a string may hold only escaped, and bytes of 0x80
  // and above, which must be well-formed UTF-8.
  std::uint64_t controls = 0, high = 0;
};

#if defined(__x86_64__)
// Two 32-byte halves a compare each, on processors that have them (told once
// at start-up).
__attribute__((target("avx2"))) BlockMasks block_masks_avx2(const char* b) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  const __m256i q = _mm256_set1_epi8('"'), e = _mm256_set1_epi8('\\'), c = _mm256_set1_epi8(0x1f);
  const auto bits = [](int lo32, int hi32) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo32)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi32)) << 32;
  };
  BlockMasks m;
  m.quotes = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, q)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, q)));
  m.backslashes = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, e)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, e)));
  // x <= 0x1f (unsigned) exactly when max(x, 0x1f) == 0x1f.
  m.controls = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(lo, c), c)),
                    _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(hi, c), c)));
  m.high = bits(_mm256_movemask_epi8(lo), _mm256_movemask_epi8(hi));
  return m;
}
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

inline BlockMasks block_masks(const char* b) {
#if defined(__x86_64__)
  if (has_avx2) return block_masks_avx2(b);
#endif
  BlockMasks m;
  m.quotes = byte_mask(b, '"');
  m.backslashes = byte_mask(b, '\\');
  for (int k = 0; k < 64; ++k) {
    const auto c = static_cast<unsigned char>(b[k]);
    if (c < 0x20) m.controls |= std::uint64_t{1} << k;
    if (c >= 0x80) m.high |= std::uint64_t{1} << k;
  }
  return m;
}

// The bytes of a 64-byte block that a backslash escapes, given the
// backslashes and whether the block's first byte is escaped by the last
// block (carried in and out through `carry`): a run of backslashes escapes
// the byte after it when the run is odd, told for all runs at once by adding
// the runs' odd starts to them.
inline std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t even = 0x5555555555555555ull;
  backslash &= ~carry;
  const std::uint64_t follows = (backslash << 1) | carry;
  const std::uint64_t odd_starts = backslash & ~even & ~follows;
  std::uint64_t even_runs = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_runs) ? 1 : 0;
  return (even ^ (even_runs << 1)) & follows;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at s[i], or -1.
long hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = hex_value(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Checks the escape whose letter is s[i] (after its backslash), as the full
// parser does: one of the JSON escapes, and a \u escape of a surrogate only
// as a high one followed by a low one. `paired_low` is where the low half of
// the last high one begins (its letter 'u'); a low one elsewhere is refused.
bool escape_ok(std::string_view s, size_t i, size_t& paired_low) {
  // Most escapes are of one letter: told by a table, not by a branch each.
  static constexpr auto simple = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
    return t;
  }();
  if (simple[static_cast<unsigned char>(s[i])]) return true;
  switch (s[i]) {
    case 'u': {
      const long unit = hex4(s, i + 1);
      if (unit < 0) return false;
      if (unit >= 0xDC00 && unit <= 0xDFFF) return paired_low == i;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const long low = i + 10 < s.size() && s[i + 5] == '\\' && s[i + 6] == 'u' ? hex4(s, i + 7) : -1;
        if (low < 0xDC00 || low > 0xDFFF) return false;
        paired_low = i + 6;
      }
      return true;
    }
    default:
      return false;
  }
}

// Well-formed UTF-8 (no overlong form, surrogate or code point past
// U+10FFFF), as the full parser wants it. Text in other scripts is mostly
// multi-byte, so sequences are told inline, and runs of ASCII sixteen bytes
// at a time.
bool utf8_ok(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    while (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))) == 0) i += 16;
    if (i >= n) break;
#endif
    const unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto cont = [&](size_t k) { return i + k < n && (b[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      const unsigned c1 = b[i + 1];
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      const unsigned c1 = b[i + 1];
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// s[p] is '"': the position after the closing quote, or npos when the
// string has no end or is one the full parser refuses (a control byte, a
// bad escape, bytes that are no UTF-8). Tool output holds an escape every
// dozen bytes, so the string is read 64 bytes at a time, every escape of a
// block told at once, instead of stopping at each.
size_t skip_string(std::string_view s, size_t p) {
  const char* b = s.data();
  const size_t n = s.size();
  // Keys and short values mostly end within sixteen bytes, in plain ASCII:
  // one look at those bytes answers them without the blocks' setup.
  size_t i = p + 1;
#if defined(__SSE2__)
  if (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    if (q) {
      const unsigned before = (q & (0u - q)) - 1;
      const __m128i c = _mm_set1_epi8(0x1f);
      const unsigned odd = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))) |
                           static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, c), c))) |
                           static_cast<unsigned>(_mm_movemask_epi8(v));
      if ((odd & before) == 0) return i + static_cast<size_t>(__builtin_ctz(q)) + 1;
    }
  }
#endif
  // b[i] is not escaped: no backslash came before it.
  const size_t first = i;
  std::uint64_t carry = 0;
  bool any_high = false;
  size_t paired_low = std::string_view::npos;
  char tail[64];
  for (; i < n; i += 64) {
    const char* block = b + i;
    if (n - i < 64) {
      // The last block is read from a copy; its padding is no quote, escape or byte to check.
      std::memset(tail, ' ', sizeof tail);
      std::memcpy(tail, block, n - i);
      block = tail;
    }
    BlockMasks m = block_masks(block);
    std::uint64_t escaped = 0;
    if (m.backslashes | carry) {
      escaped = escaped_bytes(m.backslashes, carry);
      m.quotes &= ~escaped;
    }
    // The bytes of the string in this block: up to its closing quote.
    const std::uint64_t within = m.quotes ? (m.quotes & (0 - m.quotes)) - 1 : ~std::uint64_t{0};
    if (m.controls & within) return std::string_view::npos;
    any_high |= (m.high & within) != 0;
    for (std::uint64_t e = escaped & within; e; e &= e - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(e));
      if (at >= n || !escape_ok(s, at, paired_low)) return std::string_view::npos;
    }
    if (m.quotes) {
      const size_t end = i + static_cast<size_t>(__builtin_ctzll(m.quotes));
      if (any_high && !utf8_ok(s.substr(first, end - first))) return std::string_view::npos;
      return end + 1;
    }
  }
  return std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as the full parser reads it; false also for one it might read as
// too large (an exponent, or over 300 digits before the point): those lines
// are left to it.
bool number_ok(std::string_view v) {
  size_t i = 0;
  if (i < v.size() && v[i] == '-') ++i;
  const size_t int_start = i;
  if (i >= v.size() || !is_digit(v[i])) return false;
  if (v[i] == '0') ++i;
  else
    while (i < v.size() && is_digit(v[i])) ++i;
  if (i - int_start > 300) return false;
  if (i < v.size() && v[i] == '.') {
    ++i;
    if (i >= v.size() || !is_digit(v[i])) return false;
    while (i < v.size() && is_digit(v[i])) ++i;
  }
  return i == v.size();
}

// A number or literal that ends at a delimiter; its length, or 0.
size_t scalar_length(std::string_view s, size_t p) {
  size_t i = p;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ':' && s[i] != '"' && !is_ws(s[i])) ++i;
  auto v = s.substr(p, i - p);
  if (v == "true" || v == "false" || v == "null" || (!v.empty() && number_ok(v))) return i - p;
  return 0;
}

// s[i] should start a member's key: the position of its value, or npos.
size_t past_key(std::string_view s, size_t i) {
  if (s[i] != '"') return std::string_view::npos;
  i = skip_string(s, i);
  if (i == std::string_view::npos) return i;
  i = skip_ws(s, i);
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  i = skip_ws(s, i + 1);
  return i < s.size() ? i : std::string_view::npos;
}

// Nested deeper than this, a record is left to the full parser, which has
// its own limit (kJsonDepthLimit) counted from the line's top.
constexpr size_t kMaxSkippedDepth = 200;

// The position after the value that starts at s[p], or npos when it is not
// one value the full parser would accept.
size_t skip_value(std::string_view s, size_t p) {
  if (p >= s.size()) return std::string_view::npos;
  char c = s[p];
  if (c == '"') return skip_string(s, p);
  if (c != '{' && c != '[') {
    size_t n = scalar_length(s, p);
    return n ? p + n : std::string_view::npos;
  }
  // The open containers, innermost last; `want_value` after a ':' or ',' or
  // an opening bracket, where a value (or in an empty container its end) comes.
  char stack[kMaxSkippedDepth];
  size_t depth = 0;
  constexpr size_t npos = std::string_view::npos;
  size_t i = p;
  for (;;) {
    // s[i] opens a value.
    c = s[i];
    if (c == '{' || c == '[') {
      if (depth == kMaxSkippedDepth) return npos;
      stack[depth++] = c;
      i = skip_ws(s, i + 1);
      if (i >= s.size()) return npos;
      if (s[i] == (c == '{' ? '}' : ']')) {
        --depth;
        ++i;
      } else {
        // The first key, or the first element.
        if (c == '{' && (i = past_key(s, i)) == npos) return npos;
        continue;
      }
    } else if (c == '"') {
      i = skip_string(s, i);
      if (i == npos) return npos;
    } else {
      size_t n = scalar_length(s, i);
      if (!n) return npos;
      i += n;
    }
    // After a value: the container goes on or ends, perhaps several at once.
    for (;;) {
      if (depth == 0) return i;
      i = skip_ws(s, i);
      if (i >= s.size()) return npos;
      const char open = stack[depth - 1];
      if (s[i] == (open == '{' ? '}' : ']')) {
        --depth;
        ++i;
        continue;
      }
      if (s[i] != ',') return npos;
      i = skip_ws(s, i + 1);
      if (i >= s.size()) return npos;
      if (open == '{' && (i = past_key(s, i)) == npos) return npos;
      break;
    }
  }
}

}  // namespace

size_t LightJson::value_length(std::string_view v) {
  size_t e = skip_value(v, 0);
  return e == std::string_view::npos ? 0 : e;
}

size_t LightJson::walk(std::string_view v, Claim on_member) {
  if (v.empty() || v.front() != '{') return 0;
  size_t p = skip_ws(v, 1);
  if (p < v.size() && v[p] == '}') return p + 1;
  while (p < v.size()) {
    if (v[p] != '"') return 0;
    size_t ke = skip_string(v, p);
    if (ke == std::string_view::npos) return 0;
    std::string_view key = v.substr(p + 1, ke - p - 2);
    // A key with an escape (`"a\"b"`, `"request\u0049d"`) is rare: it is
    // handed over decoded, as the full parser names the member, from a copy
    // that lives through the call.
    std::optional<std::string> decoded;
    if (key.find('\\') != std::string_view::npos) {
      decoded = text(v.substr(p, ke - p));
      if (!decoded) return 0;
      key = *decoded;
    }
    p = skip_ws(v, ke);
    if (p >= v.size() || v[p] != ':') return 0;
    p = skip_ws(v, p + 1);
    size_t n = on_member(key, v.substr(p));
    if (n == 0) n = value_length(v.substr(p));
    if (n == 0) return 0;
    p = skip_ws(v, p + n);
    if (p >= v.size()) return 0;
    if (v[p] == '}') return p + 1;
    if (v[p] != ',') return 0;
    p = skip_ws(v, p + 1);
  }
  return 0;
}

size_t LightJson::walk_elements(std::string_view v, Claim on_element) {
  if (v.empty() || v.front() != '[') return 0;
  size_t p = skip_ws(v, 1);
  if (p < v.size() && v[p] == ']') return p + 1;
  while (p < v.size()) {
    size_t n = on_element({}, v.substr(p));
    if (n == 0) n = value_length(v.substr(p));
    if (n == 0) return 0;
    p = skip_ws(v, p + n);
    if (p >= v.size()) return 0;
    if (v[p] == ']') return p + 1;
    if (v[p] != ',') return 0;
    p = skip_ws(v, p + 1);
  }
  return 0;
}

bool LightJson::line_members_claim(std::string_view line, Claim on_member) {
  size_t b = skip_ws(line, 0);
  size_t e = line.size();
  while (e > b && is_ws(line[e - 1])) --e;
  auto v = line.substr(b, e - b);
  return !v.empty() && walk(v, on_member) == v.size();
}

// The plain walks hand every value over whole.
bool LightJson::line_members(std::string_view line, FunctionRef<void(std::string_view, std::string_view)> on_member) {
  return line_members_claim(line, [&](std::string_view key, std::string_view rest) -> size_t {
    size_t n = value_length(rest);
    if (n) on_member(key, rest.substr(0, n));
    return n;
  });
}

bool LightJson::members(std::string_view v, FunctionRef<void(std::string_view, std::string_view)> on_member) {
  return walk(v, [&](std::string_view key, std::string_view rest) -> size_t {
           size_t n = value_length(rest);
           if (n) on_member(key, rest.substr(0, n));
           return n;
         }) == v.size();
}

bool LightJson::elements(std::string_view v, FunctionRef<void(std::string_view)> on_element) {
  return walk_elements(v, [&](std::string_view, std::string_view rest) -> size_t {
           size_t n = value_length(rest);
           if (n) on_element(rest.substr(0, n));
           return n;
         }) == v.size();
}

std::optional<std::string> LightJson::text(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  auto inner = v.substr(1, v.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto j = Json::parse(v.begin(), v.end(), nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<std::uint64_t> LightJson::count(std::string_view v) {
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace brinvel::usage
