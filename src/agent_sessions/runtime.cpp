/*
 * Turns the window's JSON reports into typed entries and keeps the latest one, beside a map from
 * child session to parent, each behind its own mutex. A report is parsed in full first, then
 * accept puts it in place together with its arrival time under one lock. Readers receive copies or
 * plain values, so no reference to guarded data outlives a lock. Whether an arrival time exists is
 * what separates "nothing reported yet" from "reported, but without this session".
 */
#include "agent_sessions/runtime.h"

namespace brinvel::agent_sessions {

namespace {

template <typename T>
std::optional<T> member(const Json& o, const char* key);

template <>
std::optional<bool> member<bool>(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

template <>
std::optional<std::uint64_t> member<std::uint64_t>(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number may also be held as a signed integer, so both forms are taken. A 5 gives
  // 5 either way, while -1 and 2.5 give none and leave the default to the caller.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

template <>
std::optional<std::string> member<std::string>(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <>
std::optional<double> member<double>(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

RuntimeEntry entry_of(const Json& o) {
  RuntimeEntry e;
  e.responding = member<bool>(o, "responding").value_or(false);
  e.alive = member<bool>(o, "alive").value_or(false);
  e.queued = member<std::uint64_t>(o, "queued").value_or(0);
  e.paused = member<bool>(o, "paused").value_or(false);
  e.ever_completed = member<bool>(o, "everCompleted").value_or(false);
  e.stop_reason = member<std::string>(o, "stopReason");
  e.stop_detail = member<std::string>(o, "stopDetail");
  e.idle_sec = member<std::uint64_t>(o, "idleSec");
  e.context_percent = member<double>(o, "contextPercent");
  return e;
}

// A missing or mistyped list becomes an empty array, so it does not cost the whole report; only
// `sessions` is required.
Json array_member(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

std::optional<RuntimeReport> parse_runtime_report(const Json& payload) {
  Json parsed;
  if (payload.is_string()) {
    // The last argument turns exceptions off: text that is not JSON yields a discarded value,
    // tested on the next line.
    parsed = Json::parse(payload.get<std::string>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
  } else {
    parsed = payload;
  }
  if (!parsed.is_object()) return std::nullopt;
  auto sessions = parsed.find("sessions");
  if (sessions == parsed.end() || !sessions->is_array()) return std::nullopt;
  RuntimeReport report;
  for (const auto& element : *sessions) {
    if (!element.is_object()) continue;
    auto id = member<std::string>(element, "sessionId");
    // An element without a string id cannot be looked up later, so it alone is skipped and the
    // rest of the report stands.
    if (!id) continue;
    // A later element with the same id replaces the earlier one.
    report.sessions[*id] = entry_of(element);
  }
  report.watchers = array_member(parsed, "watchers");
  report.watcher_events = array_member(parsed, "watcherEvents");
  return report;
}

bool SessionRuntime::accept(const Json& payload) {
  // Built before the lock, so a report never holds up a tool call.
  auto report = parse_runtime_report(payload);
  if (!report) return false;
  std::lock_guard lock(mu_);
  current_.report = std::move(*report);
  current_.reported_at = std::chrono::steady_clock::now();
  return true;
}

RuntimeCopy SessionRuntime::copy() const {
  std::lock_guard lock(mu_);
  return current_;
}

Liveness SessionRuntime::alive(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  if (!current_.reported_at) return Liveness::Unknown;
  auto it = current_.report.sessions.find(session_id);
  // A session the report does not mention counts as Closed, the same as one reported with
  // alive=false.
  return it != current_.report.sessions.end() && it->second.alive ? Liveness::Open : Liveness::Closed;
}

std::optional<RuntimeEntry> SessionRuntime::entry(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  if (!current_.reported_at) return std::nullopt;
  auto it = current_.report.sessions.find(session_id);
  if (it == current_.report.sessions.end()) return std::nullopt;
  return it->second;
}

void OrchestrationTree::record(const std::string& child, const std::string& parent) {
  std::lock_guard lock(mu_);
  // The size is tested before the key, so once 2000 children are held even a known child keeps its
  // old parent.
  if (parents_.size() >= kMaxEntries) return;
  parents_[child] = parent;
}

std::optional<std::string> OrchestrationTree::parent_of(const std::string& child) const {
  std::lock_guard lock(mu_);
  auto it = parents_.find(child);
  if (it == parents_.end()) return std::nullopt;
  return it->second;
}

// Walks the whole map, since it is keyed by child; kMaxEntries bounds the cost.
std::vector<std::string> OrchestrationTree::children_of(const std::string& parent) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map's key order is byte order, so the children come out sorted.
  for (const auto& [child, p] : parents_)
    if (p == parent) out.push_back(child);
  return out;
}

}  // namespace brinvel::agent_sessions
