/*
 * Stops claude processes of chats that have sat idle past the configured minutes, and counts live
 * chats. Candidates are gathered under the table lock, then each is checked again under its own
 * locks before its process is taken; the session stays in the table, so the next message can start
 * it again with --resume.
 */
#include "claude_chat/session.h"

namespace brinvel::claude_chat {

std::optional<std::uint64_t> ClaudeStreamService::max_live_sessions() {
  return parse_max_live_sessions(deps_.number_setting ? deps_.number_setting(kMaxLiveSessions) : std::nullopt);
}
std::optional<std::uint64_t> ClaudeStreamService::idle_minutes() {
  return parse_idle_hibernate_minutes(deps_.number_setting ? deps_.number_setting(kIdleHibernateMinutes)
                                                           : std::nullopt);
}


// A null except leaves nobody out; spawn_process passes the chat being started so that it does not
// count itself.
std::size_t ClaudeStreamService::live_count(const ChatSession* except) {
  std::lock_guard lk(table_mu_);
  std::size_t n = 0;
  for (auto& [k, s] : sessions_)
    if (s.get() != except && is_live(*s)) ++n;
  return n;
}


void ClaudeStreamService::hibernate_idle() {
  auto minutes = idle_minutes();
  if (!minutes) return;
  auto threshold = std::chrono::minutes(*minutes);
  std::vector<std::shared_ptr<ChatSession>> candidates;
  auto idle_enough = [&](ChatSession& s) {
    // A chat in a turn is Responding, not Ready, so it is not taken however long the turn lasts.
    return s.state.phase == ChatPhase::Ready && deps_.now() - s.state.last_activity >= threshold;
  };
  {
    std::lock_guard lk(table_mu_);
    for (auto& [k, s] : sessions_) {
      std::lock_guard st(s->state_mu);
      // Without a Claude session id there would be nothing to resume from, so such a chat keeps
      // its process.
      if (idle_enough(*s) && s->state.claude_session_id) candidates.push_back(s);
    }
  }
  for (auto& s : candidates) {
    std::shared_ptr<ChatProcess> proc;
    std::string sid;
    {
      std::lock_guard slot(s->slot_mu);
      std::lock_guard st(s->state_mu);
      // A message may have arrived since the first pass, which held no slot lock.
      if (!idle_enough(*s)) continue;
      if (s->process) {
        s->state.exit_intent = ExitIntent::Hibernate;
        proc = std::move(s->process);
        s->process.reset();
        sid = s->state.claude_session_id.value_or("");
      } else {
        s->state.exit_intent = ExitIntent::None;
      }
    }
    if (proc) {
      info(s->key + " 空闲 " + std::to_string(*minutes) + "min 超阈值，回收进程（下次进来 --resume " + sid + " 拉回）");
      // Runs after both locks are released, with proc as the reference that keeps the process
      // object alive.
      stop_chat_process(proc, deps_.forced_kill_delay);
    }
  }
}

}  // namespace brinvel::claude_chat
