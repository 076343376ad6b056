// libFuzzer target for what a local client posts to the translation proxies:
// any body, up to a mebibyte, goes through the count-tokens estimate and,
// when it is JSON, through each proxy's request translator. Nothing may
// throw past them or crash, each translation must print as JSON, and the
// estimate is at least one token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "proxies/anthropic_chat_translate.h"
#include "proxies/claude_proxy_translate.h"
#include "proxies/codex_translate.h"

using namespace brinvel;
using namespace brinvel::proxies;

namespace {

void printable(const Json& v) {
  std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto counted = anthropic_count_tokens(body);
  if (counted.ok() && !(counted->at("input_tokens").get<std::int64_t>() >= 1)) std::abort();
  auto parsed = parse_json(body);
  if (!parsed.ok()) return 0;
  const Json& request = *parsed;
  for (bool stream : {false, true}) {
    printable(codex::responses_to_chat_request(request, stream));
    printable(anthropic_messages_to_chat_request(request, "m", stream));
  }
  printable(claude_messages_to_responses_request(request, "m"));
  return 0;
}
