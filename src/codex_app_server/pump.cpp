#include "codex_app_server/pump.h"

#include <limits>

#include "base/log.h"

namespace brinvel::codex_app_server {

namespace {
constexpr const char* kTarget = "codex_appserver::pump";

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

const Kind* kind_of(const std::string& method) {
  for (const auto& k : kKinds)
    if (method == k.method) return &k;
  return nullptr;
}

struct Pending {
  const Kind* kind;
  std::optional<std::uint64_t> index;
  std::string thread, item;
  std::optional<std::string> turn;
  LineBuffer buf;
};

// Byte offset after the first n characters.
std::size_t char_offset(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  while (i < s.size() && n > 0) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}
}  // namespace

std::size_t utf8_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void LineBuffer::append(const std::string& text, std::size_t char_cap, std::size_t line_cap) {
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
    if (pieces.empty() || pieces.back().ends_with('\n')) pieces.push_back(seg);
    else pieces.back() += seg;
    retained += utf8_chars(seg);
  }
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

void run_pump(std::shared_ptr<EventQueue> events, std::shared_ptr<PumpShared> shared, BatchSink sink,
              PumpConfig config) {
  log::debug(kTarget, "codex pump 驱动启动");
  PumpCounters c;
  std::vector<Pending> pending;
  std::optional<Clock::time_point> first;
  std::vector<PumpItem> queue;
  std::uint64_t seq = 0;
  auto flush = [&] {
    first.reset();
    for (auto& p : pending) {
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
      queue.push_back(PumpItem{std::move(chunk), std::nullopt});
    }
    pending.clear();
  };
  auto publish = [&] {
    std::lock_guard lk(shared->mu);
    shared->stats = c;
  };
  auto deliver = [&] {
    if (queue.empty()) return;
    c.batches_out++;
    sink(seq++, queue);
    queue.clear();
  };
  for (;;) {
    int vis = std::clamp(shared->visibility.load(), 0, 2);
    auto interval = config.flush[vis];
    auto wake = first ? *first + interval : Clock::now() + std::chrono::seconds(5);
    auto e = events->pop_until(wake);
    if (!e && events->closed()) {
      flush();
      deliver();
      break;
    }
    if (e) {
      const Kind* k = e->kind == AppServerEvent::Kind::Notification ? kind_of(e->method) : nullptr;
      const Json& p = e->params;
      bool shaped = k && p.is_object() && p.contains("threadId") && p["threadId"].is_string() &&
                    p.contains("itemId") && p["itemId"].is_string() && p.contains("delta") && p["delta"].is_string();
      if (k && !shaped) log::debug(kTarget, "codex pump: " + e->method + " 的 params 形状对不上，改走直通");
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
        if (!first) first = Clock::now();
        if (pending.size() > config.pending_cap) flush();
      } else {
        c.passthrough_in++;
        flush();
        queue.push_back(PumpItem{std::nullopt, std::move(*e)});
      }
    }
    if (first && Clock::now() >= *first + interval) flush();
    deliver();
    publish();
  }
  publish();
  log::debug(kTarget, "codex pump 驱动退出（PumpStats { deltas_in: " + std::to_string(c.deltas_in) +
                          ", passthrough_in: " + std::to_string(c.passthrough_in) +
                          ", chunks_out: " + std::to_string(c.chunks_out) + ", batches_out: " +
                          std::to_string(c.batches_out) + ", dropped_chars: " + std::to_string(c.dropped_chars) +
                          ", dropped_lines: " + std::to_string(c.dropped_lines) + ", dropped_chunks: " +
                          std::to_string(c.dropped_chunks) + ", dropped_passthrough: " +
                          std::to_string(c.dropped_passthrough) + " }）");
}

}  // namespace brinvel::codex_app_server
