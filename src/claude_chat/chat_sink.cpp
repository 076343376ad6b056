/*
 * Carries what one chat process sends back into its session and on to the interface. batch applies
 * session id, permission mode and finished turns to the state, hands control answers to their
 * waiters and then forwards the items; exit releases the waiters and records how the process
 * ended. Both first compare generations, so a sink left over from an earlier process changes
 * nothing. State, pending requests and process slot each have their own mutex.
 */
#include <thread>
#include "claude_chat/event_decls.h"

#include "claude_chat/session.h"
#include "base/task_owner.h"

namespace brinvel::claude_chat {

bool ChatSink::current() {
  std::lock_guard lk(session->state_mu);
  return session->state.generation == generation;
}

// Facts are applied before the items are moved into the event, and the status goes out after the
// batch, once at most however many items changed it.
void ChatSink::batch(Batch b) {
  if (!current()) return;
  bool changed = false;
  for (const auto& item : b.items) {
    auto ev = item.find("event");
    if (ev == item.end() || !ev->is_object()) continue;
    auto facts = read_stream_event(*ev);
    if (facts.control) on_control_response(std::move(*facts.control));
    if (facts.session_id) {
      std::lock_guard lk(session->state_mu);
      auto& cur = session->state.claude_session_id;
      if (cur != *facts.session_id) {
        if (cur) info(session->key + " session_id 变更: " + *cur + " -> " + *facts.session_id);
        cur = *facts.session_id;
        changed = true;
      }
    }
    if (facts.permission_mode) {
      auto norm = normalize_permission_mode(*facts.permission_mode);
      std::lock_guard lk(session->state_mu);
      auto prev = session->state.permission_mode.value_or("");
      // An unknown mode is only logged and the stored one kept, so the state holds normalized
      // values from here.
      if (!norm) {
        warn(session->key + " init 报了一个不认识的权限档位 " + *facts.permission_mode + "，保留原值 " + prev);
      } else if (session->state.permission_mode != norm) {
        session->state.permission_mode = norm;
        info(session->key + " 权限档位回执: " + prev + " -> " + *norm);
        changed = true;
      }
    }
    // A result ends the turn, so the session is ready for the next message.
    if (facts.result) {
      std::lock_guard lk(session->state_mu);
      session->state.phase = ChatPhase::Ready;
      session->state.last_activity = now();
      changed = true;
    }
  }
  auto r = app->emit(kStreamBatch, {generation, std::move(b.items), b.seq, session->key});
  if (!r.ok()) warn("推送批次事件失败: " + r.error().text());
  if (changed) {
    if (auto svc = service.lock()) svc->emit_status(*session);
  }
}

// Takes the service's clock so that times agree with its own, and the real clock once the service
// is gone.
Clock::time_point ChatSink::now() {
  if (auto svc = service.lock()) return svc->deps().now();
  return Clock::now();
}

void ChatSink::on_control_response(ControlAnswer answer) {
  const std::string id = std::move(answer.request_id);
  ControlReply reply;
  reply.ok = answer.ok;
  reply.response = std::move(answer.response);
  reply.error = std::move(answer.error);
  // Taking the waiter out means an answer is delivered once; a repeated or unknown id finds none
  // and is dropped.
  auto waiter = session->take_pending(id);
  if (!reply.ok && id.rfind("pm-", 0) == 0)
    warn(session->key + " 补发的权限档位被 CLI 拒绝: " + reply.error.value_or("(没给原因)") +
         " —— 当前进程仍是启动时那一档");
  if (waiter) waiter->deliver(std::move(reply));
}

void ChatSink::exit(std::optional<int> code, std::vector<std::string> tail) {
  if (!current()) return;
  {
    std::map<std::string, std::shared_ptr<ControlWaiter>> waiting;
    {
      // The map is emptied under the lock, but the waiters are dropped after it, so one that wakes
      // and takes pending_mu does not block.
      std::lock_guard lk(session->pending_mu);
      waiting.swap(session->pending);
    }
    for (auto& [id, w] : waiting) w->drop();
  }
  ChatPhase phase;
  bool expected;
  {
    std::lock_guard lk(session->state_mu);
    auto& st = session->state;
    // Read before exit_intent is reset below; a process that ends without an intent counts as an
    // unexpected exit.
    expected = st.exit_intent != ExitIntent::None;
    phase = st.exit_intent == ExitIntent::Hibernate ? ChatPhase::Hibernated : ChatPhase::Exited;
    st.phase = phase;
    st.pid.reset();
    st.started_at.reset();
    st.exit_intent = ExitIntent::None;
    st.last_exit = ExitInfo{code, expected, tail, unix_ms_now()};
  }
  std::string code_text = code ? std::to_string(*code) : "null";
  if (expected) {
    info(session->key + " 进程已收（" + phase_name(phase) + "）code=" + code_text);
  } else {
    std::string t;
    for (const auto& l : tail) t += (t.empty() ? "" : " | ") + l;
    warn(session->key + " 进程意外退出 code=" + code_text + " stderr尾=[" + t + "]");
  }
  auto svc = service.lock();
  if (!svc) return;
  // The slot is held across waits by others, so it is emptied from a thread of its own.
  tasks::spawn("chat process release", tasks::kNoWait, [s = session, c = child] {
    std::lock_guard lk(s->slot_mu);
    // By the time this thread gets the slot, a new process may sit there; comparing the child
    // keeps that one from being released.
    if (s->process && s->process->child == c) s->process.reset();
  });
  svc->emit_status(*session);
}

}  // namespace brinvel::claude_chat
