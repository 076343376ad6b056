// libFuzzer target for the decoding of pet pack images (PNG, JPEG, GIF,
// WebP, known by their content): any bytes decode or are refused with a
// reason, within the pixel and frame bounds, never crashing a decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pet/packs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = brinvel::pet::check_image(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok() && r.error().text().shown(brinvel::words_for_test()).empty()) std::abort();
  return 0;
}
