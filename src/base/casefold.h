#pragma once
// Case-insensitive matching. Every fold here keeps each character's UTF-8
// length, so a position found in the folded text is the same position in the
// original: searches cut their excerpts from the original text by it.
#include <string>
#include <string_view>

namespace brinvel::text {

// Unicode simple case folding ("ÄÖÜ" -> "äöü", "ΣΑΣ" -> "σασ"), applied to
// every character whose folded form has the same UTF-8 length; the others
// ("ẞ", "İ") and invalid bytes stay as they are.
std::string fold_case(std::string_view s);

// A-Z to a-z; every other byte unchanged. For texts known to be ASCII (keys,
// markers) and as the fast path of searches whose query is ASCII: an ASCII
// query can only match ASCII bytes, where both folds agree.
std::string fold_ascii(std::string_view s);
// One byte's A-Z to a-z, for scanners that compare byte by byte.
constexpr char fold_ascii_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
// The same into a buffer of at least s.size() bytes, eight bytes at a time.
void fold_ascii_into(std::string_view s, char* out);

}  // namespace brinvel::text
