#pragma once
// The Range header of the pages' requests for local files (asset scheme).
#include <cstdint>
#include <string_view>

namespace brinvel::context {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};
enum class RangeOutcome { Whole, Partial, Unsatisfiable };
// The first range of a "bytes=" header of a page's request for a file of
// `size` bytes. A header that does not parse is ignored, as HTTP asks (Whole);
// one that names no byte of the file is Unsatisfiable; a Partial range lies
// inside the file and an open one is at most 1 MiB long.
RangeOutcome parse_range(std::string_view header, std::uint64_t size, ByteRange& out);

}  // namespace brinvel::context
