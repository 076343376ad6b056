// libFuzzer target for what a WebDAV server answers to the sync file's
// download (a preview or a pull), read as the program reads it before
// anything is imported; the folder test's PROPFIND is judged by its status
// alone, no body of it is read. Without a sync password an envelope asks for
// one; a plain text is refused with the reason after the caller's prefix, or
// read whole to a document that is written back and reads again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "database/envelope.h"
#include "sync/format.h"

using namespace brinvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string prefix = "解析云端数据失败: ";
  auto doc = sync::read_sync_text(text, std::nullopt, prefix);
  if (db::is_sync_envelope(text)) {
    if (doc.ok() || doc.error().code() != "NEED_PASSWORD") std::abort();
    return 0;
  }
  if (!doc.ok()) {
    if (doc.error().text().shown(words_for_test()).rfind(prefix, 0) != 0) std::abort();
    return 0;
  }
  const std::string written = sync::sync_export_to_json(*doc);
  auto again = sync::read_sync_text(written, std::nullopt, prefix);
  if (!again.ok() || sync::sync_export_to_json(*again) != written) std::abort();
  return 0;
}
