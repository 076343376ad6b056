// JSON text without a tree: the inside of a string decoded, a line checked
// against the grammar the full parser accepts, encoded values joined.
#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "providers/jsonl_scan.h"
#include "providers/jsonl_scan_parts.h"

namespace brinvel::providers {

// ---- JSON string decoding ----------------------------------------------------

namespace {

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

// Appends the decoded inside of a JSON string to `out`; false when an
// escape is invalid (then `out` holds part of it). With a `limit`, decoding
// may stop once `out` holds that many bytes (escapes after are not checked).
bool append_decoded_json_string(std::string& out, std::string_view raw, size_t limit) {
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

}  // namespace brinvel::providers
