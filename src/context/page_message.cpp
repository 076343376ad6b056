#include "context/page_message.h"

#include "base/hash.h"

namespace brinvel::context {

Result<PageMessage> parse_page_message(std::string_view text, std::string_view token) {
  Json msg = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!msg.is_object()) return err("not a JSON object");
  auto given = msg.find("token");
  // Frames of other origins in the page see the message channel but not the
  // top frame's token.
  if (given == msg.end() || !given->is_string() || !hash::constant_time_equal(given->get<std::string>(), token))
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
