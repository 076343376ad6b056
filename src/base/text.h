#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace brinvel::text {

// Leading and trailing white space removed (ASCII and Unicode spaces that UTF-8 texts carry).
std::string_view trim(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first `n` characters of UTF-8 text, whole ones (all of it when shorter).
std::string_view head_chars(std::string_view s, std::size_t n);
// Whether `s` holds U+FFFD, which lossy_utf8 puts where bytes were not UTF-8:
// a name shown that way is not the name it came from.
bool holds_replacement_char(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::vector<std::string_view> split(std::string_view s, char sep);
// One POSIX single-quoted shell word: 'it'\''s' for it's.
std::string shell_single_quote(std::string_view text);
// Percent-decoding; invalid escapes are kept as they are.
std::string percent_decode(std::string_view s);
// Encoding as ECMAScript's encodeURIComponent does.
std::string percent_encode_component(std::string_view s);
// A NUL byte written as "\0", so a name holding one can be read on a
// screen and in a log.
std::string nul_shown(std::string_view s);
// snake_case to camelCase: project_path -> projectPath.
std::string camel_case(std::string_view snake);

}  // namespace brinvel::text
