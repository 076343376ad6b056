#pragma once
// What the files of the JSON-lines scan share (the vector searches in
// jsonl_scan_simd.cpp, the block scanner in jsonl_scan_blocks.cpp, the JSON
// text in jsonl_scan_json.cpp, the Claude Code and Codex record readers in
// jsonl_scan_claude.cpp and jsonl_scan_codex.cpp): which vector instructions
// the processor has, the masks of a 64-byte chunk the readers index a line
// with, the small byte tests of escapes and folded needles, and the searches
// more than one of them runs. Included by those files only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/casefold.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brinvel::providers {

#if defined(__x86_64__)
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

inline const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
inline const bool kHaveAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
inline const bool kHavePclmul = __builtin_cpu_supports("pclmul");

// The bytes of a 64-byte chunk escaped by a backslash, from its backslash
// mask `bm`: a run of backslashes escapes the byte after it when its length
// is odd, found with one subtraction over the run's bits. `next_escaped`
// says whether the chunk's first byte is escaped and is left saying it of
// the next chunk's.
inline std::uint64_t escaped_in_chunk(std::uint64_t bm, std::uint64_t& next_escaped) {
  constexpr std::uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  if (!bm) {
    const std::uint64_t escaped = next_escaped;
    next_escaped = 0;
    return escaped;
  }
  const std::uint64_t potential = bm & ~next_escaped;
  const std::uint64_t codes = (((potential << 1) | kOdd) - potential) ^ kOdd;
  const std::uint64_t escaped = codes ^ (bm | next_escaped);
  next_escaped = (codes & bm) >> 63;
  return escaped;
}

// The bytes of a 64-byte chunk (two halves) equal to `c`, one bit each.
__attribute__((target("avx2"), always_inline)) inline std::uint64_t chunk_mask(__m256i lo, __m256i hi, __m256i c) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, c)))) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, c)))) << 32;
}

// The 64 bytes at `i`, read from `padded` filled with blanks where the
// text ends before them.
inline const char* chunk_at(std::string_view s, size_t i, char (&padded)[64]) {
  if (s.size() - i >= 64) return s.data() + i;
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, s.data() + i, s.size() - i);
  return padded;
}

// The bytes of a chunk inside strings, from its quotes that are not
// escaped: from an opening quote up to (not with) its closing one, a
// running XOR over the chunk. `in_string` says whether the chunk starts
// inside a string and is left saying it of the next.
inline std::uint64_t inside_strings(std::uint64_t quotes, std::uint64_t& in_string) {
  std::uint64_t inside = quotes;
  inside ^= inside << 1;
  inside ^= inside << 2;
  inside ^= inside << 4;
  inside ^= inside << 8;
  inside ^= inside << 16;
  inside ^= inside << 32;
  inside ^= in_string;
  in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
  return inside;
}
#endif

// The line feeds in `s`, many bytes at a time.
std::uint64_t count_newlines(std::string_view s);

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool read_hex4(std::string_view s, size_t at, unsigned& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < 4; ++i) {
    int v = hex_value(s[at + i]);
    if (v < 0) return false;
    out = out * 16 + static_cast<unsigned>(v);
  }
  return true;
}

inline bool same_folded(const char* hay, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k)
    if (text::fold_ascii_byte(hay[k]) != needle[k]) return false;
  return true;
}

// Whether the escape at `at` makes its line worth a look: a "\\u" that
// spells a character outside the ASCII needle does not, when the needle is
// looked for in decoded text (`u_of_needle_only`).
inline bool escape_counts(std::string_view hay, size_t at, std::string_view needle, bool u_of_needle_only) {
  if (!u_of_needle_only || hay[at + 1] != 'u') return true;
  unsigned cp;
  return !read_hex4(hay, at + 2, cp) ||
         (cp < 0x80 && needle.find(text::fold_ascii_byte(static_cast<char>(cp))) != std::string_view::npos);
}

// Whether the byte at `q` is escaped: an odd run of backslashes stands before it.
inline bool escaped_at(std::string_view s, size_t q) {
  size_t n = 0;
  while (q > n && s[q - 1 - n] == '\\') ++n;
  return (n & 1) != 0;
}

inline bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The first start at or after `from` of either an ASCII needle (folded, not
// empty) or an escape that counts (escape_counts): a backslash and one of
// `seconds`; npos when there is none.
size_t find_needle_or_escape(std::string_view hay, std::string_view needle, std::string_view seconds,
                             bool u_of_needle_only, size_t from);

// Appends the decoded inside of a JSON string to `out`; false when an
// escape is invalid (then `out` holds part of it). With a `limit`, decoding
// may stop once `out` holds that many bytes (escapes after are not checked).
bool append_decoded_json_string(std::string& out, std::string_view raw, size_t limit = std::string::npos);

}  // namespace brinvel::providers
