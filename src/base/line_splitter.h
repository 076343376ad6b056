#pragma once
// Lines of a child's output as they arrive in reads of any size: complete
// lines without their line ends (a trailing "\r" too), empty ones skipped,
// invalid UTF-8 replaced. A line longer than the cap is dropped whole, with
// one warning: a runaway child must not make us buffer without bound.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel::text {

inline constexpr std::size_t kMaxLineBytes = 8388608;

class LineSplitter {
 public:
  // The warning goes to `log_target` and names the child: "{peer} 单帧超过 {cap} 字节，丢弃该帧".
  LineSplitter(std::string log_target, std::string peer, std::size_t cap = kMaxLineBytes)
      : log_target_(std::move(log_target)), peer_(std::move(peer)), cap_(cap) {}
  // Complete lines found in these bytes.
  std::vector<std::string> push(std::string_view bytes);
  // The unterminated rest at end of stream.
  std::optional<std::string> finish();

 private:
  std::string log_target_;
  std::string peer_;
  std::size_t cap_;
  std::string buf_;
  bool discarding_ = false;
};

}  // namespace brinvel::text
