/*
 * Looks up interface files by key and unpacks them from one block of Brotli data. The object keeps
 * pointers to the block and the entry table, so both must outlive it.
 */
#include "context/embedded_files.h"

#include <brotli/decode.h>

namespace brinvel::context {

EmbeddedFiles::EmbeddedFiles(const unsigned char* blob, const EmbeddedEntry* entries, std::size_t count,
                             const std::string_view* hashes, std::size_t hash_count)
    : blob_(blob), entries_(entries), count_(count), hashes_(hashes), hash_count_(hash_count) {
  // The index keys are views of the entries' own strings, not copies. With a duplicate key the
  // first entry wins.
  for (std::size_t i = 0; i < count; ++i) index_.emplace(entries[i].key, &entries[i]);
}

std::optional<std::string> EmbeddedFiles::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  const EmbeddedEntry* e = it->second;
  return brotli_decompress(std::string_view(reinterpret_cast<const char*>(blob_) + e->offset, e->size), e->raw_size);
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size_hint) {
  std::string out;
  // With the exact unpacked size as hint one pass is enough; a hint of 0 starts from a guess that
  // the loop enlarges.
  out.resize(size_hint ? size_hint : compressed.size() * 3 + 64);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  size_t avail_in = compressed.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t total = 0;
  BrotliDecoderResult r;
  for (;;) {
    // Growing the buffer may move it, so the output position is worked out afresh from the running
    // total.
    size_t avail_out = out.size() - total;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + total;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, &total);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2 + 64);
      continue;
    }
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends too early asks for more input, which also counts as failure here.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  out.resize(total);
  return out;
}

}  // namespace brinvel::context
