#include "providers/jsonl_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/json_access.h"
#include "base/casefold.h"
#include "base/json.h"
#include "base/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brinvel::providers {

namespace {

#if defined(__x86_64__)
// Line feeds 64 bytes at a time, for processors that have AVX2.
__attribute__((target("avx2,popcnt"))) std::uint64_t count_newlines_avx2(std::string_view s, size_t& i) {
  const __m256i nl = _mm256_set1_epi8('\n');
  std::uint64_t n = 0;
  for (; i + 64 <= s.size(); i += 64) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i + 32));
    const std::uint64_t m =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, nl))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, nl)))) << 32;
    n += static_cast<std::uint64_t>(__builtin_popcountll(m));
  }
  return n;
}

bool have_avx2();
#endif

std::uint64_t count_newlines(std::string_view s) {
  std::uint64_t n = 0;
  size_t i = 0;
#if defined(__x86_64__)
  if (s.size() >= 64 && have_avx2()) n += count_newlines_avx2(s, i);
#endif
#if defined(__SSE2__)
  // Byte counters in 16 lanes (a match subtracts -1), summed before they
  // could overflow.
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= s.size()) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= s.size(); ++k, i += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < s.size(); ++i) n += s[i] == '\n';
  return n;
}

size_t scan_find_in(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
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
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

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

bool read_hex4(std::string_view s, size_t at, unsigned& out);

bool same_folded(const char* hay, std::string_view needle) {
  for (size_t k = 0; k < needle.size(); ++k)
    if (text::fold_ascii_byte(hay[k]) != needle[k]) return false;
  return true;
}

// The vector loops compare the needle's first and last bytes at many starts
// at once; a lower-case letter matches both cases ((b | 0x20) == c), anything
// else only itself.
char case_bit(char c) { return c >= 'a' && c <= 'z' ? 0x20 : 0; }

// The first start in `mask` (bit j: start at + j) where the whole needle
// matches, or npos.
template <class Mask>
size_t first_whole_match(Mask mask, std::string_view hay, size_t at, std::string_view needle) {
  while (mask) {
    unsigned j = static_cast<unsigned>(__builtin_ctzll(mask));
    if (same_folded(hay.data() + at + j, needle)) return at + j;
    mask &= mask - 1;
  }
  return std::string_view::npos;
}

#if defined(__x86_64__)
// That comparison at 32 starts at once, for processors that
// have it; `i` is left at the first start not yet looked at.
__attribute__((target("avx2"))) size_t find_folded_avx2(std::string_view hay, std::string_view needle, size_t& i,
                                                         size_t last) {
  const size_t n = needle.size();
  const __m256i first = _mm256_set1_epi8(needle[0]), lastc = _mm256_set1_epi8(needle[n - 1]);
  const __m256i m_first = _mm256_set1_epi8(case_bit(needle[0])), m_last = _mm256_set1_epi8(case_bit(needle[n - 1]));
  // 64 starts a round, the whole needle compared only where both ends match.
  for (; i + 64 <= last + 1; i += 64) {
    const char* h = hay.data() + i;
    __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
    __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 32));
    __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + n - 1));
    __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + n - 1 + 32));
    __m256i eq0 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a0, m_first), first),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b0, m_last), lastc));
    __m256i eq1 = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a1, m_first), first),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b1, m_last), lastc));
    const std::uint64_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(eq0)) |
                               static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(eq1))) << 32;
    if (!mask) continue;
    size_t at = first_whole_match(mask, hay, i, needle);
    if (at != std::string_view::npos) return at;
  }
  for (; i + 32 <= last + 1; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i + n - 1));
    __m256i eq = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, m_first), first),
                                  _mm256_cmpeq_epi8(_mm256_or_si256(b, m_last), lastc));
    size_t at = first_whole_match(static_cast<unsigned>(_mm256_movemask_epi8(eq)), hay, i, needle);
    if (at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
const bool kHaveAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
const bool kHavePclmul = __builtin_cpu_supports("pclmul");

// The same comparison at 128 starts a round with 64-byte registers, whose
// compares give bit masks directly: half the instructions of the AVX2 loop
// for the same bytes.
__attribute__((target("avx512f,avx512bw"))) size_t find_folded_avx512(std::string_view hay, std::string_view needle,
                                                                       size_t& i, size_t last) {
  const size_t n = needle.size();
  const __m512i first = _mm512_set1_epi8(needle[0]), lastc = _mm512_set1_epi8(needle[n - 1]);
  const __m512i m_first = _mm512_set1_epi8(case_bit(needle[0])), m_last = _mm512_set1_epi8(case_bit(needle[n - 1]));
#define BRINVEL_FOLDED_STARTS(h)                                                                            \
  _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_or_si512(_mm512_loadu_si512(h), m_first), first), \
                              _mm512_or_si512(_mm512_loadu_si512((h) + n - 1), m_last), lastc)
  for (; i + 128 <= last + 1; i += 128) {
    const std::uint64_t k0 = BRINVEL_FOLDED_STARTS(hay.data() + i), k1 = BRINVEL_FOLDED_STARTS(hay.data() + i + 64);
    if (!(k0 | k1)) continue;
    size_t at = first_whole_match(k0, hay, i, needle);
    if (at == std::string_view::npos) at = first_whole_match(k1, hay, i + 64, needle);
    if (at != std::string_view::npos) return at;
  }
  for (; i + 64 <= last + 1; i += 64) {
    size_t at = first_whole_match(std::uint64_t{BRINVEL_FOLDED_STARTS(hay.data() + i)}, hay, i, needle);
    if (at != std::string_view::npos) return at;
  }
#undef BRINVEL_FOLDED_STARTS
  // The last starts with masked loads, which never touch the bytes they
  // leave out: short texts (a line's rest, one string) take no byte loop.
  if (i <= last) {
    const __mmask64 keep = (std::uint64_t{1} << (last + 1 - i)) - 1;  // fewer than 64 starts are left
    const __m512i a = _mm512_maskz_loadu_epi8(keep, hay.data() + i);
    const __m512i b = _mm512_maskz_loadu_epi8(keep, hay.data() + i + n - 1);
    const std::uint64_t mask =
        keep & _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_or_si512(a, m_first), first),
                                           _mm512_or_si512(b, m_last), lastc);
    const size_t at = i;
    i = last + 1;
    return first_whole_match(mask, hay, at, needle);
  }
  return std::string_view::npos;
}

// Whether the escape at `at` makes its line worth a look: a "\\u" that
// spells a character outside the ASCII needle does not, when the needle is
// looked for in decoded text (`u_of_needle_only`).
bool escape_counts(std::string_view hay, size_t at, std::string_view needle, bool u_of_needle_only) {
  if (!u_of_needle_only || hay[at + 1] != 'u') return true;
  unsigned cp;
  return !read_hex4(hay, at + 2, cp) ||
         (cp < 0x80 && needle.find(text::fold_ascii_byte(static_cast<char>(cp))) != std::string_view::npos);
}

// The first start at or after `from` of either an ASCII needle (folded,
// not empty) or a two-byte escape as written that counts (escape_counts): a backslash and one of
// `seconds` (at most nine); npos when there is none. One pass finds both,
// where a search per marker would read the block once for each.
__attribute__((target("avx512f,avx512bw"))) size_t find_needle_or_escape_avx512(std::string_view hay,
                                                                                 std::string_view needle,
                                                                                 std::string_view seconds,
                                                                                 bool u_of_needle_only, size_t& i) {
  const size_t n = needle.size();
  const __m512i first = _mm512_set1_epi8(needle[0]), lastc = _mm512_set1_epi8(needle[n - 1]);
  const __m512i m_first = _mm512_set1_epi8(case_bit(needle[0])), m_last = _mm512_set1_epi8(case_bit(needle[n - 1]));
  const __m512i backslash = _mm512_set1_epi8('\\');
  __m512i second[9];
  const size_t ns = std::min<size_t>(seconds.size(), 9);
  for (size_t k = 0; k < ns; ++k) second[k] = _mm512_set1_epi8(seconds[k]);
  // Every load of a round stays inside the text.
  const size_t reach = std::max<size_t>(n - 1, 1);
  // The first start in a chunk's masks where the needle or an escape that counts is.
  auto settle = [&](size_t at, std::uint64_t found, std::uint64_t escapes) {
    for (std::uint64_t all = found | escapes; all; all &= all - 1) {
      const unsigned j = static_cast<unsigned>(__builtin_ctzll(all));
      if (((escapes >> j) & 1) && escape_counts(hay, at + j, needle, u_of_needle_only)) return at + j;
      if (((found >> j) & 1) && same_folded(hay.data() + at + j, needle)) return at + j;
    }
    return std::string_view::npos;
  };
  if (ns == 1) {
    // One kind of escape (the usual "\\u"): 128 starts a round, the escapes
    // found without a branch per chunk.
    for (; i + 128 + reach <= hay.size(); i += 128) {
      const char* h = hay.data() + i;
      const __m512i a0 = _mm512_loadu_si512(h), a1 = _mm512_loadu_si512(h + 64);
      const std::uint64_t f0 = _mm512_mask_cmpeq_epi8_mask(
          _mm512_cmpeq_epi8_mask(_mm512_or_si512(a0, m_first), first),
          _mm512_or_si512(_mm512_loadu_si512(h + n - 1), m_last), lastc);
      const std::uint64_t f1 = _mm512_mask_cmpeq_epi8_mask(
          _mm512_cmpeq_epi8_mask(_mm512_or_si512(a1, m_first), first),
          _mm512_or_si512(_mm512_loadu_si512(h + 64 + n - 1), m_last), lastc);
      const std::uint64_t e0 =
          _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(a0, backslash), _mm512_loadu_si512(h + 1), second[0]);
      const std::uint64_t e1 =
          _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(a1, backslash), _mm512_loadu_si512(h + 65), second[0]);
      if (!(f0 | f1 | e0 | e1)) continue;
      size_t at = settle(i, f0, e0);
      if (at == std::string_view::npos) at = settle(i + 64, f1, e1);
      if (at != std::string_view::npos) return at;
    }
  }
  for (; i + 64 + reach <= hay.size(); i += 64) {
    const char* h = hay.data() + i;
    const __m512i a = _mm512_loadu_si512(h), b = _mm512_loadu_si512(h + n - 1);
    const std::uint64_t found = _mm512_mask_cmpeq_epi8_mask(
        _mm512_cmpeq_epi8_mask(_mm512_or_si512(a, m_first), first), _mm512_or_si512(b, m_last), lastc);
    std::uint64_t escapes = 0;
    if (ns) {
      const std::uint64_t bs = _mm512_cmpeq_epi8_mask(a, backslash);
      if (bs) {
        const __m512i c = _mm512_loadu_si512(h + 1);
        std::uint64_t sec = 0;
        for (size_t k = 0; k < ns; ++k) sec |= _mm512_cmpeq_epi8_mask(c, second[k]);
        escapes = bs & sec;
      }
    }
    if (const size_t at = settle(i, found, escapes); at != std::string_view::npos) return at;
  }
  return std::string_view::npos;
}
#endif

#if defined(__x86_64__)
// find_needle_or_escape's answer byte by byte from `i`.
size_t find_needle_or_escape_plain(std::string_view hay, std::string_view needle, std::string_view seconds,
                                   bool u_of_needle_only, size_t i) {
  for (; i < hay.size(); ++i) {
    if (hay[i] == '\\' && i + 1 < hay.size() && seconds.find(hay[i + 1]) != std::string_view::npos &&
        escape_counts(hay, i, needle, u_of_needle_only))
      return i;
    if (i + needle.size() <= hay.size() && text::fold_ascii_byte(hay[i]) == needle[0] && same_folded(hay.data() + i, needle))
      return i;
  }
  return std::string_view::npos;
}
#endif

// With wide masks, escapes that do not count are passed over in the pass;
// without, each target is searched on its own, the earliest taken and
// checked by the caller.
size_t find_needle_or_escape(std::string_view hay, std::string_view needle, std::string_view seconds,
                             bool u_of_needle_only, size_t from) {
  if (from >= hay.size()) return std::string_view::npos;
  // No escapes: the needle's own search, which takes more starts a round.
  if (seconds.empty()) return find_ascii_folded(hay, needle, from);
#if defined(__x86_64__)
  if (kHaveAvx512 && seconds.size() <= 9) {
    size_t i = from;
    size_t at = find_needle_or_escape_avx512(hay, needle, seconds, u_of_needle_only, i);
    return at != std::string_view::npos ? at : find_needle_or_escape_plain(hay, needle, seconds, u_of_needle_only, i);
  }
#else
  (void)u_of_needle_only;
#endif
  size_t best = find_ascii_folded(hay, needle, from);
  for (char c : seconds) {
    // An escape may start just before the best so far.
    const size_t stop = best == std::string_view::npos ? hay.size() : std::min(best + 1, hay.size());
    const char pair[2] = {'\\', c};
    if (const void* p = ::memmem(hay.data() + from, stop - from, pair, 2))
      best = static_cast<size_t>(static_cast<const char*>(p) - hay.data());
  }
  return best;
}

}  // namespace

size_t find_ascii_folded(std::string_view hay, std::string_view needle, size_t from) {
  const size_t n = needle.size();
  if (n == 0) return from <= hay.size() ? from : std::string_view::npos;
  if (from > hay.size() || hay.size() - from < n) return std::string_view::npos;
  size_t i = from;
  const size_t last = hay.size() - n;  // the last start
#if defined(__x86_64__)
  if (kHaveAvx512) return find_folded_avx512(hay, needle, i, last);
  if (kHaveAvx2 && last + 1 - i >= 64) {
    size_t at = find_folded_avx2(hay, needle, i, last);
    if (at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  // The same comparison at 16 starts at once.
  const __m128i first = _mm_set1_epi8(needle[0]), lastc = _mm_set1_epi8(needle[n - 1]);
  const __m128i m_first = _mm_set1_epi8(case_bit(needle[0])), m_last = _mm_set1_epi8(case_bit(needle[n - 1]));
  for (; i + 16 <= last + 1; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + n - 1));
    __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m_first), first),
                               _mm_cmpeq_epi8(_mm_or_si128(b, m_last), lastc));
    size_t at = first_whole_match(static_cast<unsigned>(_mm_movemask_epi8(eq)), hay, i, needle);
    if (at != std::string_view::npos) return at;
  }
#endif
  for (; i <= last; ++i)
    if (text::fold_ascii_byte(hay[i]) == needle[0] && same_folded(hay.data() + i, needle)) return i;
  return std::string_view::npos;
}

unsigned scan_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

BlockLineScanner::BlockLineScanner(std::string needle, std::vector<std::string> raw_markers, bool decoded_needle,
                                   OccurrenceDismissal dismissal)
    : needle_(std::move(needle)), markers_(std::move(raw_markers)), decoded_needle_(decoded_needle) {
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

namespace {

bool escaped_at(std::string_view s, size_t q);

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

// ---- JSON string decoding ----------------------------------------------------

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

namespace {

// Appends the decoded inside of a JSON string to `out`; false when an
// escape is invalid (then `out` holds part of it). With a `limit`, decoding
// may stop once `out` holds that many bytes (escapes after are not checked).
bool append_decoded_json_string(std::string& out, std::string_view raw, size_t limit = std::string::npos) {
  size_t i = 0;
  while (i < raw.size() && out.size() < limit) {
    const void* bs = std::memchr(raw.data() + i, '\\', raw.size() - i);
    size_t stop = bs ? static_cast<size_t>(static_cast<const char*>(bs) - raw.data()) : raw.size();
    out.append(raw.data() + i, stop - i);
    i = stop;
    if (i >= raw.size()) break;
    if (i + 1 >= raw.size()) return false;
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
        if (!read_hex4(raw, i, cp)) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned lo;
          if (i + 6 > raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !read_hex4(raw, i + 2, lo) || lo < 0xDC00 ||
              lo > 0xDFFF)
            return false;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        put_utf8(out, cp);
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_json_string(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  if (!append_decoded_json_string(out, raw)) return std::nullopt;
  return out;
}

namespace {

#if defined(__x86_64__)
// Passes the 64-byte chunks from `p` that hold no byte a string check must
// stop at (quote, backslash, control byte, byte >= 0x80), for processors
// that have AVX2; gives the start of the first chunk that does.
// The sign bit set in each byte of `v` a string check must stop at.
__attribute__((target("avx2"), always_inline)) inline __m256i string_stops(__m256i v) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), below = _mm256_set1_epi8(0x1F);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                         _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(v, below), below), v));
}

__attribute__((target("avx2"))) size_t plain_string_run_avx2(std::string_view s, size_t p) {
  for (; p + 64 <= s.size(); p += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(string_stops(lo), string_stops(hi)))) break;
  }
  return p;
}
#endif

// A strict JSON checker that builds nothing: the grammar the full parser
// accepts (RFC 8259, well-formed UTF-8, paired surrogate escapes). Strings,
// the bulk of a transcript line, are crossed 16 bytes at a time.
struct Checker {
  std::string_view s;
  size_t p = 0;
  int depth = 0;
  // Set for what is left to the full parser: numbers with an exponent or
  // very many digits (it refuses those that overflow).
  bool unsure = false;

  void ws() {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t' || s[p] == '\n' || s[p] == '\r')) ++p;
  }
  static bool cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return c >= lo && c <= hi; }
  // One UTF-8 sequence starting with a byte >= 0x80 at p.
  bool utf8() {
    auto at = [&](size_t k) { return p + k < s.size() ? static_cast<unsigned char>(s[p + k]) : 0; };
    unsigned char c = at(0);
    size_t n;
    if (c >= 0xC2 && c <= 0xDF) n = cont(at(1)) ? 2 : 0;
    else if (c == 0xE0) n = cont(at(1), 0xA0) && cont(at(2)) ? 3 : 0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) n = cont(at(1)) && cont(at(2)) ? 3 : 0;
    else if (c == 0xED) n = cont(at(1), 0x80, 0x9F) && cont(at(2)) ? 3 : 0;
    else if (c == 0xF0) n = cont(at(1), 0x90) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    else if (c >= 0xF1 && c <= 0xF3) n = cont(at(1)) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    else if (c == 0xF4) n = cont(at(1), 0x80, 0x8F) && cont(at(2)) && cont(at(3)) ? 4 : 0;
    else n = 0;
    p += n;
    return n != 0;
  }
  bool hex4(unsigned& v) {
    unsigned out;
    if (!read_hex4(s, p, out)) return false;
    p += 4;
    v = out;
    return true;
  }
  bool string() {
    ++p;  // the opening quote
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1F);
      while (p + 16 <= s.size()) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + p));
        // Bytes >= 0x80 set the sign bit; control bytes are <= 0x1F unsigned.
        __m128i ctrl = _mm_cmpeq_epi8(_mm_max_epu8(v, below), below);
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), ctrl);
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop)) | static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask) {
          p += static_cast<size_t>(__builtin_ctz(mask));
          break;
        }
        p += 16;
#if defined(__x86_64__)
        // Most strings (keys, names, times) end within their first 16
        // bytes; one still running is crossed 64 bytes at a time.
        if (kHaveAvx2 && p + 64 <= s.size()) p = plain_string_run_avx2(s, p);
#endif
      }
#endif
      if (p >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[p]);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      if (c != '\\') {
        ++p;
        continue;
      }
      if (++p >= s.size()) return false;
      char e = s[p++];
      if (e == 'u') {
        unsigned v;
        if (!hex4(v)) return false;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          unsigned lo;
          if (p + 2 > s.size() || s[p] != '\\' || s[p + 1] != 'u') return false;
          p += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
        }
      } else if (!(e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't')) {
        return false;
      }
    }
  }
  bool digits() {
    size_t from = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    return p > from;
  }
  bool number() {
    const size_t from = p;
    if (s[p] == '-') ++p;
    if (p >= s.size()) return false;
    if (s[p] == '0') ++p;
    else if (s[p] < '1' || s[p] > '9' || !digits()) return false;
    if (p < s.size() && s[p] == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) return (unsure = true, false);
    if (p - from > 300) return (unsure = true, false);
    return true;
  }
  bool word(std::string_view w) {
    if (s.substr(p, w.size()) != w) return false;
    p += w.size();
    return true;
  }
  bool value() {
    ws();
    if (p >= s.size()) return false;
    switch (s[p]) {
      case '"': return string();
      case '{': {
        if (++depth > static_cast<int>(kJsonDepthLimit)) return false;  // the parser refuses it too
        ++p;
        ws();
        if (p < s.size() && s[p] == '}') {
          ++p;
          --depth;
          return true;
        }
        for (;;) {
          ws();
          if (p >= s.size() || s[p] != '"' || !string()) return false;
          ws();
          if (p >= s.size() || s[p] != ':') return false;
          ++p;
          if (!value()) return false;
          ws();
          if (p >= s.size()) return false;
          if (s[p] == ',') {
            ++p;
            continue;
          }
          if (s[p] != '}') return false;
          ++p;
          --depth;
          return true;
        }
      }
      case '[': {
        if (++depth > static_cast<int>(kJsonDepthLimit)) return false;  // the parser refuses it too
        ++p;
        ws();
        if (p < s.size() && s[p] == ']') {
          ++p;
          --depth;
          return true;
        }
        for (;;) {
          if (!value()) return false;
          ws();
          if (p >= s.size()) return false;
          if (s[p] == ',') {
            ++p;
            continue;
          }
          if (s[p] != ']') return false;
          ++p;
          --depth;
          return true;
        }
      }
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return (s[p] == '-' || (s[p] >= '0' && s[p] <= '9')) && number();
    }
  }
};

}  // namespace

bool json_line_valid(std::string_view line) {
  auto t = text::trim(line);
  if (t.empty()) return false;
  Checker c{t};
  if (c.value()) {
    c.ws();
    if (c.p == t.size()) return true;
  }
  // What this checker leaves to the full parser, and a leading
  // byte-order mark, which the parser skips.
  if (c.unsure || t.substr(0, 3) == "\xEF\xBB\xBF") return Json::accept(t.begin(), t.end());
  return false;
}

std::string join_json_array(const std::vector<std::string>& values) {
  size_t n = 2;
  for (const auto& v : values) n += v.size() + 1;
  std::string out;
  out.reserve(n);
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out.push_back(',');
    out += values[i];
  }
  out.push_back(']');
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

// ---- The light record reader -------------------------------------------------

namespace {

#if defined(__x86_64__)
// Where the object or array opening at `p` closes, for processors that have
// AVX2, assuming valid JSON; npos when the line ends first. Each 64-byte
// chunk's brackets outside strings come from its masks at once (a quote
// not escaped toggles "inside a string", a running XOR over the chunk), and
// a chunk with fewer closing brackets than the depth is passed whole. The
// last chunk is read from a copy padded with blanks.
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

bool escaped_at(std::string_view s, size_t q) {
  size_t n = 0;
  while (q > n && s[q - 1 - n] == '\\') ++n;
  return (n & 1) != 0;
}

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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

namespace {

// The structure of one Codex rollout line, found in one pass: the place of
// every quote that opens or closes a string and of every brace, bracket,
// colon and comma outside strings, in order. The readers below walk these
// places instead of the bytes, so a record's long strings (tool output,
// reasoning, base instructions) cost one vector pass and nothing more.
struct CodexTape {
  std::string_view s;
  std::vector<std::uint32_t> at;
  size_t count = 0;

  void push(size_t p) { at[count++] = static_cast<std::uint32_t>(p); }
  // Room for a chunk's places (at most 64, and up to 7 written past them).
  void room() {
    if (at.size() < count + 72) at.resize(std::max<size_t>(at.size() * 2, count + 72));
  }
  // Takes the places of a chunk's mask, eight at a time: the loop's end is
  // then mispredicted once per eight places instead of once per chunk's
  // last place, and the places written past the mask's are overwritten.
  __attribute__((always_inline)) void push_mask(size_t base, std::uint64_t places) {
    room();
    std::uint32_t* out = at.data() + count;
    const size_t n = static_cast<size_t>(__builtin_popcountll(places));
    for (size_t k = 0; k < n; k += 8) {
      for (int j = 0; j < 8; ++j) {
        out[k + j] = static_cast<std::uint32_t>(base + static_cast<size_t>(__builtin_ctzll(places | (std::uint64_t{1} << 63))));
        places &= places - 1;
      }
    }
    count += n;
  }
  // Fills the places of `line`; false when a string never closes or the
  // line is too long to be indexed (the full reader takes it).
  bool build(std::string_view line);
  // Gives an index larger than common lines need back once its line is
  // done: a thread keeps at most 256 KiB of it between lines.
  void release() {
    if (at.size() > (size_t{1} << 16)) std::vector<std::uint32_t>().swap(at);
  }
};

bool codex_structural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ':' || c == ','; }

#if defined(__x86_64__)
// The places of every chunk of 64 bytes, for processors that have AVX2:
// quotes not escaped (escaped_in_chunk), and the structural bytes outside
// strings (a running XOR of the quotes over the chunk marks its bytes
// inside strings). The last chunk is read from a copy padded with blanks.
// False when the line ends inside a string.
__attribute__((target("avx2,popcnt"))) bool codex_tape_avx2(CodexTape& t) {
  const std::string_view s = t.s;
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\');
  const __m256i case_bit = _mm256_set1_epi8(0x20), open = _mm256_set1_epi8('{'), close = _mm256_set1_epi8('}');
  const __m256i colon = _mm256_set1_epi8(':'), comma = _mm256_set1_epi8(',');
  std::uint64_t next_escaped = 0, in_string = 0;
  alignas(32) char padded[64];
  for (size_t i = 0; i < s.size(); i += 64) {
    const char* chunk = chunk_at(s, i, padded);
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
    const std::uint64_t qm = chunk_mask(lo, hi, quote), bm = chunk_mask(lo, hi, backslash);
    const std::uint64_t quotes = qm & ~escaped_in_chunk(bm, next_escaped);
    const std::uint64_t inside = inside_strings(quotes, in_string);
    // '[' and ']' are '{' and '}' without the 0x20 bit.
    const __m256i lo_c = _mm256_or_si256(lo, case_bit), hi_c = _mm256_or_si256(hi, case_bit);
    const std::uint64_t structural = chunk_mask(lo_c, hi_c, open) | chunk_mask(lo_c, hi_c, close) |
                                     chunk_mask(lo, hi, colon) | chunk_mask(lo, hi, comma);
    const std::uint64_t places = quotes | (structural & ~inside);
    if (places) t.push_mask(i, places);
  }
  return in_string == 0;
}
// The same with 64-byte registers, whose compares give the chunk's masks
// at once: the last chunk is loaded masked (the bytes past the line read as
// zero, which is none of the bytes looked for), and the running XOR is one
// carry-less multiplication by a word of ones.
__attribute__((target("avx512f,avx512bw,pclmul,popcnt"))) bool codex_tape_avx512(CodexTape& t) {
  const std::string_view s = t.s;
  const __m512i quote = _mm512_set1_epi8('"'), backslash = _mm512_set1_epi8('\\');
  const __m512i case_bit = _mm512_set1_epi8(0x20), open = _mm512_set1_epi8('{'), close = _mm512_set1_epi8('}');
  const __m512i colon = _mm512_set1_epi8(':'), comma = _mm512_set1_epi8(',');
  const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
  std::uint64_t next_escaped = 0, in_string = 0;
  for (size_t i = 0; i < s.size(); i += 64) {
    const __m512i v = s.size() - i >= 64
                          ? _mm512_loadu_si512(s.data() + i)
                          : _mm512_maskz_loadu_epi8((std::uint64_t{1} << (s.size() - i)) - 1, s.data() + i);
    const std::uint64_t qm = _mm512_cmpeq_epi8_mask(v, quote), bm = _mm512_cmpeq_epi8_mask(v, backslash);
    const std::uint64_t quotes = qm & ~escaped_in_chunk(bm, next_escaped);
    const std::uint64_t inside =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(
            _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(quotes)), ones, 0))) ^
        in_string;
    in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    const __m512i folded = _mm512_or_si512(v, case_bit);
    const std::uint64_t structural = _mm512_cmpeq_epi8_mask(folded, open) | _mm512_cmpeq_epi8_mask(folded, close) |
                                     _mm512_cmpeq_epi8_mask(v, colon) | _mm512_cmpeq_epi8_mask(v, comma);
    const std::uint64_t places = quotes | (structural & ~inside);
    if (places) t.push_mask(i, places);
  }
  return in_string == 0;
}
#endif

bool CodexTape::build(std::string_view line) {
  s = line;
  count = 0;
  if (line.size() >= (size_t{1} << 31)) return false;
#if defined(__x86_64__)
  if (kHaveAvx512 && kHavePclmul) return codex_tape_avx512(*this);
  if (kHaveAvx2) return codex_tape_avx2(*this);
#endif
  // Byte by byte: a backslash escapes the byte after it, as in the chunks.
  bool escaped = false, inside = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((i & 63) == 0) room();
    const char c = line[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      inside = !inside;
      push(i);
    } else if (!inside && codex_structural(c)) {
      push(i);
    }
  }
  return !inside;
}

// A value's place in a rollout line: where it starts, its kind (its first
// byte; 0 when absent), how often its key was met, and for a string its
// closing quote, for a container its first place in the tape.
struct CodexSlot {
  size_t pos = 0, end = 0, first = 0;
  char kind = 0;
  int seen = 0;
};

// A walk over a tape that assumes valid JSON and gives up (false) on
// anything it does not follow; it never reads outside the line or the tape.
struct CodexWalk {
  const CodexTape& t;
  size_t k = 0;  // the next place

  char at_place(size_t i) const { return t.s[t.at[i]]; }
  // Where the value after place k - 1 starts (after blanks); npos at the end.
  size_t value_start() const {
    size_t q = k ? t.at[k - 1] + 1 : 0;
    while (q < t.s.size() && json_blank(t.s[q])) ++q;
    return q < t.s.size() ? q : std::string_view::npos;
  }
  // Passes the container opening at place k.
  bool skip_container() {
    int depth = 0;
    for (; k < t.count; ++k) {
      const char c = at_place(k);
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        ++k;
        return true;
      }
    }
    return false;
  }
  // Passes the value after place k - 1, noting it in `slot` when given.
  bool value(CodexSlot* slot) {
    const size_t q = value_start();
    if (q == std::string_view::npos) return false;
    const char c = t.s[q];
    if (slot) {
      slot->pos = q;
      slot->kind = c;
      slot->first = k;
      ++slot->seen;
    }
    if (c == '"') {
      if (k + 1 >= t.count || t.at[k] != q) return false;
      if (slot) slot->end = t.at[k + 1];
      k += 2;
      return true;
    }
    if (c == '{' || c == '[') return k < t.count && t.at[k] == q && skip_container();
    // A number, true, false or null: no place of its own.
    return !codex_structural(c);
  }
  // Enters the container opening with `open` at place k; `empty` when it
  // closes at once (its closing byte is then passed too).
  bool enter(char open, char close, bool& empty) {
    empty = false;
    if (k >= t.count || at_place(k) != open) return false;
    ++k;
    if (const size_t q = value_start(); q != std::string_view::npos && t.s[q] == close) {
      if (k >= t.count || t.at[k] != q) return false;
      ++k;
      empty = true;
    }
    return true;
  }
  // After an item: passes the comma before the next one (`more`) or the
  // container's closing byte.
  bool after_item(char close, bool& more) {
    if (k >= t.count) return false;
    const char c = at_place(k++);
    more = c == ',';
    return more || c == close;
  }
  // Walks the members of the object opening at place k: member(key) is
  // called with k after the colon and must pass the value.
  template <class F>
  bool object(F&& member) {
    bool empty, more = true;
    if (!enter('{', '}', empty)) return false;
    if (empty) return true;
    while (more) {
      if (k + 2 >= t.count || at_place(k) != '"' || at_place(k + 2) != ':') return false;
      const std::string_view key = t.s.substr(t.at[k] + 1, t.at[k + 1] - t.at[k] - 1);
      for (char c : key)
        if (c == '\\') return false;  // escaped keys: the full reader reads them
      k += 3;
      if (!member(key) || !after_item('}', more)) return false;
    }
    return true;
  }
  // Walks the items of the array opening at place k: item() is called with
  // k after the bracket or comma before the item and must pass it.
  template <class F>
  bool array(F&& item) {
    bool empty, more = true;
    if (!enter('[', ']', empty)) return false;
    if (empty) return true;
    while (more)
      if (!item() || !after_item(']', more)) return false;
    return true;
  }
};

// The tape of the line being read, one per thread, kept from line to line.
CodexTape& codex_tape() {
  thread_local CodexTape tape;
  return tape;
}

// Walks a Codex rollout record: its top-level "type" and "timestamp", its
// "payload", and, when it is an object, those of the payload's members
// `inner(key)` gives a slot for. A payload met after a type written without
// escapes that is none of `read_payload_of` is passed over whole (a record
// is mostly its payload). False for shapes left to the full reader (a
// repeated key among these, an escaped key, anything after the object).
template <class Inner>
bool walk_codex_record(const CodexTape& tape, CodexSlot& type, CodexSlot& timestamp, CodexSlot& payload,
                       std::initializer_list<std::string_view> read_payload_of, Inner&& inner) {
  CodexWalk w{tape};
  if (const size_t q = w.value_start(); q == std::string_view::npos || tape.count == 0 || tape.at[0] != q)
    return false;
  auto payload_read = [&] {
    if (type.kind != '"') return true;
    const std::string_view t = tape.s.substr(type.pos + 1, type.end - type.pos - 1);
    if (t.find('\\') != std::string_view::npos) return true;
    return std::find(read_payload_of.begin(), read_payload_of.end(), t) != read_payload_of.end();
  };
  bool walked = w.object([&](std::string_view key) {
    if (key == "type") return w.value(&type);
    if (key == "timestamp") return w.value(&timestamp);
    if (key == "payload") {
      const size_t q = w.value_start();
      if (q != std::string_view::npos && tape.s[q] == '{' && payload_read()) {
        payload.pos = q;
        payload.kind = '{';
        ++payload.seen;
        if (w.k >= tape.count || tape.at[w.k] != q) return false;
        return w.object([&](std::string_view k) { return w.value(inner(k)); });
      }
      return w.value(&payload);
    }
    return w.value(nullptr);
  });
  if (!walked || w.k != tape.count) return false;
  for (size_t q = tape.at[tape.count - 1] + 1; q < tape.s.size(); ++q)
    if (!json_blank(tape.s[q])) return false;
  return type.seen <= 1 && payload.seen <= 1 && timestamp.seen <= 1;
}

// The raw inside of the string noted in `slot`.
std::string_view slot_inside(std::string_view line, const CodexSlot& slot) {
  return line.substr(slot.pos + 1, slot.end - slot.pos - 1);
}

// Appends the text of the string noted in `slot` to `out`; false when it
// is undecodable.
bool append_slot_text(std::string& out, std::string_view line, const CodexSlot& slot) {
  return append_decoded_json_string(out, slot_inside(line, slot));
}

// The text of a string member noted in `slot`; none when the member is
// absent or no string, and `ok` false when it is undecodable.
std::optional<std::string> text_in_slot(std::string_view line, const CodexSlot& slot, bool& ok) {
  if (slot.kind != '"') return std::nullopt;
  std::string out;
  if (!append_slot_text(out, line, slot)) {
    ok = false;
    return std::nullopt;
  }
  return out;
}

// Whether the string member noted in `slot` reads `want`; a string written
// without escapes is compared as it stands. `ok` false when it is undecodable.
bool slot_reads(std::string_view line, const CodexSlot& slot, std::string_view want, bool& ok) {
  if (slot.kind != '"') return false;
  const std::string_view inside = slot_inside(line, slot);
  // An escape writes a character in more bytes than it takes: a string
  // no longer than `want` as written reads `want` only as written.
  if (inside.size() <= want.size()) return inside == want;
  if (std::none_of(inside.begin(), inside.end(), [](char c) { return c == '\\'; })) return false;
  auto text = text_in_slot(line, slot, ok);
  return text && *text == want;
}

}  // namespace

namespace {

// Where "message\"" or "\\u" starts first at or after `i`; npos when
// neither does. Both are looked for in one pass over the line (most lines
// hold neither), 32 starts a round where the processor has AVX2: a start is
// compared whole only where its first byte and the byte at its last
// place match.
#if defined(__x86_64__)
// The starts among 32 at `h` worth comparing whole.
__attribute__((target("avx2"), always_inline)) inline std::uint32_t message_word_or_escape_starts(const char* h) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h));
  const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 1));
  const __m256i a7 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + 7));
  const __m256i word = _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('m')),
                                        _mm256_cmpeq_epi8(a7, _mm256_set1_epi8('"')));
  const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8('\\')),
                                          _mm256_cmpeq_epi8(a1, _mm256_set1_epi8('u')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(word, escape)));
}

__attribute__((target("avx2"))) size_t message_word_or_escape_avx2(std::string_view s, size_t i) {
  auto first = [](std::string_view in, size_t base, std::uint32_t mask) {
    for (; mask; mask &= mask - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
      if (in[at] == '\\' || in.compare(at, 8, "message\"") == 0) return at;
    }
    return std::string_view::npos;
  };
  for (; i + 40 <= s.size(); i += 32)
    if (size_t at = first(s, i, message_word_or_escape_starts(s.data() + i)); at != std::string_view::npos) return at;
  // The last starts are read from a copy padded with zero bytes, which
  // neither word holds.
  alignas(32) char padded[80] = {};
  const size_t rest = s.size() - std::min(i, s.size());
  std::memcpy(padded, s.data() + i, rest);
  const std::string_view tail(padded, sizeof padded);
  for (size_t k = 0; k < rest; k += 32)
    if (size_t at = first(tail, k, message_word_or_escape_starts(padded + k)); at != std::string_view::npos && at < rest)
      return i + at;
  return std::string_view::npos;
}
#endif

size_t message_word_or_escape(std::string_view s, size_t i) {
#if defined(__x86_64__)
  if (kHaveAvx2) return message_word_or_escape_avx2(s, i);
#endif
  for (; i + 1 < s.size(); ++i) {
    if (s[i] == '\\' && s[i + 1] == 'u') return i;
    if (s[i] == 'm' && s.compare(i, 8, "message\"") == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool codex_line_may_hold_message(std::string_view line) {
  for (size_t at = message_word_or_escape(line, 0); at != std::string_view::npos;
       at = message_word_or_escape(line, at + 1)) {
    if (line[at] == '\\') return true;
    size_t open;
    if (at >= 1 && line[at - 1] == '"') open = at - 1;
    else if (at >= 6 && line.compare(at - 6, 6, "\"user_") == 0) open = at - 6;
    else continue;
    // The type is a member's value: a colon comes before it. The word as
    // a key (an agent's reply event has a "message" member) gives nothing.
    size_t k = open;
    while (k > 0 && json_blank(line[k - 1])) --k;
    if (k > 0 && line[k - 1] == ':') return true;
  }
  return false;
}

bool read_codex_message(std::string_view line, CodexMessageBuffers& view) {
  view.has_text = view.has_timestamp = false;
  CodexTape& tape = codex_tape();
  CodexSlot type, payload, timestamp, inner_type, role, content, message;
  const bool walked = tape.build(line) &&
                      walk_codex_record(tape, type, timestamp, payload, {"response_item", "event_msg"},
                                        [&](std::string_view k) -> CodexSlot* {
                                          if (k == "type") return &inner_type;
                                          if (k == "role") return &role;
                                          if (k == "content") return &content;
                                          if (k == "message") return &message;
                                          return nullptr;
                                        }) &&
                      inner_type.seen <= 1 && role.seen <= 1 && content.seen <= 1 && message.seen <= 1;
  struct Release {
    CodexTape& t;
    ~Release() { t.release(); }
  } release{tape};
  if (!walked) return false;
  bool ok = true;
  // Each test decodes its string at most once, and only a string with escapes.
  const bool item = slot_reads(line, type, "response_item", ok);
  const bool event = !item && slot_reads(line, type, "event_msg", ok);
  const bool message_type = slot_reads(line, inner_type, "message", ok);
  const bool user_message = !message_type && slot_reads(line, inner_type, "user_message", ok);
  if (!ok) return false;
  // Both types must be texts for the record to be read at all.
  if (type.kind != '"' || inner_type.kind != '"') return true;
  if (payload.kind != '{') return true;
  std::string& text = view.text;
  text.clear();
  if (item && message_type) {
    if (slot_reads(line, role, "developer", ok) || !ok) return ok;
    // The texts of the content items that are text, joined by line feeds.
    if (content.kind == '[') {
      CodexWalk items{tape, content.first};
      bool any = false;
      const bool read = items.array([&] {
        const size_t q = items.value_start();
        if (q == std::string_view::npos || line[q] != '{') return items.value(nullptr);
        CodexSlot item_type, item_text;
        if (!items.object([&](std::string_view k) {
              if (k == "type") return items.value(&item_type);
              if (k == "text") return items.value(&item_text);
              return items.value(nullptr);
            }))
          return false;
        if (item_type.seen > 1 || item_text.seen > 1) return false;
        const bool text_item = slot_reads(line, item_type, "input_text", ok) ||
                               slot_reads(line, item_type, "output_text", ok) || slot_reads(line, item_type, "text", ok);
        if (!ok) return false;
        if (text_item && item_text.kind == '"') {
          // Each text decoded straight into the joined one.
          if (any) text.push_back('\n');
          any = true;
          if (!append_slot_text(text, line, item_text)) return false;
        }
        return true;
      });
      if (!read || !ok) return false;
      view.has_text = any;
    }
  } else if (event && user_message) {
    if (message.kind == '"') {
      if (!append_slot_text(text, line, message)) return false;
      view.has_text = true;
    }
  } else {
    return true;
  }
  if (timestamp.kind == '"') {
    view.timestamp.clear();
    if (!append_slot_text(view.timestamp, line, timestamp)) return false;
    view.has_timestamp = true;
  }
  return true;
}

std::optional<CodexMetaView> read_codex_meta(std::string_view line) {
  CodexTape& tape = codex_tape();
  CodexSlot type, timestamp, payload, id, cwd, inner_timestamp, provider;
  const bool walked = tape.build(line) &&
                      walk_codex_record(tape, type, timestamp, payload, {"session_meta"},
                                        [&](std::string_view k) -> CodexSlot* {
                                          if (k == "id") return &id;
                                          if (k == "cwd") return &cwd;
                                          if (k == "timestamp") return &inner_timestamp;
                                          if (k == "model_provider") return &provider;
                                          return nullptr;
                                        }) &&
                      id.seen <= 1 && cwd.seen <= 1 && inner_timestamp.seen <= 1 && provider.seen <= 1;
  tape.release();
  if (!walked) return std::nullopt;
  bool ok = true;
  CodexMetaView view;
  auto t = text_in_slot(line, type, ok);
  view.session_meta = t && *t == "session_meta";
  view.payload_object = payload.kind == '{';
  if (view.session_meta && view.payload_object) {
    view.id = text_in_slot(line, id, ok);
    view.cwd = text_in_slot(line, cwd, ok);
    view.timestamp = text_in_slot(line, inner_timestamp, ok);
    view.model_provider = text_in_slot(line, provider, ok);
  }
  if (!ok) return std::nullopt;
  return view;
}

bool claude_record_may_hold(std::string_view line, ClaudeText which, std::string_view needle) {
  ClaudeRecordView view;
  return judge_claude_line(line, which, needle, view) != LineVerdict::No;
}

}  // namespace brinvel::providers
