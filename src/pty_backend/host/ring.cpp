/*
 * The byte at absolute offset o lives at position o modulo the capacity, so a copy that crosses
 * the buffer's end splits into two runs.
 */
#include "pty_backend/host/ring.h"

#include <algorithm>
#include <cstring>

namespace brinvel::pty_backend::host {

void OutputRing::append(const char* p, size_t n) {
  if (n >= cap_) {
    // Only the last `cap_` bytes survive.
    p += n - cap_;
    // Skipped bytes still count, so offsets stay absolute.
    total_ += n - cap_;
    n = cap_;
  }
  std::uint64_t end = total_ + n;
  // Nothing has wrapped before the buffer reaches full size, so growing it keeps every byte at its
  // position.
  if (buf_.size() < cap_) {
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(end, cap_));
    if (end > cap_) want = cap_;
    if (buf_.size() < want) buf_.resize(std::max(want, std::min(cap_, buf_.size() * 2)));
  }
  while (n > 0) {
    // Capacity 8, total 6, five bytes: 2 go to position 6, then 3 to 0.
    size_t at = static_cast<size_t>(total_ % cap_);
    size_t run = std::min(n, cap_ - at);
    std::memcpy(buf_.data() + at, p, run);
    p += run;
    n -= run;
    total_ += run;
  }
}

std::string OutputRing::read(std::uint64_t from, size_t max) const {
  from = std::clamp(from, oldest(), total_);
  size_t n = static_cast<size_t>(std::min<std::uint64_t>(max, total_ - from));
  // Appended run by run: a frame's bytes are copied once, never zeroed first.
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    size_t at = static_cast<size_t>((from + out.size()) % cap_);
    size_t run = std::min(n - out.size(), cap_ - at);
    out.append(buf_.data() + at, run);
  }
  return out;
}

}  // namespace brinvel::pty_backend::host
