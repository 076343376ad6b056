#include "base/casefold.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace brinvel::text {

std::string fold_case(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    std::int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) {
      // Invalid sequences pass through byte for byte.
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f == c || U8_LENGTH(f) != i - start) {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, f);  // f is a valid code point and buf holds any
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

std::string fold_ascii(std::string_view s) {
  std::string out(s.size(), '\0');
  fold_ascii_into(s, out.data());
  return out;
}

void fold_ascii_into(std::string_view in, char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, in.data() + i, 8);
    // Per byte: the high bit of (b + 0x80 - 'A') ^ (b + 0x80 - 'Z' - 1) is
    // set exactly for 'A'..'Z' among bytes below 0x80; 0x20 is then or-ed in.
    std::uint64_t low7 = x & ~kHigh;
    std::uint64_t ge_a = low7 + (0x80 - 'A') * kOnes;
    std::uint64_t gt_z = low7 + (0x80 - 'Z' - 1) * kOnes;
    std::uint64_t upper = (ge_a ^ gt_z) & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
}

}  // namespace brinvel::text
