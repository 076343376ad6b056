/*
 * Holds recent failures in one process-wide ring behind a mutex. A push cuts the message, stamps
 * it with the seconds since a fixed origin and appends it, dropping the oldest entries first; a
 * reader gets a copy taken under the same lock.
 */
#include "browser/error_log.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "mcp_tool/tool.h"

namespace brinvel {
namespace browser {
// A tag with no definition: it only selects the specialisation below, for which a declaration is
// enough.
struct ErrorRingHead;
}

// The ring keeps the head of each failure's words: fifty whole failures
// could hold a page's worth of text each, and the report needs their start.
template <>
struct FailureSink<browser::ErrorRingHead> {
  static FailureText head(const FailureText& words, std::size_t chars) {
    return FailureText(browser::cut_chars(words.shown(FailureText::Key()), chars));
  }
};

}  // namespace brinvel

namespace brinvel::browser {

namespace {

struct Log {
  std::mutex mu;
  std::deque<BrowserErrorEntry> entries;
};
Log& error_log() {
  static Log l;
  return l;
}

std::chrono::steady_clock::time_point uptime_origin() {
  static const auto origin = std::chrono::steady_clock::now();
  return origin;
}

}  // namespace

Json to_json(const BrowserErrorEntry& e) {
  Json j = Json::object();
  j["tool"] = e.tool;
  j["kind"] = e.kind;
  j["message"] = e.message;
  j["label"] = e.label ? Json(*e.label) : Json(nullptr);
  j["at_uptime_secs"] = e.at_uptime_secs;
  return j;
}

std::string cut_chars(const std::string& s, std::size_t n) {
  auto head = text::head_chars(s, n);
  // Equal byte sizes mean nothing was cut, so a text of exactly `n` characters comes back without
  // the mark; a longer one ends up with `n` characters plus "…".
  return head.size() == s.size() ? s : std::string(head) + "…";
}

void push_browser_error(const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                        const FailureText& message) {
  // Read before now(): the call that sets the origin would otherwise get an earlier "now", and the
  // negative difference would wrap in the unsigned field.
  auto origin = uptime_origin();
  FailureText head = FailureSink<ErrorRingHead>::head(message, 200);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - origin).count();
  std::lock_guard lk(error_log().mu);
  // Room is made before the append, so the ring never exceeds its limit.
  auto& l = error_log().entries;
  while (l.size() >= kBrowserErrorLogSize) l.pop_front();
  l.push_back(BrowserErrorEntry{tool, kind, head, label, static_cast<std::uint64_t>(secs)});
}

void push_browser_error(const std::string& tool, const std::optional<std::string>& label, const AppError& error) {
  push_browser_error(tool, label, std::string(mcp_tool::kind_word(mcp_tool::tool_error_kind(error.kind()))), error.text());
}

std::vector<BrowserErrorEntry> browser_error_log() {
  std::lock_guard lk(error_log().mu);
  return {error_log().entries.begin(), error_log().entries.end()};
}

void clear_browser_error_log_for_tests() {
  std::lock_guard lk(error_log().mu);
  error_log().entries.clear();
}

}  // namespace brinvel::browser
