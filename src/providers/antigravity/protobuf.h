#pragma once
// Just enough of the protocol-buffer wire format to pull text fields out of
// the blobs the Antigravity conversation databases hold. Malformed input
// (truncated varints, lengths past the end, unknown wire types) gives none.
#include <optional>
#include <string>
#include <string_view>

namespace brinvel::providers {

// The bytes of the first top-level length-delimited field with this number.
std::optional<std::string_view> protobuf_find_field(std::string_view buf, std::uint32_t field);
// That field as text; none when absent or not valid UTF-8.
std::optional<std::string> protobuf_string_field(std::string_view buf, std::uint32_t field);
// Field 7 as a "file://" URI turned into a local path.
std::optional<std::string> protobuf_file_uri_field(std::string_view buf);
// A "file://" URI (host "localhost" or none) as a path, percent-escapes
// decoded and a drive letter's leading "/" dropped; none for anything else.
std::optional<std::string> file_uri_to_path(std::string_view uri);

}  // namespace brinvel::providers
