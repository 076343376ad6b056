// libFuzzer target for the sync file's document (what a sync file, a WebDAV
// folder or a pasted share text carries): any text is refused with a reason
// or read whole, and what is read is written back as a document that reads
// again to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/format.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = sync::deserialize_sync_export_data(text);
  if (!doc.ok()) {
    if (doc.error().text().shown(words_for_test()).empty()) std::abort();
    return 0;
  }
  const std::string written = sync::sync_export_to_json(*doc);
  auto again = sync::deserialize_sync_export_data(written);
  if (!again.ok()) std::abort();
  if (sync::sync_export_to_json(*again) != written) std::abort();
  return 0;
}
