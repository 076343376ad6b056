/*
 * Presents terminals run by the separate pty host under numeric ids of this process. Requests
 * translate the id into the host's session id and go through client_, while output and exit
 * notifications come back into the RpcSession, where read() and exit_status() wait for them. A
 * session is registered before the host is asked to start it, so that early notifications find it,
 * and unregistering wakes whoever still waits. terminals_mu_, session_ids_mu_ and a session's mu_
 * are taken one at a time, and none is held during a request to the host.
 */
#include "pty_backend/rpc_backend.h"
#include "pty_backend/event_decls.h"
#include "agents/paths.h"

#include <unistd.h>

#include "base/log.h"
#include "base/children_path.h"
#include "base/process.h"

namespace brinvel::pty_backend {

namespace {

constexpr const char* kRpcBackendTarget = "brinvel_lib::pty_backend::rpc";
constexpr size_t kCoalesce = 65535;

// The pty host's terminal that is gone answers as the in-process one does: by its kind and code.
AppError not_found(std::uint32_t id) { return unavailable_pid("pty id " + std::to_string(id) + " not found"); }

}  // namespace

// One terminal: its buffered output, its exit code, and the pump that the
// client's reader drives with the session's notifications.
class RpcSession : public SessionSink {
 public:
  RpcSession(std::string sid, Emitter emitter, RpcOptions options)
      : session_id(std::move(sid)), registered_at(std::chrono::steady_clock::now()),
        fanout(OutputChannel::make(kFanoutCapacity)), emitter_(std::move(emitter)), options_(options) {}

  const std::string session_id;
  const std::chrono::steady_clock::time_point registered_at;
  OutputChannel::Sender fanout;

  void on_event(SessionEvent&& ev) override {
    switch (ev.kind) {
      case SessionEvent::Kind::Output: on_output(std::move(ev.data)); break;
      case SessionEvent::Kind::Gap:
        log::debug(kRpcBackendTarget, "[pty rpc] gap warning routed via pty-host-gap (frontend resyncs from snapshot)");
        break;
      case SessionEvent::Kind::Exited: {
        std::lock_guard lk(mu_);
        if (pump_ended_) return;
        exit_code_ = ev.code;
        pump_ended_ = true;
        output_cv_.notify_all();
        exit_cv_.notify_all();
        break;
      }
    }
  }

  Bytes read(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lk(mu_);
    for (;;) {
      // Buffered output goes out before the end is looked at, so what a program printed last can
      // still be read after its exit. An empty result means either the end or a wait that ran out.
      if (!chunks_.empty()) return take_locked();
      if (exit_code_ || unregistered_) return {};
      if (output_cv_.wait_until(lk, deadline) == std::cv_status::timeout && chunks_.empty()) return {};
    }
  }
  // The buffered output, when there is some.
  std::optional<Bytes> try_read() {
    std::lock_guard lk(mu_);
    if (chunks_.empty()) return std::nullopt;
    return take_locked();
  }

  // The exit code once the host reports it; fails when the terminal is
  // killed (unregistered) while the caller waits.
  Result<std::int32_t> wait_exit(std::uint32_t id) {
    std::unique_lock lk(mu_);
    exit_cv_.wait(lk, [&] { return exit_code_.has_value() || unregistered_; });
    // The exit code wins when both are set, so a kill after the program's end still reports how it
    // ended.
    if (exit_code_) return *exit_code_;
    return not_found(id);
  }

  // The host has reported this session's end.
  bool has_exited() {
    std::lock_guard lk(mu_);
    return exit_code_.has_value();
  }

  void mark_unregistered() {
    std::lock_guard lk(mu_);
    unregistered_ = true;
    pump_ended_ = true;
    output_cv_.notify_all();
    exit_cv_.notify_all();
  }

 private:
  // Call with mu_ held and chunks_ not empty. The size is tested before each append and chunks
  // stay whole, so kCoalesce is a threshold and not a cap: chunks of 60000, 10000 and 5000 bytes
  // give 70000 and leave 5000 for the next read.
  Bytes take_locked() {
    Bytes out = std::move(chunks_.front());
    chunks_.pop_front();
    while (out.size() <= kCoalesce && !chunks_.empty()) {
      out += chunks_.front();
      chunks_.pop_front();
    }
    total_ -= std::min(total_, out.size());
    return out;
  }

  void on_output(Bytes data) {
    // Subscribers are served before the data is moved into the buffer, and what the budget below
    // drops has already gone to them.
    if (fanout.receiver_count() > 0) fanout.send(data);
    std::uint64_t dropped_now = 0;
    {
      std::lock_guard lk(mu_);
      if (pump_ended_) return;
      total_ += data.size();
      chunks_.push_back(std::move(data));
      // The oldest chunks go first, and the newest stays even when it alone exceeds the budget.
      // With a budget of 100, chunks of 60 and 30 and a new one of 50 make 140; dropping the 60
      // leaves 80.
      while (total_ > options_.output_budget && chunks_.size() >= 2) {
        dropped_now += chunks_.front().size();
        total_ -= chunks_.front().size();
        chunks_.pop_front();
      }
      output_cv_.notify_one();
    }
    if (dropped_now == 0) return;
    dropped_total_ += dropped_now;
    auto now = std::chrono::steady_clock::now();
    // Drops within the interval still add to the total, which is reported when a later drop falls
    // outside it. The log rounds down to KiB while the event carries bytes: 1500 shows as 1 KiB
    // and as 1500.
    if (last_report_ && now - *last_report_ < options_.drop_report_interval) return;
    last_report_ = now;
    log::warn(kRpcBackendTarget, "[pty rpc] session=" + session_id + " 输出积压超预算，已累计丢弃 " +
                                     std::to_string(dropped_total_ / 1024) +
                                     " KiB 最旧输出（前端消费过慢/WebView 卡顿）");
    if (emitter_) {
      if (auto r = emitter_({kOutputDropped, {session_id, dropped_total_}}); !r.ok())
        log::warn(kRpcBackendTarget, "[pty rpc] emit pty-output-dropped failed: " + r.error().text());
    }
  }

  Emitter emitter_;
  RpcOptions options_;
  std::mutex mu_;  // buffer and exit state
  std::condition_variable output_cv_, exit_cv_;
  std::deque<Bytes> chunks_;
  size_t total_ = 0;
  std::optional<std::int32_t> exit_code_;
  // Set only by mark_unregistered(), whereas pump_ended_ is set by an exit too. wait_exit() needs
  // the difference to tell a killed terminal from an ended one.
  bool unregistered_ = false;
  bool pump_ended_ = false;
  // Pump-only state (the client's reader thread).
  std::uint64_t dropped_total_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_;
};

RpcBackend::RpcBackend(std::shared_ptr<PtyHostClient> client, Emitter emitter, RpcOptions options)
    : client_(std::move(client)), emitter_(std::move(emitter)), options_(options) {}

RpcBackend::~RpcBackend() = default;

// The session enters both maps before its events are opened, so a notification that comes at once
// belongs to an id that can already be looked up.
std::shared_ptr<RpcSession> RpcBackend::register_session(const std::string& session_id, std::uint32_t id) {
  auto s = std::make_shared<RpcSession>(session_id, emitter_, options_);
  {
    std::lock_guard lk(terminals_mu_);
    terminals_[id] = s;
  }
  {
    std::lock_guard lk(session_ids_mu_);
    session_ids_[session_id] = id;
  }
  client_->open_session_events(session_id, s);
  return s;
}

// The session leaves the map first and is marked last. New calls get the not-found error, while
// callers already waiting hold their own reference, wake up and see the end. A second call for the
// same id finds no session to mark.
void RpcBackend::unregister(std::uint32_t id, const std::string& session_id) {
  std::shared_ptr<RpcSession> s;
  {
    std::lock_guard lk(terminals_mu_);
    auto it = terminals_.find(id);
    if (it != terminals_.end()) {
      s = std::move(it->second);
      terminals_.erase(it);
    }
  }
  {
    std::lock_guard lk(session_ids_mu_);
    session_ids_.erase(session_id);
  }
  client_->forget_session(session_id);
  if (s) s->mark_unregistered();
}

Result<std::shared_ptr<RpcSession>> RpcBackend::session(std::uint32_t id) {
  std::lock_guard lk(terminals_mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return not_found(id);
  return it->second;
}

Result<std::string> RpcBackend::resolve_session_id(std::uint32_t id) {
  TRY_ASSIGN(auto s, session(id));
  return s->session_id;
}

Result<std::uint32_t> RpcBackend::spawn(const SpawnParams& p) {
  std::uint32_t id = next_id_.fetch_add(1);
  // Without a given name, process 4242 and id 3 make "rpc-4242-3". The process id keeps runs
  // apart, since the host can still hold sessions of an earlier one.
  std::string sid = p.session_id ? *p.session_id : "rpc-" + std::to_string(::getpid()) + "-" + std::to_string(id);
  register_session(sid, id);

  proto::Spawn req;
  req.session_id = sid;
  req.file = p.file;
  req.args = p.args;
  req.cols = p.cols;
  req.rows = p.rows;
  req.cwd = p.cwd;
  req.env = p.env;
  // The host was started by another run of the program and has its
  // environment, not ours: what this instance sets for its children (an
  // extra instance's agent homes) travels with the request.
  for (const auto& [name, value] : process::inherited_overlay())
    if (value && !req.env.count(name)) req.env[name] = *value;
  // A terminal started without the agents' homes gets the workbench's own, so
  // that agents launched in it find the same files.
  for (const agents::Agent* agent : agents::kAgentHomes) {
    // Each step fills only names that are still absent, so the caller's value wins over the
    // overlay's, and the overlay's over this one.
    const char* name = agent->home_var;
    if (req.env.count(name)) continue;
    if (auto v = process::effective_env(name); v && !v->empty()) req.env[name] = *v;
  }
  // So does the PATH this run found in the user's login shell.
  if (!req.env.count("PATH"))
    if (auto path = process::children_path()) req.env["PATH"] = *path;
  TRY_ASSIGN(auto reply, client_->send_request(req));
  if (auto* ok = std::get_if<proto::SpawnOk>(&reply)) {
    if (ok->job_degraded) {
      log::warn(kRpcBackendTarget,
                "[pty rpc] pty-host 报告 JobObject 绑定失败 (pid=" + std::to_string(ok->pid) + ")，进程树清理降级");
      if (emitter_) {
        const JobObjectDegraded degraded{ok->pid, "pty-host: JobObject 绑定失败（详情见 pty-host stderr）"};
        if (auto r = emitter_({kJobObjectDegraded, degraded}); !r.ok())
          log::warn(kRpcBackendTarget, "[pty rpc] emit pty-jobobject-degraded failed: " + r.error().text());
      }
    }
    // A failed subscription is only logged: the program already runs, and the id stays usable for
    // requests such as write and kill.
    if (auto s = client_->subscribe_session(sid, std::nullopt); !s.ok())
      log::warn(kRpcBackendTarget, "[pty rpc] subscribe failed after spawn: " + s.error().text());
    log::info(kRpcBackendTarget,
              "[pty rpc] spawned session=" + sid + " pty_id=" + std::to_string(id) + " pid=" + std::to_string(ok->pid));
    return id;
  }
  if (auto* e = std::get_if<proto::Err>(&reply)) {
    // A taken session id is not a failure here: the live session is attached under the new id, and
    // this call starts no program.
    if (e->session_exists) {
      if (auto s = client_->subscribe_session(sid, std::nullopt); !s.ok())
        log::warn(kRpcBackendTarget, "[pty rpc] attach-on-conflict subscribe failed: " + s.error().text());
      log::info(kRpcBackendTarget,
                "[pty rpc] spawn conflict → attached existing session=" + sid + " pty_id=" + std::to_string(id));
      return id;
    }
    // A refused spawn must leave no entry, or the id would stand for a terminal that does not
    // exist.
    unregister(id, sid);
    return err("spawn failed: " + e->message);
  }
  return err("unexpected spawn response: " + proto::render(reply));
}

Status<> RpcBackend::write(std::uint32_t id, std::string_view data) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  TRY_ASSIGN(auto reply, client_->send_request(proto::Write{sid, std::string(data)}));
  // Ok means done, and an Err passes on the host's words behind the name of the operation. A reply
  // of another kind is rendered into the error. resize() and reset_screen() treat their replies
  // the same way.
  if (std::holds_alternative<proto::Ok>(reply)) return ok_unit();
  if (auto* e = std::get_if<proto::Err>(&reply)) return err("write failed: " + e->message);
  return err("unexpected write response: " + proto::render(reply));
}

Result<Bytes> RpcBackend::read(std::uint32_t id) {
  TRY_ASSIGN(auto s, session(id));
  return s->read(options_.read_wait);
}

// An empty optional means that nothing is buffered, also for an ended terminal; the caller then
// turns to read(), which in that case returns empty bytes at once. An unknown id is answered here
// with an error.
std::optional<Result<Bytes>> RpcBackend::try_read(std::uint32_t id) {
  auto s = session(id);
  if (!s.ok()) return Result<Bytes>(err(s.error().text()));
  auto ready = s.value()->try_read();
  if (!ready) return std::nullopt;
  return Result<Bytes>(std::move(*ready));
}

Status<> RpcBackend::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  TRY_ASSIGN(auto reply, client_->send_request(proto::Resize{sid, cols, rows}));
  if (std::holds_alternative<proto::Ok>(reply)) return ok_unit();
  if (auto* e = std::get_if<proto::Err>(&reply)) return err("resize failed: " + e->message);
  return err("unexpected resize response: " + proto::render(reply));
}

Status<> RpcBackend::kill(std::uint32_t id) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  // The host forgets a session once its end has been read; closing such a
  // terminal has nothing left to kill and is not a failure.
  auto local = session(id);
  bool ended = local.ok() && local.value()->has_exited();
  TRY_ASSIGN(auto reply, client_->send_request(proto::Kill{sid}));
  // Any reply drops the terminal here, even an Err. A request that fails without a reply has
  // returned above and leaves it registered, so kill can be called again.
  unregister(id, sid);
  if (std::holds_alternative<proto::Ok>(reply)) return ok_unit();
  if (ended) return ok_unit();
  if (auto* e = std::get_if<proto::Err>(&reply)) return err("kill failed: " + e->message);
  return err("unexpected kill response: " + proto::render(reply));
}

Result<std::uint32_t> RpcBackend::exit_status(std::uint32_t id) {
  TRY_ASSIGN(auto s, session(id));
  TRY_ASSIGN(std::int32_t code, s->wait_exit(id));
  // The conversion wraps negative codes: -1 from the host comes out as 4294967295.
  return static_cast<std::uint32_t>(code);
}

std::vector<ActiveTerminal> RpcBackend::list_pty_with_session() {
  auto reply = client_->send_request(proto::ListSessions{});
  if (!reply.ok()) {
    log::warn(kRpcBackendTarget, "[pty rpc] list_pty_with_session RPC failed: " + reply.error().text());
    // When the host cannot be asked, the list falls back to what is registered here, which may
    // include terminals that have ended.
    std::lock_guard lk(terminals_mu_);
    std::vector<ActiveTerminal> local;
    for (const auto& [id, s] : terminals_) local.push_back({id, s->session_id});
    return local;
  }
  auto* sessions = std::get_if<proto::Sessions>(&reply.value());
  if (!sessions) {
    log::warn(kRpcBackendTarget, "[pty rpc] unexpected list response: " + proto::render(reply.value()));
    return {};
  }
  std::map<std::string, std::uint32_t> known;
  {
    std::lock_guard lk(terminals_mu_);
    for (const auto& [id, s] : terminals_) known[s->session_id] = id;
  }
  std::vector<ActiveTerminal> out;
  for (const auto& info : sessions->sessions) {
    if (!info.alive) continue;
    if (auto it = known.find(info.session_id); it != known.end()) {
      out.push_back({it->second, info.session_id});
      continue;
    }
    // Started by an earlier workbench process and still run by the host.
    std::uint32_t id = next_id_.fetch_add(1);
    register_session(info.session_id, id);
    known[info.session_id] = id;
    // Output is asked for from the total in the listing: with 5000 bytes so far, from offset 5000.
    // Older output is not requested, so the present screen has to come from snapshot().
    if (auto s = client_->subscribe_session(info.session_id, info.total_output_bytes); !s.ok())
      log::warn(kRpcBackendTarget,
                "[pty rpc] recover subscribe failed for " + info.session_id + ": " + s.error().text());
    log::info(kRpcBackendTarget, "[pty rpc] recovered session=" + info.session_id + " → pty_id=" + std::to_string(id) +
                                     " (watchdog restart)");
    out.push_back({id, info.session_id});
  }
  return out;
}

Result<TerminalSnapshot> RpcBackend::snapshot(std::uint32_t id, bool include_history) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  TRY_ASSIGN(auto reply, client_->send_request(proto::Snapshot{sid, include_history}));
  if (auto* s = std::get_if<proto::SnapshotReply>(&reply)) return TerminalSnapshot{s->cols, s->rows, std::move(s->data)};
  if (auto* e = std::get_if<proto::Err>(&reply)) return err("snapshot failed: " + e->message);
  return err("unexpected snapshot response: " + proto::render(reply));
}

Status<> RpcBackend::reset_screen(std::uint32_t id) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  TRY_ASSIGN(auto reply, client_->send_request(proto::ResetScreen{sid}));
  if (std::holds_alternative<proto::Ok>(reply)) return ok_unit();
  if (auto* e = std::get_if<proto::Err>(&reply)) return err("reset_screen failed: " + e->message);
  return err("unexpected reset_screen response: " + proto::render(reply));
}

// This feed is separate from the buffer of read(), so neither takes output from the other. Output
// that arrives while nobody subscribes is not sent to it.
Result<OutputSubscription> RpcBackend::subscribe_output(std::uint32_t id) {
  TRY_ASSIGN(auto s, session(id));
  return s->fanout.subscribe();
}

Result<std::chrono::nanoseconds> RpcBackend::last_output_elapsed(std::uint32_t id) {
  TRY_ASSIGN(auto s, session(id));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s->registered_at);
}

// The pid from the spawn reply is not kept, so each call asks the host for its list. An ended
// session gives an error even while its id is still registered.
Result<std::uint32_t> RpcBackend::pid(std::uint32_t id) {
  TRY_ASSIGN(auto sid, resolve_session_id(id));
  TRY_ASSIGN(auto reply, client_->send_request(proto::ListSessions{}));
  auto* sessions = std::get_if<proto::Sessions>(&reply);
  if (!sessions) return err("unexpected list response: " + proto::render(reply));
  for (const auto& info : sessions->sessions)
    if (info.session_id == sid && info.alive) return info.pid;
  return err("session " + sid + " not alive on pty-host");
}

std::optional<size_t> RpcBackend::try_count_terminals() {
  // Does not wait for the lock: an empty result means that the map was busy, whereas no terminals
  // gives 0.
  std::unique_lock lk(terminals_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return terminals_.size();
}

}  // namespace brinvel::pty_backend
