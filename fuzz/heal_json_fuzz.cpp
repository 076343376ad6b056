// libFuzzer target for the repair of a .claude.json with trailing garbage:
// any text is left alone, found whole, or cut to a first complete object
// that is non-empty and, written out again, parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/agent_repair.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = app::trailing_garbage_repair(text);
  if (plan.ok() && *plan) {
    const Json& first = **plan;
    if (!first.is_object() || first.empty()) std::abort();
    if (!parse_json(first.dump(-1, ' ', false, Json::error_handler_t::replace)).ok()) std::abort();
  }
  if (plan.ok() && !*plan && !parse_json(text).ok()) std::abort();
  return 0;
}
