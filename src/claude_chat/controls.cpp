/*
 * Sends control requests to a session's running process as lines on its stdin, and keeps the
 * session's recorded settings in step. A request that needs an answer registers a waiter in the
 * session's pending table, writes its line and sleeps until the waiter holds a reply, is dropped
 * or times out. The strict and soft forms differ in their timeout and in what they make of
 * silence. Interrupting and changing the model only write their line, while a change of permission
 * mode waits for a strict answer. Slot, pending table and state each have their own lock, held
 * just for the short step that needs it.
 */
#include "claude_chat/session.h"

namespace brinvel::claude_chat {

// ---- control requests -------------------------------------------------------------

Result<std::pair<ClaudeStreamService::Outcome, Json>> ClaudeStreamService::send_control(
    std::string_view key, const std::string& subtype, const std::vector<std::pair<std::string, Json>>& fields,
    std::chrono::milliseconds timeout) {
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::shared_ptr<ChatProcess> proc;
  {
    // Copying the shared pointer under the lock keeps the process object alive for the write
    // below, even if the slot is emptied meanwhile.
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) return err(kNoProcess);
  auto id = new_id("ctl-");
  auto waiter = std::make_shared<ControlWaiter>();
  {
    // The waiter must be in the table before the line is written, or a quick reply would find
    // nobody to take it.
    std::lock_guard lk(s->pending_mu);
    s->pending[id] = waiter;
  }
  auto w = write_stdin_line(*proc, build_control_request_line(id, subtype, fields));
  if (!w.ok()) {
    // Nothing was sent, so no reply will come to clear this entry.
    s->take_pending(id);
    return err(w.error());
  }
  {
    std::lock_guard lk(s->state_mu);
    s->state.last_activity = deps_.now();
  }
  auto sent = Clock::now();
  info(s->key + " control 发出 subtype=" + subtype + " id=" + id);
  std::unique_lock lk(waiter->mu);
  // The deadline is fixed from the moment of sending, so spurious wake-ups do not lengthen the
  // wait.
  waiter->cv.wait_until(lk, sent + timeout, [&] { return waiter->reply.has_value() || waiter->dropped; });
  auto waited = std::to_string(whole_ms(Clock::now() - sent));
  // Tested before the dropped flag, so an answer that came in just before the process ended still
  // counts.
  if (waiter->reply) {
    auto reply = std::move(*waiter->reply);
    lk.unlock();
    info(s->key + " control 回值 subtype=" + subtype + " ok=" + (reply.ok ? "true" : "false") + " 用时=" + waited +
         "ms");
    if (reply.ok) return std::make_pair(Outcome::Answer, std::move(reply.response));
    return err(reply.error.value_or("控制请求被拒绝"));
  }
  if (waiter->dropped) return err("会话进程在等待响应时退出了");
  lk.unlock();
  // False here means the entry was taken out between the timeout and this call; the caller gets
  // NoAnswer all the same.
  bool still = s->take_pending(id) != nullptr;
  warn(s->key + " control 超时 subtype=" + subtype + " id=" + id + " 等待=" + waited + "ms 仍在表中=" +
       (still ? "true" : "false"));
  // Silence is a successful result with its own outcome, which leaves it to the caller to decide
  // whether it is an error.
  return std::make_pair(Outcome::NoAnswer, Json(nullptr));
}

Result<Json> ClaudeStreamService::control_strict(std::string_view key, const std::string& subtype,
                                                 const std::vector<std::pair<std::string, Json>>& fields) {
  TRY_ASSIGN(auto r, send_control(key, subtype, fields, deps_.strict_timeout));
  if (r.first == Outcome::NoAnswer) return err("控制请求 " + subtype + " 超时未响应");
  return std::move(r.second);
}

// A timeout gives {"acknowledged": false} instead of an error; a refusal or a missing process
// still comes back as one.
Result<Json> ClaudeStreamService::control_soft(std::string_view key, const std::string& subtype,
                                               const std::vector<std::pair<std::string, Json>>& fields) {
  TRY_ASSIGN(auto r, send_control(key, subtype, fields, deps_.soft_timeout));
  Json ack = Json::object();
  ack["acknowledged"] = r.first == Outcome::Answer;
  if (r.first == Outcome::Answer) ack["response"] = std::move(r.second);
  return ack;
}

Status<> ClaudeStreamService::interrupt(std::string_view key) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) return err("会话没有在跑的进程，无需中断");
  // No waiter is registered for this id, so success means that the line was written, not that the
  // agent has stopped.
  TRY(write_stdin_line(*proc, build_control_request_line(new_id("int-"), "interrupt", {})));
  std::lock_guard lk(s->state_mu);
  s->state.last_activity = deps_.now();
  return ok_unit();
}

Status<> ClaudeStreamService::set_model(std::string_view key, const std::optional<std::string>& model) {
  TRY(require_nonblank_arg("sessionKey", key));
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  std::optional<std::string> value;
  // A blank model clears the choice and is sent as JSON null; " opus " is stored and sent as
  // "opus".
  if (!blank(model)) value = trimmed(*model);
  {
    std::lock_guard lk(s->state_mu);
    // The launch value serves the next start of the process, the other the reported status, so
    // both change under one lock.
    s->state.launch.model = value;
    s->state.model = value;
  }
  std::shared_ptr<ChatProcess> proc;
  {
    std::lock_guard slot(s->slot_mu);
    proc = s->process;
  }
  if (!proc) {
    info(s->key + " 进程不在，模型记为 " + value.value_or("None") + "，下次拉起时生效");
  } else {
    TRY(write_stdin_line(*proc, build_control_request_line(new_id("mdl-"), "set_model",
                                                           {{"model", value ? Json(*value) : Json(nullptr)}})));
    std::lock_guard lk(s->state_mu);
    s->state.last_activity = deps_.now();
  }
  emit_status(*s);
  return ok_unit();
}

Status<> ClaudeStreamService::set_permission_mode(std::string_view key, std::string_view mode) {
  TRY(require_nonblank_arg("sessionKey", key));
  TRY(require_nonblank_arg("mode", mode));
  auto norm = normalize_permission_mode(mode);
  if (!norm) return err("不支持的权限档位 " + std::string(mode) + "（只有 bypassPermissions 与 default 两档）");
  auto s = lookup(key);
  if (!s) return err("会话 " + std::string(key) + " 不存在");
  bool running;
  {
    std::lock_guard slot(s->slot_mu);
    // Only the flag leaves this block: control_strict takes slot_mu itself, so the lock must be
    // released before that call.
    running = s->process != nullptr;
  }
  if (!running) {
    info(s->key + " 进程不在，权限档位记为 " + *norm + "，下次拉起时补发");
  } else {
    auto r = control_strict(key, "set_permission_mode", {{"mode", *norm}});
    if (!r.ok()) {
      bool still;
      {
        std::lock_guard slot(s->slot_mu);
        // Looking again tells a refusal from a process that ended during the request. With the
        // process still there, the error is returned and the recorded mode stays as it was; with
        // it gone, the mode is recorded for the next start.
        still = s->process != nullptr;
      }
      if (still) return err(r.error());
      info(s->key + " 发档位请求时进程正好被回收（" + r.error().text() + "），改为记账，下次拉起时补发");
    }
  }
  {
    std::lock_guard lk(s->state_mu);
    s->state.launch.permission_mode = norm;
    s->state.permission_mode = norm;
  }
  emit_status(*s);
  return ok_unit();
}

}  // namespace brinvel::claude_chat
