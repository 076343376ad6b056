#pragma once
// The message a page's bridge script posts for one command: the JSON text
// {"token": ..., "cmd": ..., "args": ...} or, for raw bytes, "bytes" (base64)
// in place of "args". Read here, apart from the window shell, so that its
// reading of untrusted page text can be tested and fuzzed without a window.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::context {

struct PageMessage {
  std::string command;
  // The arguments; null when the message has none (or gives null).
  Json args;
  // The raw-bytes form, still base64 as the page sent it.
  std::optional<std::string> bytes_base64;
};

// The message when it is a JSON object carrying this web view's token and a
// command name; otherwise the reason it is refused: "not a JSON object",
// "wrong token" or "no command".
Result<PageMessage> parse_page_message(std::string_view text, std::string_view token);

}  // namespace brinvel::context
