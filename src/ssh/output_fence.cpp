#include "ssh/output_fence.h"

#include "base/uuid.h"

namespace brinvel::ssh {

namespace {

// What a stream's chatter may hold before the mark; the tail is kept.
constexpr std::size_t kHeldChatter = 65536;

}  // namespace

std::string new_output_mark() { return ":brinvel-output-" + uuid::new_v4() + ":"; }

std::string fenced_command(const std::string& mark, const std::string& command) {
  // The mark holds only letters, digits, ':' and '-', so it needs no quoting
  // in any shell; no newline follows it, so the command's first byte is the
  // stream's first after the mark.
  return "printf '%s' '" + mark + "'; printf '%s' '" + mark + "' >&2; " + command;
}

std::string_view OutputFence::feed(std::string_view piece) {
  if (passed_) return piece;
  held_.append(piece);
  const auto at = held_.find(mark_);
  if (at == std::string::npos) {
    // Keep enough to find a mark split between two pieces, and a bounded tail.
    if (held_.size() > kHeldChatter + mark_.size()) held_.erase(0, held_.size() - kHeldChatter - mark_.size());
    return {};
  }
  passed_ = true;
  rest_ = held_.substr(at + mark_.size());
  held_.clear();
  held_.shrink_to_fit();
  return rest_;
}

std::string OutputFence::unfenced_rest() {
  if (passed_) return {};
  std::string out;
  out.swap(held_);
  return out;
}

}  // namespace brinvel::ssh
