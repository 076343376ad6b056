#pragma once
// What the main window last reported about the sessions it has open, and
// which session started which. The window owns the terminals, the queues and
// the watchers; the host only keeps its latest report to answer agents from,
// and never stores any of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::agent_sessions {

// One open tab as reported. A member that is missing or of another JSON type
// takes the default below.
struct RuntimeEntry {
  bool responding = false;
  bool alive = false;
  std::uint64_t queued = 0;
  bool paused = false;
  bool ever_completed = false;
  std::optional<std::string> stop_reason;  // not words: the agent's stop code ("finished", ...)
  std::optional<std::string> stop_detail;
  std::optional<std::uint64_t> idle_sec;
  std::optional<double> context_percent;
};

struct RuntimeReport {
  std::map<std::string, RuntimeEntry> sessions;
  Json watchers = Json::array();
  Json watcher_events = Json::array();
};

// The report in `payload` (an object, or a JSON text holding one); none when
// it does not parse or its `sessions` is not an array.
std::optional<RuntimeReport> parse_runtime_report(const Json& payload);

struct RuntimeCopy {
  RuntimeReport report;
  // Absent until the first report was accepted.
  std::optional<std::chrono::steady_clock::time_point> reported_at;
};

enum class Liveness { Open, Closed, Unknown };

class SessionRuntime {
 public:
  // Replaces the whole snapshot with an accepted report; a rejected one
  // leaves the previous content and time in place. True when accepted.
  bool accept(const Json& payload);
  RuntimeCopy copy() const;
  // Unknown before the first report: callers then refuse nothing for want of a tab.
  Liveness alive(const std::string& session_id) const;
  // The entry of one session, when a report holds it.
  std::optional<RuntimeEntry> entry(const std::string& session_id) const;

 private:
  mutable std::mutex mu_;
  RuntimeCopy current_;
};

// Child session -> the session that started it, for the life of the process.
class OrchestrationTree {
 public:
  static constexpr std::size_t kMaxEntries = 2000;
  // Adds or replaces the child's parent while the tree holds fewer than kMaxEntries.
  void record(const std::string& child, const std::string& parent);
  std::optional<std::string> parent_of(const std::string& child) const;
  // The children of `parent` in ascending byte order.
  std::vector<std::string> children_of(const std::string& parent) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> parents_;
};

// The managed state the tools and the report row share.
struct Orchestration {
  SessionRuntime runtime;
  OrchestrationTree tree;
};

}  // namespace brinvel::agent_sessions
