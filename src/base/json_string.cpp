#include "base/json_string.h"

#include "base/json_access.h"
#include "base/text.h"

namespace brinvel {

void append_json_string(std::string& out, std::string_view text) {
  // The escapes of the library's serializer: the short forms, \u00xx for the
  // other control characters, everything else as it is.
  static constexpr char kHex[] = "0123456789abcdef";
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  // Invalid UTF-8 is replaced the way compact_json replaces it.
  if (!ascii && !text::is_valid_utf8(text)) {
    out += compact_json(Json(std::string(text)));
    return;
  }
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace brinvel
