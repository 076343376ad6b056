/*
 * Cuts a byte stream into lines, carrying the unterminated piece between pushes in one buffer, and
 * drops an over-long line through a flag that stays set until that line's newline arrives.
 */
#include "base/line_splitter.h"

#include "base/log.h"
#include "base/text.h"

namespace brinvel::text {

namespace {
std::optional<std::string> finish_line(std::string& buf) {
  std::string taken;
  // The swap leaves the buffer empty for the next line, even when this one yields nothing.
  taken.swap(buf);
  if (!taken.empty() && taken.back() == '\r') taken.pop_back();
  if (taken.empty()) return std::nullopt;
  return text::lossy_utf8(taken);
}
}  // namespace

std::vector<std::string> LineSplitter::push(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto nl = bytes.find('\n', pos);
    auto end = nl == std::string_view::npos ? bytes.size() : nl;
    if (!discarding_) {
      buf_.append(bytes.substr(pos, end - pos));
      if (buf_.size() > cap_) {
        log::warn(log_target_, peer_ + " 单帧超过 " + std::to_string(cap_) + " 字节，丢弃该帧");
        buf_.clear();
        buf_.shrink_to_fit();
        discarding_ = true;
      }
    }
    if (nl == std::string_view::npos) break;
    // The newline ends only the dropped line: with a cap of 4, "abcdef\nok\n" yields just "ok".
    if (discarding_) discarding_ = false;
    else if (auto l = finish_line(buf_)) out.push_back(std::move(*l));
    pos = nl + 1;
  }
  return out;
}

std::optional<std::string> LineSplitter::finish() {
  if (discarding_) {
    discarding_ = false;
    return std::nullopt;
  }
  return finish_line(buf_);
}

}  // namespace brinvel::text
