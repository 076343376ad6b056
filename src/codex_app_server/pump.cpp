/*
 * Moves events from the client's queue to the one consumer, merging text deltas on the way.
 * run_pump collects deltas in Pending entries, each with a LineBuffer that enforces the caps,
 * turns them into chunks on a timer or ahead of another event, and hands the waiting items as one
 * batch to the BatchChannel. A full channel leaves the items in the pump's own queue, which has
 * its own cap. All working state is local to run_pump; only the channel, the event queue and
 * PumpShared are shared with other threads.
 */
#include "codex_app_server/pump.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "base/log.h"

namespace brinvel::codex_app_server {

namespace {
constexpr const char* kPumpLog = "codex_appserver::pump";

// A row of the table below: the notification that carries the delta, the name its chunks get, the
// params member that tells parts of one item apart (nullptr if there is none), and whether the
// line cap applies. Supporting a new delta takes only a new row.
struct Kind {
  const char* method;
  const char* name;
  const char* index_member;
  bool line_cap;
};
constexpr Kind kKinds[] = {
    {"item/agentMessage/delta", "agentMessage", nullptr, false},
    {"item/reasoning/textDelta", "reasoningText", "contentIndex", false},
    {"item/reasoning/summaryTextDelta", "reasoningSummaryText", "summaryIndex", false},
    {"item/commandExecution/outputDelta", "commandOutput", nullptr, true},
    {"item/fileChange/outputDelta", "fileChangeOutput", nullptr, true},
    {"item/plan/delta", "plan", nullptr, false},
};

// The pointer leads into the static table, so run_pump can keep it and compare kinds by address.
const Kind* kind_of(const std::string& method) {
  for (const auto& k : kKinds)
    if (method == k.method) return &k;
  return nullptr;
}

// Text gathered since the last flush for one combination of kind, index, thread and item. The turn
// is not part of that key; it is taken from the delta that opened the entry.
struct Pending {
  const Kind* kind;
  std::optional<std::uint64_t> index;
  std::string thread, item;
  std::optional<std::string> turn;
  LineBuffer buf;
};

// Byte offset after the first n characters.
std::size_t char_offset(const std::string& s, std::size_t n) {
  // Each step takes a lead byte and the continuation bytes after it, so a cut at the result never
  // splits a UTF-8 character.
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}
std::string duration_text(std::chrono::milliseconds d) {
  // 5000 ms reads "5s", 1500 ms reads "1500ms".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}
}  // namespace

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void LineBuffer::append(const std::string& text, std::size_t char_cap, std::size_t line_cap) {
  // With a cap of zero nothing is stored, but the losses are still counted, so the chunk can
  // report how much text was left out.
  if (char_cap == 0) {
    dropped_chars += utf8_chars(text);
    for (char c : text) dropped_lines += c == '\n';
    return;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string::npos ? text.size() : nl + 1;
    std::string seg = text.substr(start, end - start);
    start = end;
    // Each piece is one line with its line end; only the last may be unterminated, and the next
    // delta continues it. Both caps below rely on this.
    if (pieces.empty() || pieces.back().ends_with('\n')) pieces.push_back(seg);
    else pieces.back() += seg;
    retained += utf8_chars(seg);
  }
  // The oldest lines go first. With a cap of 2, "a\nb\nc" makes three pieces; "a\n" is dropped,
  // which counts 2 characters and 1 line and leaves 3 retained.
  while (pieces.size() > line_cap) {
    auto n = utf8_chars(pieces.front());
    retained -= n;
    dropped_chars += n;
    dropped_lines += 1;
    pieces.pop_front();
  }
  while (retained > char_cap && !pieces.empty()) {
    auto excess = retained - char_cap;
    auto n = utf8_chars(pieces.front());
    // With a cap of 5, "ab\n" and "cdef" hold 7 characters, an excess of 2. The first piece has 3,
    // so it is cut to "\n" and no line is counted as dropped. With a cap of 4 the excess is 3 and
    // the whole piece goes, line included.
    if (n <= excess) {
      retained -= n;
      dropped_chars += n;
      if (pieces.front().ends_with('\n')) dropped_lines += 1;
      pieces.pop_front();
    } else {
      pieces.front().erase(0, char_offset(pieces.front(), excess));
      dropped_chars += excess;
      retained = char_cap;
    }
  }
}

std::string LineBuffer::joined() const {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

BatchChannel::Send BatchChannel::try_send(PumpBatch& batch) {
  {
    std::lock_guard lk(mu_);
    if (rx_gone_) return Send::Gone;
    // The batch is moved only after both checks, so on Full the caller still owns its items and
    // can take them back.
    if (q_.size() >= slots_) return Send::Full;
    q_.push_back(std::move(batch));
  }
  cv_.notify_all();
  return Send::Sent;
}

std::optional<PumpBatch> BatchChannel::recv() {
  std::unique_lock lk(mu_);
  // Batches still queued after close_sender are handed out before nullopt ends the consumer's
  // loop.
  cv_.wait(lk, [&] { return !q_.empty() || tx_done_; });
  if (q_.empty()) return std::nullopt;
  auto b = std::move(q_.front());
  q_.pop_front();
  return b;
}

void BatchChannel::close_receiver() {
  std::lock_guard lk(mu_);
  rx_gone_ = true;
  q_.clear();
}

bool BatchChannel::receiver_gone() const {
  std::lock_guard lk(mu_);
  return rx_gone_;
}

void BatchChannel::close_sender() {
  {
    std::lock_guard lk(mu_);
    tx_done_ = true;
  }
  cv_.notify_all();
}

void run_pump(std::shared_ptr<json_rpc::EventQueue> events, std::shared_ptr<PumpShared> shared,
              std::shared_ptr<BatchChannel> out, PumpConfig config) {
  using std::chrono::milliseconds;
  log::debug(kPumpLog, "codex pump 驱动启动");
  PumpCounters c;
  std::vector<Pending> pending;
  // Arrival time of the oldest delta not yet flushed; empty when no delta waits.
  std::optional<json_rpc::Clock::time_point> first;
  std::vector<PumpItem> queue;
  std::uint64_t seq = 0;
  bool events_closed = false;
  std::optional<json_rpc::Clock::time_point> drain_deadline;
  const std::size_t queue_cap = std::max<std::size_t>(config.queue_cap, 1);

  // Past the cap the oldest text goes first: a chunk lost costs some visible
  // text, while a passed-through event may be a request or an exit the
  // interface must see.
  auto enqueue = [&](std::vector<PumpItem> items) {
    for (auto& it : items) queue.push_back(std::move(it));
    if (queue.size() <= queue_cap) return;
    std::size_t excess = queue.size() - queue_cap;
    std::vector<PumpItem> kept;
    kept.reserve(queue.size());
    // With a cap of 4 and a queue of 3 chunks and 3 events, the excess is 2: the two oldest chunks
    // go and the events stay in order. Events are dropped below only if removing chunks was not
    // enough.
    for (auto& it : queue) {
      if (excess > 0 && it.chunk) {
        c.dropped_chunks++;
        excess--;
        continue;
      }
      kept.push_back(std::move(it));
    }
    queue = std::move(kept);
    if (queue.size() > queue_cap) {
      std::size_t n = queue.size() - queue_cap;
      c.dropped_passthrough += n;
      log::error(kPumpLog, "codex pump: 消费端卡死，丢弃 " + std::to_string(n) + " 条直通事件");
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  auto flush_chunks = [&] {
    first.reset();
    std::vector<PumpItem> chunks;
    for (auto& p : pending) {
      // A delta with empty text leaves nothing to report. An entry whose text was wholly dropped
      // is still sent, with empty text and its counts.
      if (p.buf.pieces.empty() && p.buf.dropped_chars == 0 && p.buf.dropped_lines == 0) continue;
      c.chunks_out++;
      c.dropped_chars += p.buf.dropped_chars;
      c.dropped_lines += p.buf.dropped_lines;
      Json chunk = Json::object();
      chunk["index"] = p.index ? Json(*p.index) : Json();
      chunk["threadId"] = p.thread;
      chunk["itemId"] = p.item;
      chunk["text"] = p.buf.joined();
      chunk["turnId"] = p.turn ? Json(*p.turn) : Json();
      chunk["droppedChars"] = p.buf.dropped_chars;
      chunk["droppedLines"] = p.buf.dropped_lines;
      chunk["kind"] = p.kind->name;
      chunks.push_back(PumpItem{std::move(chunk), std::nullopt});
    }
    pending.clear();
    return chunks;
  };
  auto publish = [&] {
    std::lock_guard lk(shared->mu);
    shared->stats = c;
  };
  // True when the queue moved on: delivered, or discarded with the consumer.
  auto try_send = [&] {
    if (queue.empty()) return true;
    PumpBatch batch{seq, std::move(queue)};
    queue.clear();
    switch (out->try_send(batch)) {
      case BatchChannel::Send::Sent:
        seq++;
        c.batches_out++;
        return true;
      // The items return to the queue and seq stays as it was, so the numbers of delivered batches
      // have no gaps.
      case BatchChannel::Send::Full: queue = std::move(batch.items); return false;
      case BatchChannel::Send::Gone: log::debug(kPumpLog, "codex pump: 消费端已 drop，驱动收工"); return true;
    }
    return false;
  };

  for (;;) {
    if (out->receiver_gone()) break;
    // The clamp keeps the value inside the three-element arrays of PumpConfig. It is read on each
    // turn, so a change applies without a restart.
    int vis = std::clamp(shared->visibility.load(), 0, 2);
    auto interval = config.flush[vis];
    if (events_closed) {
      if (queue.empty()) break;
      // Set once, at the first turn that finds items left after closing, so retries do not extend
      // it.
      if (!drain_deadline) drain_deadline = json_rpc::Clock::now() + config.drain;
      if (try_send()) continue;
      if (json_rpc::Clock::now() >= *drain_deadline) {
        log::warn(kPumpLog, "codex pump: 消费端 " + duration_text(config.drain) + " 内没取走批次，丢弃 " +
                               std::to_string(queue.size()) + " 条待发项");
        queue.clear();
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    auto now = json_rpc::Clock::now();
    json_rpc::Clock::time_point wake;
    // Undelivered items are retried about every 5 ms; otherwise the wait lasts until the flush is
    // due, or 5 seconds when idle.
    if (!queue.empty()) wake = now + milliseconds(5);
    else if (first) wake = std::max(*first + interval, now + milliseconds(1));
    else wake = now + std::chrono::seconds(5);
    auto e = events->pop_until(wake);
    auto taken = json_rpc::Clock::now();
    // Closing counts only when no event came out, so events still queued at that moment are
    // handled first.
    if (!e && events->closed()) {
      events_closed = true;
      enqueue(flush_chunks());
    } else if (e) {
      const Kind* k = e->kind == json_rpc::PeerEvent::Kind::Notification ? kind_of(e->method) : nullptr;
      const Json& p = e->params;
      // The text is read as strings below, so a delta of another shape goes through as a plain
      // event instead of failing there.
      bool shaped = k && p.is_object() && p.contains("threadId") && p["threadId"].is_string() &&
                    p.contains("itemId") && p["itemId"].is_string() && p.contains("delta") && p["delta"].is_string();
      if (k && !shaped) log::debug(kPumpLog, "codex pump: " + e->method + " 的 params 形状对不上，改走直通");
      if (shaped) {
        c.deltas_in++;
        std::optional<std::uint64_t> index;
        if (k->index_member) {
          auto it = p.find(k->index_member);
          if (it != p.end() && it->is_number_unsigned()) index = it->get<std::uint64_t>();
          else if (it != p.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            index = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
        auto thread = p["threadId"].get<std::string>(), item = p["itemId"].get<std::string>();
        Pending* target = nullptr;
        for (auto it = pending.rbegin(); it != pending.rend(); ++it)
          if (it->kind == k && it->index == index && it->item == item && it->thread == thread) {
            target = &*it;
            break;
          }
        if (!target) {
          Pending np{k, index, thread, item, std::nullopt, {}};
          if (auto t = p.find("turnId"); t != p.end() && t->is_string()) np.turn = t->get<std::string>();
          pending.push_back(std::move(np));
          target = &pending.back();
        }
        target->buf.append(p["delta"].get<std::string>(), config.char_cap[vis],
                           k->line_cap ? std::max<std::size_t>(config.line_cap, 1)
                                       : std::numeric_limits<std::size_t>::max());
        if (!first) first = taken;
        // Flushing early bounds the number of entries, and with it the search above, when many
        // items stream at once.
        if (pending.size() > config.pending_cap) enqueue(flush_chunks());
      } else {
        c.passthrough_in++;
        // Waiting text is queued ahead of this event, so a consumer never sees an item's end
        // before its last text.
        auto items = flush_chunks();
        items.push_back(PumpItem{std::nullopt, std::move(*e)});
        enqueue(std::move(items));
      }
    }
    // The time runs from the first waiting delta, not the latest, so a steady stream cannot
    // postpone the flush.
    if (first && json_rpc::Clock::now() >= *first + interval) enqueue(flush_chunks());
    try_send();
    publish();
  }
  publish();
  out->close_sender();
  log::debug(kPumpLog, "codex pump 驱动退出（PumpStats { deltas_in: " + std::to_string(c.deltas_in) +
                          ", passthrough_in: " + std::to_string(c.passthrough_in) +
                          ", chunks_out: " + std::to_string(c.chunks_out) + ", batches_out: " +
                          std::to_string(c.batches_out) + ", dropped_chars: " + std::to_string(c.dropped_chars) +
                          ", dropped_lines: " + std::to_string(c.dropped_lines) + ", dropped_chunks: " +
                          std::to_string(c.dropped_chunks) + ", dropped_passthrough: " +
                          std::to_string(c.dropped_passthrough) + " }）");
}

}  // namespace brinvel::codex_app_server
