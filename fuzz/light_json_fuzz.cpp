// libFuzzer target for the usage statistics' light reading of a JSON-lines
// record: any line is read without a tree, every member's value is a span of
// the line whose length the reader agrees with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "usage/light_json.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const char* begin = line.data();
  const char* end = line.data() + line.size();
  bool inside = true;
  const bool read = usage::LightJson::line_members(line, [&](std::string_view key, std::string_view value) {
    if (key.data() < begin || key.data() + key.size() > end) inside = false;
    if (value.data() < begin || value.data() + value.size() > end) inside = false;
    if (usage::LightJson::value_length(value) != value.size()) inside = false;
    (void)usage::LightJson::text(value);
    (void)usage::LightJson::count(value);
  });
  if (!inside) std::abort();
  (void)read;
  return 0;
}
