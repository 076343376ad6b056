/*
 * Brings up one codex app-server child on demand and carries requests, event batches and status
 * between it and the rest of the program. A request first goes through ensure_connected, which may
 * spawn the child and do its handshake, and is then sent on the current peer. Events flow the
 * other way through two tasks: a pump fills a bounded channel, and a second task turns its batches
 * into JSON and emits them. A generation number, raised for a new connection, lets that second
 * task drop batches of a child that was replaced. conn_mu_ guards the connection pointer and
 * state_mu_ the counters, errors, threads and pending requests; both are held briefly and one
 * after the other.
 */
#include "codex_app_server/service.h"

#include "codex_app_server/event_decls.h"
#include "base/casefold.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "codex_app_server/connection.h"
#include "codex_app_server/version.h"
#include "base/task_owner.h"

namespace brinvel::codex_app_server {

namespace stdfs = std::filesystem;

namespace {
// The visibility a level of aggregate_visibility_locked stands for.
ThreadVisibility visibility_of_level(int l) {
  // Any level other than 0 and 1 maps to Minimized.
  return l == 0 ? ThreadVisibility::Foreground : (l == 1 ? ThreadVisibility::BackgroundTab : ThreadVisibility::Minimized);
}

}  // namespace

// ---- small shared operations ------------------------------------------------------

Status<> require_nonempty_arg(const char* key, const std::string& value) {
  // Trimming serves only the test: "  " is refused, while " a " passes and the caller's value
  // keeps its blanks.
  if (text::trim(value).empty()) return err(std::string("参数 ") + key + " 不能为空");
  return ok_unit();
}

// Absent and JSON null both become {}; any other value, even one that is not an object, is passed
// on unchanged.
Json params_or_empty(const std::optional<Json>& params) {
  if (!params || params->is_null()) return Json::object();
  return *params;
}

// Params that are not an object are replaced, so whatever they held is dropped: [1] with key "a"
// and value 2 ends as {"a":2}.
void set_params_field(Json& params, const std::string& key, Json value) {
  if (!params.is_object()) params = Json::object();
  params[key] = std::move(value);
}

// ---- the connection ----------------------------------------------------------------

AppServerService::AppServerService(shell::AppHandle& app, std::optional<db::Database> db, stdfs::path codex_home,
                                   ServiceDeps deps)
    : app_(app), db_(std::move(db)), codex_home_(std::move(codex_home)), deps_(std::move(deps)) {}

std::string AppServerService::fingerprint(const std::map<std::string, std::string>& env) const {
  // Names and a digest of each value: the status shows that the environment
  // changed without ever carrying a proxy password or key.
  std::string out;
  // The map iterates in key order, so equal environments give equal strings, which status() relies
  // on when it compares them. Two variables A and B give "A=<12 hex digits>;B=<12 hex digits>",
  // and an empty map gives an empty string, read elsewhere as "no proxy".
  for (const auto& [k, v] : env) {
    if (!out.empty()) out += ";";
    out += k + "=" + hash::sha256_hex(v).substr(0, 12);
  }
  return out;
}

std::uint64_t AppServerService::current_generation() {
  std::lock_guard lk(state_mu_);
  return generation_;
}

// Success means that a connection is held, not that its child is alive; ensure_connected does that
// check. The returned pointer keeps the peer usable for the caller even if conn_ is replaced
// meanwhile.
Result<std::shared_ptr<json_rpc::Peer>> AppServerService::connected_client() {
  std::lock_guard lk(conn_mu_);
  if (!conn_) return err("codex app-server 未连接");
  return conn_->client;
}

// Liveness is tested twice. Callers that find no living child queue on start_mu_; the first one
// spawns, and those after it see the new child in the second test and return without starting
// another. While degraded_reason_ is set the call fails before reaching the spawn.
Status<> AppServerService::ensure_connected() {
  auto alive = [&] {
    std::shared_ptr<json_rpc::Peer> c;
    {
      // The pointer is copied out so that is_alive() runs without conn_mu_.
      std::lock_guard lk(conn_mu_);
      if (conn_) c = conn_->client;
    }
    return c && c->is_alive();
  };
  if (alive()) return ok_unit();
  {
    std::lock_guard lk(state_mu_);
    if (degraded_reason_) return err("codex app-server 已停止重试（" + *degraded_reason_ + "）。修好后点「重启」再试。");
  }
  std::lock_guard start(start_mu_);
  if (alive()) return ok_unit();
  return spawn_appserver();
}

// Counts a failed start and returns the text for the caller to report. The third failure in the
// count sets degraded_reason_, which makes ensure_connected refuse further starts; later failures
// leave that first reason in place and get the ordinary text.
FailureText AppServerService::record_spawn_failure(const FailureText& text) {
  bool became = false;
  {
    // The lock must end before emit_status(), because status() takes state_mu_ again and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard lk(state_mu_);
    // The count stops at its maximum; wrapping to 0 would make a long run of failures look like
    // none.
    if (consecutive_failures_ < UINT32_MAX) consecutive_failures_++;
    last_error_ = text;
    if (consecutive_failures_ >= 3 && !degraded_reason_) {
      degraded_reason_ = "连续 " + std::to_string(consecutive_failures_) + " 次启动失败：" + text;
      became = true;
    }
  }
  log::error(kTarget, "[codex-appserver] 启动失败: " + text);
  emit_status();
  return became ? "codex app-server 连续启动失败，已停止重试：" + text : "codex app-server 启动失败：" + text;
}

// Runs with start_mu_ held when called from ensure_connected. Nothing is published until the
// handshake has succeeded, so a failed start leaves conn_ and generation_ as they were.
Status<> AppServerService::spawn_appserver() {
  auto located = deps_.locate_codex ? deps_.locate_codex() : Result<std::string>(err("内部错误：tool_install 不认识 codex"));
  if (!located.ok()) return err(record_spawn_failure(located.error().text()));
  std::string exe = *located;
  std::error_code ec;
  stdfs::create_directories(codex_home_, ec);
  if (ec)
    log::warn(kTarget, "[codex-appserver] 创建 CODEX_HOME 失败（" + codex_home_.string() + "）：" + AppError::io_message(ec) +
                               " —— 继续启动，由 codex 自己报错");
  ClientOptions o;
  // A batch file needs the command interpreter to run it, so the program becomes ComSpec (or
  // cmd.exe) and the real path moves into the arguments. Folding the case lets ".CMD" match too.
  auto ext = text::fold_ascii(stdfs::path(exe).extension().string());
  if (ext == ".cmd" || ext == ".bat") {
    auto comspec = process::effective_env("ComSpec");
    o.program = comspec.value_or("cmd.exe");
    o.args = {"/C", exe, "app-server", "--stdio"};
  } else {
    o.program = exe;
    o.args = {"app-server", "--stdio"};
  }
  o.env.emplace_back("CODEX_HOME", codex_home_.string());
  if (deps_.search_path) o.env.emplace_back("PATH", deps_.search_path());
  auto agent_env = deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{};
  for (const auto& [k, v] : agent_env) o.env.emplace_back(k, v);
  // Taken from the same map that was injected, so a later comparison is against what this child
  // was really given.
  auto fp = fingerprint(agent_env);
  log::info(kTarget, "[codex-appserver] 代理注入：" +
                             (agent_env.empty() ? std::string("直连（判定为不走代理）")
                                                : std::to_string(agent_env.size()) + " 个键，指纹=" + fp));
  // Creating codex_home_ may have failed above, so it is used only if it is a directory; then HOME
  // is tried, and failing both the child inherits the parent's directory.
  if (stdfs::is_directory(codex_home_, ec))
    o.cwd = codex_home_.string();
  else if (auto home = process::effective_env("HOME"); home && stdfs::is_directory(*home, ec))
    o.cwd = *home;
  if (o.cwd)
    log::info(kTarget, "[codex-appserver] 工作目录：" + *o.cwd);
  else
    log::warn(kTarget, "[codex-appserver] 定不出工作目录，只能继承父进程的");
  o.client_name = "brinvel";
  o.client_title = "Brinvel";
  o.client_version = "6.0.3";
  o.request_timeout = deps_.request_timeout;
  o.reverse_timeout = deps_.reverse_timeout;
  o.clock = deps_.clock;
  auto spawned = json_rpc::Peer::spawn(o);
  if (!spawned.ok()) return err(record_spawn_failure(spawned.error().text()));
  auto [client, events] = std::move(spawned).value();
  Json init = {{"clientInfo", {{"name", o.client_name}, {"title", *o.client_title}, {"version", o.client_version}}},
               {"capabilities", {{"experimentalApi", true}, {"requestAttestation", false}}}};
  auto handshake = client->request("initialize", init);
  // A failed "initialized" notification is folded into the handshake result, so both steps share
  // the clean-up below.
  if (handshake.ok()) {
    if (auto n = client->notify("initialized"); !n.ok()) handshake = std::move(n).error();
  }
  if (!handshake.ok()) {
    (void)client->shutdown(std::chrono::milliseconds(2000));
    auto tail = client->stderr_tail();
    auto text = handshake.error().text();
    if (!tail.empty()) text += "；stderr: " + join_texts(tail, " | ");
    return err(record_spawn_failure(text));
  }
  const Json& r = *handshake;
  // A field that is missing or not a string reads as "", so an unexpected reply does not fail the
  // start.
  auto str = [&](const char* k) { return r.is_object() && r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : ""; };
  auto conn = std::make_shared<Connection>();
  conn->program = o.program;
  conn->args = o.args;
  conn->user_agent = str("userAgent");
  auto check = check_codex_version(conn->user_agent);
  conn->version_note = version_note(check);
  conn->version_alert = check.outcome == VersionOutcome::Older;
  conn->codex_home_effective = str("codexHome");
  if (conn->codex_home_effective != codex_home_.string())
    log::warn(kTarget, "[codex-appserver] CODEX_HOME 注入值与服务端生效值不一致：注入=" + codex_home_.string() +
                               " 生效=" + conn->codex_home_effective);
  conn->fingerprint = fp;
  conn->client = client;
  conn->pid = client->pid();
  conn->pump = std::make_shared<PumpShared>();
  std::uint64_t generation;
  {
    // A successful handshake lifts the degraded state. The pump gets the current visibility level
    // before it starts, so it begins with what the known threads ask for.
    std::lock_guard lk(state_mu_);
    generation = ++generation_;
    last_error_.reset();
    degraded_reason_.reset();
    conn->pump->set_shared_flag(aggregate_visibility_locked());
  }
  conn->connected_at = std::chrono::steady_clock::now();
  auto done = std::make_shared<std::promise<void>>();
  conn->batches_done = done->get_future().share();
  {
    // Published only once its fields are filled in, since other threads can use the connection as
    // soon as conn_mu_ is released.
    std::lock_guard lk(conn_mu_);
    conn_ = conn;
  }
  {
    // Turns of the previous child cannot complete on this one. Clearing comes before the batch
    // task starts, so no turn noted from the new child is lost.
    std::lock_guard lk(state_mu_);
    turning_threads_.clear();
  }
  log::info(kTarget, "[codex-appserver] 已连接：pid=" + std::to_string(conn->pid) + " program=" + conn->program +
                             " codexHome=" + codex_home_.string() + " proxy=" + (fp.empty() ? "直连" : "已注入"));
  // A weak pointer keeps the task from holding the service alive; it is locked anew for one batch
  // at a time.
  std::weak_ptr<AppServerService> weak = weak_from_this();
  auto batches = std::make_shared<BatchChannel>(PumpConfig{}.batch_slots);
  tasks::spawn("codex app-server pump", tasks::kNoWait,
               [events, pump = conn->pump, batches] { run_pump(events, pump, batches); });
  tasks::spawn("codex app-server batches", tasks::kNoWait, [weak, batches, generation, done] {
    // Declared first, so it is ready only after the last use of the service.
    struct Finished {
      std::promise<void>& p;
      ~Finished() { p.set_value(); }
    } finished{*done};
    // The outer optional tells whether an exit event was seen, the inner one holds the exit code,
    // which may itself be absent.
    std::optional<std::optional<int>> exited;
    while (auto batch = batches->recv()) {
      auto self = weak.lock();
      if (!self) {
        // Tells the sending side that nobody receives any more.
        batches->close_receiver();
        return;
      }
      // A batch of a connection that was replaced meanwhile means nothing to
      // the interface any more.
      if (self->current_generation() != generation) continue;
      std::vector<Json> out;
      for (auto& it : batch->items) {
        if (it.chunk) {
          out.push_back(Json{{"type", "delta"}, {"chunk", std::move(*it.chunk)}});
          continue;
        }
        auto& e = *it.event;
        switch (e.kind) {
          case json_rpc::PeerEvent::Kind::Notification:
            self->note_turn(e.method, e.params);
            out.push_back(Json{{"type", "notification"}, {"method", e.method}, {"params", e.params}});
            break;
          case json_rpc::PeerEvent::Kind::ServerRequest: out.push_back(self->handle_server_request(e)); break;
          case json_rpc::PeerEvent::Kind::ReverseTimedOut: {
            std::lock_guard lk(self->state_mu_);
            // Only the map entry goes; the id may stay in pending_order_, and status() passes over
            // ids that the map no longer has.
            self->pending_.erase(*e.id);
            out.push_back(Json{{"type", "reverseTimedOut"}, {"id", e.id->to_json()}, {"method", e.method}});
            break;
          }
          case json_rpc::PeerEvent::Kind::Stderr: out.push_back(Json{{"type", "stderr"}, {"line", e.line}}); break;
          case json_rpc::PeerEvent::Kind::Unrecognized: out.push_back(Json{{"type", "unrecognized"}, {"raw", e.line}}); break;
          case json_rpc::PeerEvent::Kind::Exited: {
            // A child that ended finishes no turn: nothing of it works any more.
            std::lock_guard lk(self->state_mu_);
            self->turning_threads_.clear();
          }
            out.push_back(Json{{"type", "exited"}, {"code", e.code ? Json(*e.code) : Json()}});
            exited = e.code;
            break;
        }
      }
      // A failed emit is logged and the batch is not sent again.
      auto emitted = self->app_.emit(kBatchEvent, {generation, batch->seq, std::move(out)});
      if (!emitted.ok()) log::warn(kTarget, "[codex-appserver] 推送批次事件失败: " + emitted.error().text());
    }
    // The end of a replaced child must not count as an exit of the current one: if generation 4
    // ends while generation_ is 5, nothing is reported.
    if (auto self = weak.lock(); self && self->current_generation() == generation)
      self->notify_supervisor_exit(generation, exited ? *exited : std::nullopt);
  });
  emit_status();
  return ok_unit();
}

Result<Json> AppServerService::request(const std::string& method, const Json& params) {
  return request_with_timeout(method, params, deps_.request_timeout);
}

// The time-out t covers the request alone; starting the child, if needed, comes on top. The
// connection can leave the service between the two calls, so connected_client() may still fail.
Result<Json> AppServerService::request_with_timeout(const std::string& method, const Json& params,
                                                    std::chrono::milliseconds t) {
  TRY(ensure_connected());
  TRY_ASSIGN(auto client, connected_client());
  auto r = client->request_with_timeout(method, params, t);
  if (!r.ok()) return err(r.error().text());
  return std::move(r).value();
}

// Sends the request with the identity override and falls back to the plain params if it is
// refused. The bool is true only if the override was carried by the request that succeeded;
// without an override, or when apply_identity_override yields none, it is false.
Result<std::pair<Json, bool>> AppServerService::request_with_identity(const std::string& method, const Json& params,
                                                                      std::chrono::milliseconds t,
                                                                      const std::optional<IdentityOverride>& o) {
  std::optional<Json> with;
  if (o) with = apply_identity_override(params, *o);
  if (!with) {
    TRY_ASSIGN(auto r, request_with_timeout(method, params, t));
    return std::make_pair(std::move(r), false);
  }
  TRY(ensure_connected());
  TRY_ASSIGN(auto client, connected_client());
  auto r = client->request_with_timeout(method, *with, t);
  if (r.ok()) return std::make_pair(std::move(r).value(), true);
  // Only an Rpc error leads to a second attempt; other failures go straight to the caller. The
  // retry gets the full t again, so with t at 60000 ms the two requests may wait about 120 seconds
  // together.
  if (r.error().kind != json_rpc::PeerError::Kind::Rpc) return err(r.error().text());
  log::warn(kTarget, "[codex-appserver] " + method + " 带身份覆盖被拒，去掉身份原样重试: " + r.error().text());
  TRY_ASSIGN(auto again, request_with_timeout(method, params, t));
  return std::make_pair(std::move(again), false);
}

// ---- status ---------------------------------------------------------------------------------

AppServerStatus AppServerService::status() {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lk(conn_mu_);
    c = conn_;
  }
  AppServerStatus s;
  int level;
  {
    std::lock_guard lk(state_mu_);
    auto t = now();
    s.degraded_reason = degraded_reason_;
    s.last_error = last_error_;
    s.generation = generation_;
    s.restarts = restarts_;
    s.consecutive_failures = consecutive_failures_;
    for (const auto& [id, e] : threads_) s.threads.push_back({id, e.visibility});
    for (const auto& id : pending_order_) {
      auto it = pending_.find(id);
      if (it == pending_.end()) continue;
      const auto& p = it->second;
      // "threadId" is tried first and "conversationId" only if that is missing or not a string;
      // with neither, the request is listed without a thread.
      std::optional<std::string> thread_id;
      if (p.params.is_object())
        for (const char* k : {"threadId", "conversationId"})
          if (p.params.contains(k) && p.params[k].is_string()) {
            thread_id = p.params[k].get<std::string>();
            break;
          }
      s.pending_reverse.push_back(
          {id.to_json(), p.method, std::move(thread_id),
           std::chrono::duration_cast<std::chrono::milliseconds>(t - p.received).count(), approval_kind(p.method),
           p.params});
    }
    level = aggregate_visibility_locked();
  }
  // Computed after state_mu_ is released, so the agent_env callback does not run under the lock.
  auto current = fingerprint(deps_.agent_env ? deps_.agent_env() : std::map<std::string, std::string>{});
  const bool running = c && c->client->is_alive();
  s.running = running;
  s.degraded = s.degraded_reason.has_value();
  s.codex_home_requested = codex_home_.string();
  s.proxy_fingerprint_current = current;
  // Stale means that a running child was started with a non-empty environment that differs from
  // the present one; a new value for the same variable is enough, as its digest changes.
  s.proxy_stale = running && c && !c->fingerprint.empty() && c->fingerprint != current;
  // Filled from pending_timeout (300000 ms by default), the limit for kept requests, not from the
  // longer reverse_timeout handed to the peer.
  s.reverse_timeout_ms = static_cast<std::uint64_t>(deps_.pending_timeout.count());
  s.visibility = visibility_of_level(level);
  // A child that has died but is still held in conn_ keeps its details and stderr tail here, with
  // running false; with no connection these fields keep their defaults.
  if (c) {
    s.pid = c->pid;
    s.program = c->program;
    s.args = c->args;
    s.proxy_fingerprint = c->fingerprint;
    s.codex_home_effective = c->codex_home_effective;
    s.user_agent = c->user_agent;
    s.version_note = c->version_note;
    s.version_alert = c->version_alert;
    {
      std::lock_guard lk(c->pump->mu);
      s.stats = c->pump->stats;
    }
    s.stderr_tail = c->client->stderr_tail();
  }
  return s;
}

void AppServerService::emit_status() {
  auto r = app_.emit(kStatusEvent, status());
  if (!r.ok()) log::warn(kTarget, "[codex-appserver] 推送状态事件失败: " + r.error().text());
}

}  // namespace brinvel::codex_app_server
