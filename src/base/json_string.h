#pragma once
// JSON string literals written straight into a buffer, for writers on hot
// paths that emit the same few records again and again (the proxies' stream
// events) and would otherwise build a document for each.
#include <string>
#include <string_view>

namespace brinvel {

// Appends `text` as a JSON string, byte for byte what compact_json(Json(text))
// writes (invalid UTF-8 replaced the same way).
void append_json_string(std::string& out, std::string_view text);
// The inside of that string (no quotes) for text known to be valid UTF-8:
// what a writer that already checked its input appends piece by piece.
void append_json_escaped(std::string& out, std::string_view valid_utf8);

}  // namespace brinvel
