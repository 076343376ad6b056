#include "base/json_string.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_access.h"
#include "base/text.h"

namespace brinvel {

namespace {

// The first byte at or after `i` that a JSON string cannot hold as it is (a
// control character, '"' or '\\'); s.size() when there is none. Runs of
// plain text are passed sixteen (else eight) bytes at a time.
#if defined(__SSE2__)
// The bytes of 16 that a JSON string cannot hold as they are: all ones
// where a byte is a control character, '"' or '\\'.
__m128i to_escape(__m128i v) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  // Unsigned v <= 0x1F is max(v, 0x1F) == 0x1F.
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                      _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
}
#endif

size_t next_to_escape(std::string_view s, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    if (int mask = _mm_movemask_epi8(to_escape(v)))
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // A byte's high bit is set where it is below 0x20 or equals '"' or '\\';
    // the lowest such byte is exact (borrows run only upwards from it).
    auto zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    std::uint64_t hit = ((w - kOnes * 0x20) & ~w & kHigh) | zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\'));
    if (hit) return i + static_cast<size_t>(__builtin_ctzll(hit) / 8);
  }
#endif
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return s.size();
}

// Whether every byte of `s` is printable ASCII other than '"' and '\\': such
// a text is written as it is, with no UTF-8 check and no escapes. Most
// fields of the program's records (ids, times, paths, names) are that.
bool plain_ascii(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // The sign bit of a byte at or above 0x80 counts as a hit too.
    if (_mm_movemask_epi8(_mm_or_si128(to_escape(v), v))) return false;
  }
#endif
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  // The escapes of the library's serializer: the short forms, \u00xx for the
  // other control characters, everything else as it is.
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;
  for (size_t i = next_to_escape(s, 0); i < s.size(); i = next_to_escape(s, plain)) {
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
}

void append_json_string(std::string& out, std::string_view text) {
  if (plain_ascii(text)) {
    // One growth of the buffer, then the bytes in place.
    const size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* p = out.data() + at;
    *p = '"';
    if (!text.empty()) std::memcpy(p + 1, text.data(), text.size());
    p[text.size() + 1] = '"';
    return;
  }
  // Invalid UTF-8 is replaced the way compact_json replaces it.
  if (!text::is_valid_utf8(text)) {
    out += compact_json(Json(std::string(text)));
    return;
  }
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
}

}  // namespace brinvel
