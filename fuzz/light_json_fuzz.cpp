// libFuzzer target for the usage statistics' light reading of a JSON-lines
// record: any line is read without a tree, every member's value is a span of
// the line whose length the reader agrees with, and a line the light reader
// takes is one the full parser reads to an object holding every member it
// named, with the same value (a key with an escape named decoded, as the
// full parser names it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "usage/light_json.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const char* begin = line.data();
  const char* end = line.data() + line.size();
  bool inside = true;
  std::vector<std::pair<std::string, std::string_view>> members;
  const bool read = usage::LightJson::line_members(line, [&](std::string_view key, std::string_view value) {
    const bool key_in_line = key.data() >= begin && key.data() + key.size() <= end;
    // A key read from the line holds no escape; a decoded one is a copy.
    if (key_in_line && key.find('\\') != std::string_view::npos) inside = false;
    if (value.data() < begin || value.data() + value.size() > end) inside = false;
    if (usage::LightJson::value_length(value) != value.size()) inside = false;
    (void)usage::LightJson::text(value);
    (void)usage::LightJson::count(value);
    members.emplace_back(key, value);
  });
  if (!inside) std::abort();
  if (read) {
    const Json full = Json::parse(line.begin(), line.end(), nullptr, false);
    if (!full.is_object()) std::abort();
    // A key named twice keeps its last value, in the full parser as here.
    std::map<std::string, std::string_view> last;
    for (const auto& [key, value] : members) last[key] = value;
    if (last.size() != full.size()) std::abort();
    for (const auto& [key, value] : last) {
      auto it = full.find(key);
      if (it == full.end() || Json::parse(value.begin(), value.end(), nullptr, false) != *it) std::abort();
    }
  }
  return 0;
}
