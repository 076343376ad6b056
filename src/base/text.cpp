/*
 * Byte-level helpers for UTF-8 text: checking, repairing, trimming, cutting, splitting and
 * escaping it. The validity check and the lossy repair both rest on one decoder of a single
 * sequence, so they agree on what counts as valid. Functions returning a string_view hand back a
 * window into the caller's bytes, which must outlive it; the ones that rewrite text build a new
 * string. Nothing is kept between calls.
 */
#include "base/excerpt.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace brinvel::text {

namespace {
// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_seq_len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogate halves and values past U+10FFFF fit the bit pattern yet are not
  // UTF-8: C0 80 decodes to 0, under the 0x80 a two-byte form must reach, so it is refused.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

bool is_space_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { len = 1; return true; }
  // U+3000 ideographic space and U+00A0 no-break space are common in pasted text.
  if (s.substr(i, 3) == "\xE3\x80\x80") { len = 3; return true; }
  if (s.substr(i, 2) == "\xC2\xA0") { len = 2; return true; }
  return false;
}
}  // namespace

std::string_view trim(std::string_view s) {
  size_t len = 0;
  size_t b = 0;
  while (b < s.size() && is_space_at(s, b, len)) b += len;
  size_t e = s.size();
  // The end is matched against whole sequences, since is_space_at reads forward from a lead byte.
  // Measuring e - b keeps a match from reaching before b, and a text that is all blanks ends as an
  // empty view.
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) { --e; continue; }
    if (e - b >= 3 && s.substr(e - 3, 3) == "\xE3\x80\x80") { e -= 3; continue; }
    if (e - b >= 2 && s.substr(e - 2, 2) == "\xC2\xA0") { e -= 2; continue; }
    break;
  }
  return s.substr(b, e - b);
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII (most of any source text) are passed eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in any of the eight bytes marks a non-ASCII one, whatever the byte order;
      // the sequence decoder then takes over for one character.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    size_t n = utf8_seq_len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Lengths come from lead bytes alone, without validation, so a sequence truncated at the end can
// carry i past the size; the min brings it back.
std::string_view head_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding resumes at the very next one: a text ending in the
      // unfinished pair E4 B8 gets two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // i runs one past the last byte to close the final piece: "a,,b" split on a comma gives "a", ""
  // and "b", and an empty text gives one empty piece.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string nul_shown(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\0') out += "\\0";
    else out += c;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs both digits inside the text: "%41" becomes "A", while a closing "%4" is
    // copied through.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string percent_encode_component(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
        c == '\'' || c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string camel_case(std::string_view snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') { up = true; continue; }
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string excerpt(std::string_view s) {
  constexpr size_t kWhole = 240;
  constexpr size_t kStart = 120;
  if (s.size() <= kWhole) return std::string(s);
  // The text is longer than 240 bytes here, so s[cut] exists. With one ASCII letter followed by
  // three-byte characters, byte 120 is mid-character and the cut moves back to 118.
  size_t cut = kStart;
  // Back to the first byte of a character, so the quote stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…（共 " + std::to_string(s.size()) + " 字节）";
}

bool holds_replacement_char(std::string_view s) { return s.find("\xEF\xBF\xBD") != std::string_view::npos; }

}  // namespace brinvel::text
