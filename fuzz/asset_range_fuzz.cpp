// libFuzzer target for the Range header of the pages' file requests: any
// header gives the whole file, nothing, or a range inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "context/byte_range.h"

using namespace brinvel::context;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size = 0;
  std::memcpy(&file_size, data, 8);
  // Small sizes too, where the edge cases live.
  if (data[0] & 1) file_size &= 0xffff;
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);
  ByteRange r;
  if (parse_range(header, file_size, r) == RangeOutcome::Partial) {
    if (r.start > r.end || r.end >= file_size) std::abort();
  }
  return 0;
}
