/*
 * Converts bytes to base64 and hex and base64 back to bytes. One encoder serves both alphabets,
 * with padding as a switch. There are two decoders: base64_decode works in groups of four and
 * reports where the input is wrong, while decode_relaxed runs a bit accumulator, accepts missing
 * padding and answers only none. Both refuse non-zero unused bits, so a byte string has one
 * accepted spelling apart from optional padding.
 */
#include "base/encoding.h"

#include <cstdint>

namespace brinvel::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int symbol_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Through unsigned char, as a negative char would set all the higher bits of the group.
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46 and so "TWFu".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second with four zero bits at its end: "M" becomes "TQ==". Two
  // bytes fill three, with two zero bits: "Ma" becomes "TWE=".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Padding optional (at most two "=", and only where a full quantum ends).
std::optional<std::string> decode_relaxed(std::string_view in, bool url) {
  size_t len = in.size();
  size_t pad = 0;
  while (len > 0 && in[len - 1] == '=' && pad < 2) {
    --len;
    ++pad;
  }
  // Padding that is present must complete a group of four: "TQ" and "TQ==" pass, "TQ=" does not.
  if (pad && (len + pad) % 4 != 0) return std::nullopt;
  // A single symbol left over carries 6 bits, too few for a byte.
  if (len % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(len * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    int v = symbol_value(in[i], url);
    if (v < 0) return std::nullopt;
    // Old bits are never cleared but shift out at the top; only the lowest `bits` bits, at most
    // 12, still count.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero in a canonical encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) {
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return err("Invalid input length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and
        // nothing but padding after it.
        if (!last || k < 2) return err("Invalid byte " + std::to_string(61) + ", offset " + std::to_string(i + k));
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return err("Invalid padding, offset " + std::to_string(i + k));
      v[k] = symbol_value(c, false);
      if (v[k] < 0)
        return err("Invalid byte " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                   std::to_string(i + k));
    }
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    // With two "=" only the top two bits of the second symbol are data: "TR==" (R is 17) fails at
    // offset 1, "TQ==" (16) passes.
    if (pad == 2 && (v[1] & 0x0f) != 0) return err("Invalid last symbol, offset " + std::to_string(i + 1));
    // With one "=" the third symbol has two unused bits: "TWF=" fails at offset 2, "TWE=" passes.
    if (pad == 1 && (v[2] & 0x03) != 0) return err("Invalid last symbol, offset " + std::to_string(i + 2));
    out += static_cast<char>((n >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::optional<std::string> base64_decode_relaxed(std::string_view text) { return decode_relaxed(text, false); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode_relaxed(text, true); }

std::string hex_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace brinvel::encoding
