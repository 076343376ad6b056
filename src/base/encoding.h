#pragma once
// Byte-to-text encodings: base64 (RFC 4648, standard and URL-safe alphabets)
// and lower-case hex.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brinvel::encoding {

// Standard alphabet, padded.
std::string base64_encode(std::string_view bytes);
// Strict: padding present and canonical, unused trailing bits zero, no white
// space. The error names the offending position ("Invalid byte 33, offset 4").
Result<std::string> base64_decode(std::string_view text);
// Standard alphabet with the padding optional; unused trailing bits must be
// zero. None for anything else.
std::optional<std::string> base64_decode_relaxed(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding: the form of JWT segments and
// of links.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet, padding optional, unused trailing bits zero.
std::optional<std::string> base64url_decode(std::string_view text);

// Two lower-case hex digits per byte.
std::string hex_encode(std::string_view bytes);

}  // namespace brinvel::encoding
