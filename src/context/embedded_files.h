#pragma once
// The interface's files, compiled into the program as Brotli streams and
// decompressed afresh on every request.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brinvel::context {

struct EmbeddedEntry {
  const char* key;  // "/index.html", "/assets/index-….js"
  std::size_t offset;
  std::size_t size;      // compressed
  std::size_t raw_size;  // decompressed
};

class EmbeddedFiles {
 public:
  EmbeddedFiles(const unsigned char* blob, const EmbeddedEntry* entries, std::size_t count,
                const std::string_view* hashes, std::size_t hash_count);

  // The decompressed bytes, or nothing when the key is absent.
  std::optional<std::string> get(std::string_view key) const;
  bool contains(std::string_view key) const { return index_.count(key) != 0; }
  std::span<const EmbeddedEntry> entries() const { return {entries_, count_}; }
  // "'sha256-…'" of every script file.
  std::span<const std::string_view> script_hashes() const { return {hashes_, hash_count_}; }

 private:
  const unsigned char* blob_;
  const EmbeddedEntry* entries_;
  std::size_t count_;
  const std::string_view* hashes_;
  std::size_t hash_count_;
  std::unordered_map<std::string_view, const EmbeddedEntry*> index_;
};

// Defined by the generated table that the build links into the program.
const EmbeddedFiles& embedded_files();

// Brotli decompression of one stream; nothing when the stream is damaged.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size_hint);

}  // namespace brinvel::context
