#pragma once
// Digests.
#include <array>
#include <string>
#include <string_view>

namespace brinvel::hash {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);
// The digest as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace brinvel::hash
