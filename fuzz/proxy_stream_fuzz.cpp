// libFuzzer target for what an upstream model server streams to a proxy: the
// SSE parser must cut the same events however the body is split, and the
// Codex stream translator must turn any body into well-formed Responses
// events, numbered without gaps and closed by "response.completed".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "proxies/codex_translate.h"
#include "proxies/sse.h"

using namespace brinvel;
using namespace brinvel::proxies;

namespace {

std::vector<std::string> cut(sse::Parser::Mode mode, std::string_view body, std::size_t split) {
  sse::Parser p(mode);
  std::vector<std::string> out;
  auto sink = [&](sse::Event&& e) { out.push_back(e.event + '\x01' + e.data + '\x01' + e.id); };
  p.feed(body.substr(0, split), sink);
  p.feed(body.substr(split), sink);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t split = data[0] % size;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (auto mode : {sse::Parser::Mode::Lines, sse::Parser::Mode::Events}) {
    auto whole = cut(mode, body, body.size());
    if (cut(mode, body, split < body.size() ? split : body.size()) != whole) std::abort();
    if (cut(mode, body, 0) != whole) std::abort();
  }

  codex::StreamTranslator t("resp_f", 1, "m");
  std::string out = t.start();
  for (auto& chunk : t.feed(body.substr(0, split < body.size() ? split : body.size()))) out += chunk;
  if (split < body.size())
    for (auto& chunk : t.feed(body.substr(split))) out += chunk;
  out += t.finish();

  sse::Parser check(sse::Parser::Mode::Events);
  std::int64_t expected = 0;
  std::string last;
  check.feed(out, [&](sse::Event&& e) {
    Json j = Json::parse(e.data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) std::abort();
    if (j["type"] != e.event || j["sequence_number"] != expected++) std::abort();
    last = e.event;
  });
  if (last != "response.completed") std::abort();
  return 0;
}
