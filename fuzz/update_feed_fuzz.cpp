// libFuzzer target for the update feed a source answers: any body is refused
// with a reason, found not newer, or read as an update for the target whose
// download sources start with its own package and hold no address twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "updates/updater.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* running : {"0.0.1", "6.0.3"}) {
    auto r = updates::read_update_feed(body, running, "linux-x86_64");
    if (!r.ok()) {
      if (r.error().text().shown(words_for_test()).empty()) std::abort();
      continue;
    }
    if (!r.value()) continue;
    const auto& u = *r.value();
    if (updates::compare_versions(u.version, running) <= 0 || u.target != "linux-x86_64") std::abort();
    auto sources = updates::update_sources(u);
    if (sources.empty() || sources[0].url != u.download_url) std::abort();
    std::set<std::string> seen;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].index != i || sources[i].label.empty() || !seen.insert(sources[i].url).second) std::abort();
      (void)updates::to_json(sources[i]);
    }
  }
  return 0;
}
