/*
 * Finds sessions in the table and copies their state into plain status values, which go to callers
 * as lists and to the app as status events. A lookup hands out a shared pointer, so the table lock
 * is released before the session's own locks are taken; the listing of every session keeps it and
 * takes each state lock inside.
 */
#include "claude_chat/service.h"

#include "claude_chat/event_decls.h"
#include "claude_chat/session.h"

namespace brinvel::claude_chat {

ClaudeStreamService::ClaudeStreamService(ChatDeps deps) : deps_(std::move(deps)) {}
ClaudeStreamService::~ClaudeStreamService() = default;

std::shared_ptr<ChatSession> ClaudeStreamService::lookup(std::string_view key) {
  // Keys are stored trimmed, so every command trims before it looks.
  auto k = trimmed(key);
  std::lock_guard lk(table_mu_);
  auto it = sessions_.find(k);
  return it == sessions_.end() ? nullptr : it->second;
}

// Copies everything under the state lock, so the fields belong to one moment. The caller must not
// hold that lock already.
ClaudeStreamStatus ClaudeStreamService::snapshot(ChatSession& s) {
  std::lock_guard lk(s.state_mu);
  auto now = deps_.now();
  const auto& st = s.state;
  ClaudeStreamStatus r;
  r.session_key = s.key;
  r.phase = phase_name(st.phase);
  r.generation = st.generation;
  r.claude_session_id = st.claude_session_id;
  r.pid = st.pid;
  r.cwd = text::lossy_utf8(st.cwd.native());
  r.model = st.model;
  r.permission_mode = st.permission_mode;
  r.include_partial_messages = st.include_partial_messages;
  r.proxy_fingerprint = st.proxy_fingerprint;
  if (st.started_at) r.uptime_ms = whole_ms(now - *st.started_at);
  r.idle_ms = whole_ms(now - st.last_activity);
  r.last_exit = st.last_exit;
  r.last_error = st.last_error;
  return r;
}

void ClaudeStreamService::emit_status(ChatSession& s) {
  // Without an app handle no event is sent. The snapshot is complete and its lock released before
  // emit runs.
  if (!deps_.app) return;
  auto r = deps_.app->emit(kStreamStatus, snapshot(s));
  if (!r.ok()) warn("推送状态事件失败: " + r.error().text());
}

std::vector<ClaudeStreamStatus> ClaudeStreamService::status(const std::optional<std::string>& key) {
  // A missing or blank key asks for every session; an unknown one gives an empty list.
  if (!blank(key)) {
    auto s = lookup(*key);
    if (!s) return {};
    return {snapshot(*s)};
  }
  std::lock_guard lk(table_mu_);
  std::vector<ClaudeStreamStatus> out;
  for (auto& [k, s] : sessions_) out.push_back(snapshot(*s));  // ordered by key
  return out;
}

ClaudeChatProcessUsage ClaudeStreamService::process_usage() {
  ClaudeChatProcessUsage u;
  u.live_count = live_count(nullptr);
  // An estimate, not a measurement: 3 live processes give 3 * 260 = 780.
  u.approx_mb_total = u.live_count * kApproxMbEach;
  u.limit = max_live_sessions();
  u.idle_hibernate_minutes = idle_minutes();
  return u;
}

std::size_t ClaudeStreamService::pending_controls(std::string_view key) {
  auto s = lookup(key);
  if (!s) return 0;
  std::lock_guard lk(s->pending_mu);
  return s->pending.size();
}

}  // namespace brinvel::claude_chat
