#pragma once
// Between the client's events and the interface: text deltas of one item are
// merged, capped by how visible the conversation is, and flushed on a timer;
// every other event passes through in order, after the text that came before it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "codex_app_server/client.h"
#include "codex_app_server/status.h"

namespace brinvel::codex_app_server {

// Shared by the pump and the service: the visibility the service sets
// (0 foreground, 1 background tab, 2 minimized) and the published counters.
struct PumpShared {
  std::atomic<int> visibility{0};
  std::mutex mu;
  PumpCounters stats;
  void set_shared_flag(int v) { visibility.store(v); }
};

struct PumpItem {
  std::optional<Json> chunk;  // a flushed delta chunk
  std::optional<json_rpc::PeerEvent> event;
};

struct PumpConfig {
  std::size_t char_cap[3] = {200000, 2000, 0};
  std::size_t line_cap = 2000;
  std::size_t pending_cap = 64;
  // A consumer that falls behind is bounded twice: by the batches it has not
  // taken yet and by the items waiting behind them, so the client's reader
  // never blocks and memory never grows without limit.
  std::size_t batch_slots = 64;
  std::size_t queue_cap = 4096;
  std::chrono::milliseconds flush[3] = {std::chrono::milliseconds(16), std::chrono::milliseconds(200),
                                        std::chrono::milliseconds(1000)};
  // How long items still queued when the client is gone wait for the consumer.
  std::chrono::milliseconds drain = std::chrono::seconds(5);
};

struct PumpBatch {
  std::uint64_t seq = 0;
  std::vector<PumpItem> items;
};

// The bounded hand-over from the pump to the one consumer. The pump never
// waits on it: a full channel keeps the batch with the pump, which retries.
class BatchChannel {
 public:
  enum class Send { Sent, Full, Gone };
  explicit BatchChannel(std::size_t slots) : slots_(slots < 1 ? 1 : slots) {}
  // On Sent the batch has been moved into the channel.
  Send try_send(PumpBatch& batch);
  // The next batch, waiting for it; nullopt once the pump has ended and every
  // batch it sent was taken.
  std::optional<PumpBatch> recv();
  // The consumer is gone: the pump stops at its next turn.
  void close_receiver();
  bool receiver_gone() const;
  void close_sender();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PumpBatch> q_;
  std::size_t slots_;
  bool rx_gone_ = false, tx_done_ = false;
};

// Runs until the event queue is closed and its items are delivered or given
// up, or until the receiver of `out` is gone; closes the sending side of `out`
// when it ends.
void run_pump(std::shared_ptr<json_rpc::EventQueue> events, std::shared_ptr<PumpShared> shared,
              std::shared_ptr<BatchChannel> out, PumpConfig config = {});

// Appends a delta to a line buffer under a character cap and a line cap.
struct LineBuffer {
  std::deque<std::string> pieces;
  std::size_t retained = 0;
  std::uint64_t dropped_chars = 0, dropped_lines = 0;
  void append(const std::string& text, std::size_t char_cap, std::size_t line_cap);
  std::string joined() const;
};
std::size_t utf8_chars(std::string_view s);

}  // namespace brinvel::codex_app_server
