#pragma once
// What a chat process prints, turned into items and grouped into batches:
// the stdout line reader (JSON events, raw lines, oversized lines), the stderr
// reader with its tail, the bounded item channel between them and the
// batcher, and the batcher's rules as a clock-free state machine so that its
// timing can be driven by a test's clock.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::claude_chat {

inline constexpr std::size_t kMaxStdoutLine = 8 * 1024 * 1024;
// A stderr line is kept up to this many bytes; the rest of it is dropped.
inline constexpr std::size_t kMaxStderrLine = 64 * 1024;
inline constexpr std::size_t kStderrTailLines = 50;
inline constexpr std::size_t kChannelCapacity = 4096;
inline constexpr std::size_t kBatchMaxItems = 256;
inline constexpr std::size_t kBatchMaxBytes = 256 * 1024;
inline constexpr std::chrono::milliseconds kBatchWindow{32};

struct ChatItem {
  Json value;
  std::size_t size = 0;
};

// The item for one complete stdout line (line feed included, as read); none
// for a line that is empty once its line endings are removed.
std::optional<ChatItem> classify_stdout_line(std::string_view line_with_lf);
ChatItem oversized_item(std::uint64_t bytes);

// What the session takes from one stream-json event of the CLI: the
// conversation's id (from "system"/"init" and "result"), the permission mode
// "init" reports, whether the turn ended, and the answer to a control
// request. A member of an unexpected kind reads as absent, never as a fault:
// the events are the CLI's output, not ours.
struct ControlAnswer {
  std::string request_id;
  bool ok = false;
  Json response;
  std::optional<std::string> error;  // peer's words: the CLI's answer to a control request
};
struct StreamEventFacts {
  bool init = false, result = false;
  std::optional<std::string> session_id, permission_mode;
  std::optional<ControlAnswer> control;
};
StreamEventFacts read_stream_event(const Json& event);
ChatItem io_error_item(const std::string& message);
ChatItem stderr_item(const std::string& line);

// Reads the descriptor to its end, calling `on_line` with every complete line
// (line feed included; a last line without one at the end of input) and
// `on_oversized` with the length of every line longer than `cap`, whose
// content is never held: the reader stops buffering at the cap and counts the
// rest up to the next line feed. A callback returning false stops the reader.
// Returns the read error's text, or none at end of input or a stop.
std::optional<std::string> read_lines(int fd, std::size_t cap, const std::function<bool(std::string_view)>& on_line,
                                      const std::function<bool(std::uint64_t)>& on_oversized);

// A bounded channel of items from the two readers to the batcher.
class ItemChannel {
 public:
  explicit ItemChannel(std::size_t capacity, int senders) : capacity_(capacity), senders_(senders) {}
  // Waits while the channel is full; false when the receiver has gone.
  bool send(ChatItem item);
  void sender_done();
  void receiver_gone();
  // The next item, waiting until `deadline` when one is given. nullopt with
  // closed() true: every sender is done and the channel is empty.
  std::optional<ChatItem> receive(std::optional<std::chrono::steady_clock::time_point> deadline);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChatItem> items_;
  std::size_t capacity_;
  int senders_;
  bool receiver_gone_ = false;
};

struct Batch {
  std::uint64_t seq = 0;
  std::vector<Json> items;
};

// The batching rules without a clock: the caller says what time it is.
class BatchWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Adds an item; a batch when the item makes the pending ones too many or too large.
  std::optional<Batch> push(ChatItem item, TimePoint now);
  // A batch when the window that the first pending item opened has passed.
  std::optional<Batch> tick(TimePoint now);
  // What is pending, at the end of input.
  std::optional<Batch> finish();
  std::optional<TimePoint> deadline() const { return deadline_; }

 private:
  std::optional<Batch> flush();
  std::vector<Json> pending_;
  std::size_t bytes_ = 0;
  std::optional<TimePoint> deadline_;
  std::uint64_t seq_ = 0;
};

// Runs the batcher over a channel until it is closed and drained, handing
// every batch to `sink`.
void run_batcher(ItemChannel& channel, const std::function<void(Batch)>& sink);

// The stderr tail shared by the stderr reader and the exit waiter.
class StderrTail {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

}  // namespace brinvel::claude_chat
