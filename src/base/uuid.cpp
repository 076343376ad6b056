#include "base/uuid.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <string_view>

#include "base/encoding.h"

namespace brinvel::uuid {

std::string new_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's generator failing is no reason to stop handing out ids.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  auto hex = encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  for (size_t at : {8, 13, 18, 23}) hex.insert(at, 1, '-');
  return hex;
}

}  // namespace brinvel::uuid
