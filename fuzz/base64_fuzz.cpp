// libFuzzer target for the base64 and base64url decoders and the reading of
// a JWT payload (header.payload.signature, the payload base64url JSON): any
// text decodes or fails, and what decodes encodes back to a text that decodes
// to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto strict = encoding::base64_decode(text); strict.ok()) {
    auto again = encoding::base64_decode(encoding::base64_encode(strict.value()));
    if (!again.ok() || again.value() != strict.value()) std::abort();
  }
  if (auto relaxed = encoding::base64_decode_relaxed(text)) {
    if (relaxed->size() > size) std::abort();
  }
  if (auto url = encoding::base64url_decode(text)) {
    auto again = encoding::base64url_decode(encoding::base64url_encode(*url));
    if (!again || *again != *url) std::abort();
  }
  // The middle segment of a JWT as the OAuth code reads it.
  auto first = text.find('.');
  if (first != std::string_view::npos) {
    auto rest = text.substr(first + 1);
    auto payload = rest.substr(0, rest.find('.'));
    if (auto bytes = encoding::base64url_decode(payload)) (void)parse_json(*bytes);
  }
  return 0;
}
