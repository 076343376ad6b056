/*
 * Cuts a descriptor's bytes into lines, wraps lines as tagged JSON items and groups those items
 * into numbered batches. Items cross from the sending threads to the batcher through ItemChannel,
 * whose one mutex and condition variable guard the queue, the sender count and the receiver flag.
 * run_batcher is the consuming loop: it sleeps no longer than the window's deadline, and
 * BatchWindow decides when the pending items go out. The loop ends only after sender_done has been
 * called for every sender counted in the constructor and the queue is drained.
 */
#include "claude_chat/stream.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.h"
#include "base/json_access.h"
#include "base/text.h"

namespace brinvel::claude_chat {

std::optional<ChatItem> classify_stdout_line(std::string_view line) {
  auto text = text::lossy_utf8(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return std::nullopt;
  ChatItem item;
  // Taken here because the raw branch moves the text away; "{}\r\n" counts as 2 bytes.
  item.size = text.size();
  // Exceptions are off, so text that is not JSON comes back as a discarded value and becomes a
  // "raw" item.
  auto parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded()) {
    item.value = Json::object();
    item.value["event"] = std::move(parsed);
    item.value["kind"] = "event";
  } else {
    item.value = Json::object();
    item.value["kind"] = "raw";
    item.value["line"] = std::move(text);
  }
  return item;
}

StreamEventFacts read_stream_event(const Json& e) {
  StreamEventFacts f;
  if (!e.is_object()) return f;
  const auto text = [](const Json& o, const char* key) { return string_member(o, key); };
  const auto type = text(e, "type").value_or("");
  f.init = type == "system" && text(e, "subtype") == "init";
  f.result = type == "result";
  if (f.init || f.result) f.session_id = text(e, "session_id");
  if (f.init) f.permission_mode = text(e, "permissionMode");
  if (type == "control_response") {
    auto resp = e.find("response");
    if (resp != e.end() && resp->is_object()) {
      // An answer without a string request_id cannot be matched to a request, so control stays
      // empty for it. A missing payload is passed on as JSON null.
      if (auto id = text(*resp, "request_id")) {
        ControlAnswer a;
        a.request_id = std::move(*id);
        a.ok = text(*resp, "subtype") == "success";
        auto payload = resp->find("response");
        a.response = payload == resp->end() ? Json(nullptr) : *payload;
        a.error = text(*resp, "error");
        f.control = std::move(a);
      }
    }
  }
  return f;
}

ChatItem oversized_item(std::uint64_t bytes) {
  Json v = Json::object();
  v["bytes"] = bytes;
  v["kind"] = "oversized";
  // Size 0 keeps the item out of the batch's byte count; it still counts as one item.
  return {std::move(v), 0};
}

ChatItem io_error_item(const std::string& message) {
  Json v = Json::object();
  v["kind"] = "ioError";
  v["message"] = message;
  return {std::move(v), 0};
}

ChatItem stderr_item(const std::string& line) {
  Json v = Json::object();
  v["kind"] = "stderr";
  v["line"] = line;
  return {std::move(v), line.size()};
}

std::optional<std::string> read_lines(int fd, std::size_t cap, const std::function<bool(std::string_view)>& on_line,
                                      const std::function<bool(std::uint64_t)>& on_oversized) {
  std::string line;
  std::uint64_t length = 0;  // of the current line, also past the cap
  bool over = false;
  char buf[65536];
  auto end_line = [&]() -> bool {
    bool go = over ? on_oversized(length) : on_line(line);
    line.clear();
    length = 0;
    over = false;
    return go;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io_message(std::error_code(errno, std::generic_category()));
    }
    if (n == 0) {
      // Bytes counted since the last line feed are a final line without one. The callback's answer
      // no longer matters, as reading ends here anyway.
      if (length > 0) end_line();
      return std::nullopt;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      auto lf = chunk.find('\n');
      std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
      length += take;
      if (!over) {
        // The count includes the line feed: with a cap of 8, "1234567\n" is delivered, while
        // "12345678\n" is reported as oversized with length 9.
        if (length > cap) {
          // Past the cap the line's content is of no use: stop holding it.
          over = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(chunk.substr(0, take));
        }
      }
      chunk.remove_prefix(take);
      if (lf != std::string_view::npos && !end_line()) return std::nullopt;
    }
  }
}

bool ItemChannel::send(ChatItem item) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return receiver_gone_ || items_.size() < capacity_; });
  if (receiver_gone_) return false;
  items_.push_back(std::move(item));
  // Senders and the receiver wait on the same condition variable, so waking just one thread could
  // pick one that still cannot proceed.
  cv_.notify_all();
  return true;
}

void ItemChannel::sender_done() {
  std::lock_guard lk(mu_);
  --senders_;
  cv_.notify_all();
}

void ItemChannel::receiver_gone() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  cv_.notify_all();
}

bool ItemChannel::closed() const {
  std::lock_guard lk(mu_);
  return senders_ <= 0 && items_.empty();
}

std::optional<ChatItem> ItemChannel::receive(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lk(mu_);
  auto ready = [&] { return !items_.empty() || senders_ <= 0; };
  if (deadline) cv_.wait_until(lk, *deadline, ready);
  else cv_.wait(lk, ready);
  // Empty means that the deadline passed or that the senders are done; the caller asks closed()
  // which it was. Items queued before the last sender finished are still handed out.
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  cv_.notify_all();
  return item;
}

std::optional<Batch> BatchWindow::flush() {
  if (pending_.empty()) {
    deadline_.reset();
    return std::nullopt;
  }
  // Numbers start at 1 and have no gaps, since an empty flush returns before this line.
  Batch b{++seq_, std::move(pending_)};
  pending_.clear();
  bytes_ = 0;
  deadline_.reset();
  return b;
}

std::optional<Batch> BatchWindow::push(ChatItem item, TimePoint now) {
  // Only the first pending item sets the deadline: one arriving at 100 ms gives 132 ms, and later
  // items do not extend it.
  if (!deadline_) deadline_ = now + kBatchWindow;
  bytes_ += item.size;
  pending_.push_back(std::move(item.value));
  if (pending_.size() >= kBatchMaxItems || bytes_ >= kBatchMaxBytes) return flush();
  return std::nullopt;
}

std::optional<Batch> BatchWindow::tick(TimePoint now) {
  if (deadline_ && now >= *deadline_) return flush();
  return std::nullopt;
}

std::optional<Batch> BatchWindow::finish() { return flush(); }

void run_batcher(ItemChannel& channel, const std::function<void(Batch)>& sink) {
  BatchWindow window;
  for (;;) {
    auto item = channel.receive(window.deadline());
    auto now = std::chrono::steady_clock::now();
    if (item) {
      // A steady stream must not hold the window open past its deadline.
      if (auto b = window.tick(now)) sink(std::move(*b));
      // Pushed after the tick, a late item opens its own window: with a deadline of 132 ms and an
      // arrival at 140 ms, the old batch leaves first and the next deadline is 172 ms.
      if (auto b = window.push(std::move(*item), now)) sink(std::move(*b));
      continue;
    }
    if (channel.closed()) {
      if (auto b = window.finish()) sink(std::move(*b));
      return;
    }
    if (auto b = window.tick(now)) sink(std::move(*b));
  }
}

void StderrTail::add(std::string line) {
  std::lock_guard lk(mu_);
  if (lines_.size() >= kStderrTailLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::lines() const {
  std::lock_guard lk(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace brinvel::claude_chat
