// libFuzzer target for the small protocol-buffer reader of Antigravity's
// stored blobs: any bytes give a field inside the buffer or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "providers/antigravity/protobuf.h"

using namespace brinvel::providers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  for (std::uint32_t field : {1u, 2u, 3u, 7u, 15u, 16u, 0xffffffffu}) {
    if (auto f = protobuf_find_field(buf, field)) {
      // A field is a view into the buffer itself.
      if (f->data() < buf.data() || f->data() + f->size() > buf.data() + buf.size()) std::abort();
    }
    if (auto s = protobuf_string_field(buf, field); s && s->size() > size) std::abort();
  }
  (void)protobuf_file_uri_field(buf);
  return 0;
}
