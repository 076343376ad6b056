/*
 * Walks protocol-buffer bytes field by field without a schema and turns a chosen field into bytes,
 * text or a local path. Each function builds on the one before it, and a failure at any stage
 * comes back as none.
 */
#include "providers/antigravity/protobuf.h"

#include <cstdint>

#include "base/text.h"

namespace brinvel::providers {

namespace {

// Each byte gives seven bits, lowest group first, and its high bit says that another follows: AC
// 02 gives 44 + (2 << 7) = 300. On success pos stands just past the number.
bool read_varint(std::string_view buf, size_t& pos, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos >= buf.size()) return false;
    auto b = static_cast<unsigned char>(buf[pos++]);
    out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

}  // namespace

// The result is a view into buf, so buf must outlive it. A field with the right number but another
// wire type is skipped.
std::optional<std::string_view> protobuf_find_field(std::string_view buf, std::uint32_t field) {
  size_t pos = 0;
  while (pos < buf.size()) {
    std::uint64_t key = 0;
    if (!read_varint(buf, pos, key)) return std::nullopt;
    // The low three bits are the wire type and the rest the field number: key 58 is field 7, type
    // 2.
    auto number = key >> 3;
    switch (key & 7) {
      case 0: {
        std::uint64_t ignored;
        if (!read_varint(buf, pos, ignored)) return std::nullopt;
        break;
      }
      case 1:
        if (buf.size() - pos < 8) return std::nullopt;
        pos += 8;
        break;
      case 2: {
        std::uint64_t len = 0;
        // Comparing with the bytes left, rather than adding len to pos, keeps a huge length from
        // overflowing.
        if (!read_varint(buf, pos, len) || len > buf.size() - pos) return std::nullopt;
        if (number == field) return buf.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      case 5:
        if (buf.size() - pos < 4) return std::nullopt;
        pos += 4;
        break;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> protobuf_string_field(std::string_view buf, std::uint32_t field) {
  auto bytes = protobuf_find_field(buf, field);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

std::optional<std::string> protobuf_file_uri_field(std::string_view buf) {
  auto uri = protobuf_string_field(buf, 7);
  if (!uri) return std::nullopt;
  return file_uri_to_path(*uri);
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  std::string_view rest = uri;
  if (text::starts_with(rest, "file://") || text::starts_with(rest, "FILE://")) rest.remove_prefix(7);
  else return std::nullopt;
  if (text::starts_with(rest, "localhost")) rest.remove_prefix(9);
  auto path = text::lossy_utf8(text::percent_decode(rest));
  // "/C:/work" becomes "C:/work", while "/home/a" keeps its slash.
  if (path.size() >= 3 && path[0] == '/' && std::isalpha(static_cast<unsigned char>(path[1])) && path[2] == ':')
    path.erase(0, 1);
  if (path.empty()) return std::nullopt;
  return path;
}

}  // namespace brinvel::providers
