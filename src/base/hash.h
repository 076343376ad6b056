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

// Compares secrets (tokens, keys) in time that depends only on the lengths,
// not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace brinvel::hash
