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

}  // namespace brinvel
