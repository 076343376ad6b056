// libFuzzer target for what Claude Code prints in stream-json mode: every
// line becomes one item (an event when it is JSON, else the raw line as
// valid UTF-8; nothing for a blank line), the session's facts are read from
// every event without a fault whatever its members hold, and the batches
// carry every item once, in order, within the batch limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "claude_chat/stream.h"

using namespace brinvel;
using namespace brinvel::claude_chat;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  BatchWindow window;
  auto now = BatchWindow::TimePoint{};
  std::size_t items = 0, delivered = 0;
  std::uint64_t seq = 0;
  auto take = [&](std::optional<Batch> b) {
    if (!b) return;
    if (b->items.empty() || b->items.size() > kBatchMaxItems || b->seq != ++seq) std::abort();
    delivered += b->items.size();
  };
  while (!in.empty()) {
    const auto lf = in.find('\n');
    const std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
    in.remove_prefix(line.size());
    auto item = classify_stdout_line(line);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (!item) {
      if (!bare.empty()) std::abort();
      continue;
    }
    const auto kind = item->value.at("kind").get<std::string>();
    if (kind == "event") {
      (void)read_stream_event(item->value.at("event"));
    } else if (kind != "raw" || !text::is_valid_utf8(item->value.at("line").get<std::string>())) {
      std::abort();
    }
    ++items;
    now += std::chrono::milliseconds(line.size() % 40);
    take(window.tick(now));
    take(window.push(std::move(*item), now));
  }
  take(window.finish());
  if (delivered != items) std::abort();
  return 0;
}
