// libFuzzer target for the reading of a session JSON export file: any text is
// refused as no JSON or gives at least one session (none only for an export
// whose sessions list is empty, as an empty folder's export is), each with a title and a
// provider, and a transcript only under a project, made of lines that each
// parse as JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sessions/import_file.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& target : {std::optional<std::string>(), std::optional<std::string>("/target")}) {
    auto r = sessions::parse_session_export(text, target);
    if (!r.ok()) continue;
    if (r->empty()) {
      auto root = parse_json(text);
      if (!root.ok() || !root->is_object() || !root->contains("sessions") || !(*root)["sessions"].is_array() ||
          !(*root)["sessions"].empty())
        std::abort();
    }
    for (const auto& s : *r) {
      if (target && s.project_path != target) std::abort();
      if (!s.transcript) continue;
      if (!s.project_path) std::abort();
      std::string_view rest = *s.transcript;
      while (!rest.empty()) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos) std::abort();  // every line ends
        if (!parse_json(rest.substr(0, end)).ok()) std::abort();
        rest.remove_prefix(end + 1);
      }
    }
  }
  return 0;
}
