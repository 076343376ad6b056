#include "context/page_message.h"

namespace brinvel::context {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<PageMessage> parse_page_message(std::string_view text, std::string_view token) {
  Json msg = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!msg.is_object()) return err("not a JSON object");
  auto given = msg.find("token");
  // Frames of other origins in the page see the message channel but not the
  // top frame's token.
  if (given == msg.end() || !given->is_string() || !constant_time_equal(given->get<std::string>(), token))
    return err("wrong token");
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return err("no command");
  PageMessage out;
  out.command = cmd->get<std::string>();
  if (auto bytes = msg.find("bytes"); bytes != msg.end() && bytes->is_string()) {
    out.bytes_base64 = bytes->get<std::string>();
  } else if (auto args = msg.find("args"); args != msg.end() && !args->is_null()) {
    out.args = std::move(*args);
  }
  return out;
}

}  // namespace brinvel::context
