#include "usage/light_json.h"

#include <algorithm>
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

#if defined(__x86_64__)
// The quotes and backslashes of a 64-byte block in two 32-byte compares each,
// on processors that have them (told once at start-up).
__attribute__((target("avx2"))) void block_masks_avx2(const char* b, std::uint64_t& quotes, std::uint64_t& backslashes) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
  const __m256i q = _mm256_set1_epi8('"'), e = _mm256_set1_epi8('\\');
  const auto bits = [](int lo32, int hi32) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo32)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi32)) << 32;
  };
  quotes = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, q)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, q)));
  backslashes = bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, e)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, e)));
}
const bool has_avx2 = __builtin_cpu_supports("avx2");
#endif

inline void block_masks(const char* b, std::uint64_t& quotes, std::uint64_t& backslashes) {
#if defined(__x86_64__)
  if (has_avx2) {
    block_masks_avx2(b, quotes, backslashes);
    return;
  }
#endif
  quotes = byte_mask(b, '"');
  backslashes = byte_mask(b, '\\');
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

// s[p] is '"': the position after the closing quote, or npos. Tool output
// holds an escape every dozen bytes, so the string is read 64 bytes at a
// time, every escape of a block told at once, instead of stopping at each.
size_t skip_string(std::string_view s, size_t p) {
  const char* b = s.data();
  const size_t n = s.size();
  // Keys and short values mostly end within sixteen bytes, before any
  // escape: one look at those bytes answers them without the blocks' setup.
  size_t i = p + 1;
#if defined(__SSE2__)
  if (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const unsigned q = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    const unsigned e = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    if (q && (e == 0 || __builtin_ctz(q) < __builtin_ctz(e))) return i + static_cast<size_t>(__builtin_ctz(q)) + 1;
    if (q == 0 && e == 0) i += 16;
  }
#else
  for (const size_t short_end = std::min(n, i + 16); i < short_end; ++i) {
    if (b[i] == '"') return i + 1;
    if (b[i] == '\\') break;
  }
#endif
  // b[i] is not escaped: no backslash came before it.
  std::uint64_t carry = 0;
  char tail[64];
  for (; i < n; i += 64) {
    const char* block = b + i;
    if (n - i < 64) {
      // The last block is read from a copy; its padding holds no quote.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, block, n - i);
      block = tail;
    }
    std::uint64_t quotes = 0, backslashes = 0;
    block_masks(block, quotes, backslashes);
    if (backslashes | carry) quotes &= ~escaped_bytes(backslashes, carry);
    if (quotes) return i + static_cast<size_t>(__builtin_ctzll(quotes)) + 1;
  }
  return std::string_view::npos;
}

// The position after the value that starts at s[p], or npos.
size_t skip_value(std::string_view s, size_t p) {
  if (p >= s.size()) return std::string_view::npos;
  char c = s[p];
  if (c == '"') return skip_string(s, p);
  if (c == '{' || c == '[') {
    // Brackets must pair up in kind as well as in number.
    std::string stack(1, c == '{' ? '}' : ']');
    size_t i = p + 1;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = skip_string(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') {
        stack.push_back(d == '{' ? '}' : ']');
      } else if (d == '}' || d == ']') {
        if (stack.back() != d) return std::string_view::npos;
        stack.pop_back();
        if (stack.empty()) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  size_t i = p;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !is_ws(s[i])) ++i;
  return i == p ? std::string_view::npos : i;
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
    if (key.find('\\') != std::string_view::npos) return 0;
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
