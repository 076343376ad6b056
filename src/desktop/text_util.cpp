/*
 * Counts, cuts and replaces in UTF-8 text without decoding it: each byte not of the form 10xxxxxx
 * starts a character, so cuts fall between characters.
 */
#include "desktop/text_util.h"

namespace brinvel::desktop {

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string first_chars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the start of character n + 1, keeping character n whole.
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string cut_with_ellipsis(std::string_view s, size_t n) {
  if (char_count(s) <= n) return std::string(s);
  return first_chars(s, n) + "\u2026";
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skips the inserted text; replacing "a" with "aa" would otherwise never end.
    pos += to.size();
  }
  return s;
}

}  // namespace brinvel::desktop
