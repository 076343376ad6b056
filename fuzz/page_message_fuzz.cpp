// libFuzzer target for the message a page posts through its bridge: any text
// is refused with one of the three reasons or gives a command name with its
// arguments or its base64 bytes; what is accepted carried this token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "context/page_message.h"

using namespace brinvel;

namespace {
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff0011223344556677";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = context::parse_page_message(text, kToken);
  if (!msg.ok()) {
    const std::string why = msg.error().text().shown(words_for_test());
    if (why != "not a JSON object" && why != "wrong token" && why != "no command") std::abort();
    return 0;
  }
  // The token was in the text, so an accepted message is at least that long.
  if (size < kToken.size()) std::abort();
  // Bytes replace the arguments (the window shell decodes them).
  if (msg->bytes_base64 && !msg->args.is_null()) std::abort();
  // Arguments travel on to the dispatcher as JSON text.
  (void)msg->args.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
