// The vector searches the block scanner and the record readers share: line
// feeds counted, and an ASCII needle found case-blind, alone or in the same
// pass as the escapes that could spell it.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/jsonl_scan_parts.h"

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
#endif

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace brinvel::providers
