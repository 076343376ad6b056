#pragma once
// A session's most recent output, addressed by absolute byte offsets. Memory
// grows with the output up to the capacity; after that the oldest bytes are
// overwritten.
#include <cstdint>
#include <string>
#include <vector>

namespace brinvel::pty_backend::host {

class OutputRing {
 public:
  explicit OutputRing(size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  void append(const char* p, size_t n);
  // Offset the next byte will have.
  std::uint64_t total() const { return total_; }
  // Oldest offset still held.
  std::uint64_t oldest() const { return total_ > cap_ ? total_ - cap_ : 0; }
  // Bytes from `from` (clamped to what is held) up to `max` bytes.
  std::string read(std::uint64_t from, size_t max) const;
  size_t capacity() const { return cap_; }

 private:
  std::vector<char> buf_;
  size_t cap_;
  std::uint64_t total_ = 0;
};

}  // namespace brinvel::pty_backend::host
