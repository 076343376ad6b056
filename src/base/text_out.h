#pragma once
// Where a long text goes while it is produced (a reply of tens of megabytes
// written out as its pieces come rather than gathered first).
#include <functional>
#include <string>
#include <string_view>

namespace brinvel {

// Takes the next piece; false when the reader has gone away, so the
// producer stops early.
using TextOut = std::function<bool(std::string_view)>;

// Gathers pieces into one string before handing them on, so a writer that
// costs a call per piece is called once per `size` bytes.
class BufferedTextOut {
 public:
  BufferedTextOut(const TextOut& out, std::size_t size = 64 * 1024) : out_(out), size_(size) { buf_.reserve(size); }
  bool write(std::string_view piece) {
    if (gone_) return false;
    if (buf_.size() + piece.size() > size_ && !flush()) return false;
    if (piece.size() >= size_) return pass(piece);
    buf_.append(piece);
    return true;
  }
  bool flush() {
    if (gone_) return false;
    if (buf_.empty()) return true;
    bool ok = pass(buf_);
    buf_.clear();
    return ok;
  }
  bool gone() const { return gone_; }

 private:
  bool pass(std::string_view piece) {
    if (!out_(piece)) gone_ = true;
    return !gone_;
  }
  const TextOut& out_;
  std::size_t size_;
  std::string buf_;
  bool gone_ = false;
};

}  // namespace brinvel
