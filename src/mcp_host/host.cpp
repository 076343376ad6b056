/*
 * Serves tools to agents over loopback HTTP through two doors, and keeps that server running. A
 * request is judged on its head by its token, then routed by path; both /mcp and /mcp-rpc end in
 * run_tool, so a call behaves alike through either. One start builds a shared state that its
 * routes, sessions and backends use, claims the endpoint file, binds a port, publishes the address
 * and writes the file last. A supervisor repeats failed starts after a growing delay, while a
 * separate task calls the health route and records the outcome in McpHealth, whose own lock guards
 * it.
 */
#include "mcp_host/host.h"

#include <algorithm>

#include "app/instance.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/uuid.h"
#include "database/json_strict.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/entry_name.h"
#include "mcp_tool/record.h"

namespace brinvel {
namespace mcp_host {
// Only declared, as a tag that picks the plain-text FailureSink below; no object of it is needed.
struct RpcCallRefusalBody;
}

// A body /mcp-rpc refuses is answered in plain text, the words of why; the
// sidecar shows them to the agent as they are.
template <>
struct FailureSink<mcp_host::RpcCallRefusalBody> {
  static void reply(http_server::Responder& out, int status, const FailureText& words) {
    out.reply(status, "text/plain; charset=utf-8", words.shown(FailureText::Key()));
  }
};

}  // namespace brinvel

namespace brinvel::mcp_host {

namespace {

using Clock = std::chrono::steady_clock;

// No instance gives JSON null rather than a missing member, so replies that carry `instance_id`
// have it in either case.
Json instance_json(std::optional<std::uint32_t> instance) { return instance ? Json(*instance) : Json(); }

void reply_json(http_server::Responder& out, int status, const Json& body, const http_server::Headers& extra = {}) {
  out.reply(status, "application/json", wire_text(body), extra);
}

// Transport-level refusals of /mcp carry a JSON-RPC error without an id.
void reply_transport_error(http_server::Responder& out, int status, int code, const FailureText& message) {
  reply_json(out, status, rpc_error_reply(nullptr, {code, message}));
}

// The in-process backend of /mcp: the same tool run as /mcp-rpc, always
// with a full scope (a scoped token is refused on /mcp).
class InProcessBackend : public McpBackend {
 public:
  // The reference is weak because the state owns the sessions, a session owns its server and the
  // server owns this backend. A shared pointer here would close that ring and keep an ended
  // start's state alive for good.
  explicit InProcessBackend(std::weak_ptr<const McpHostState> state) : state_(std::move(state)) {}
  Result<Json> call(const std::string& tool, const Json& args) override {
    // Holding the locked pointer keeps the state alive until the tool run returns, even if the
    // server stops meanwhile.
    auto state = state_.lock();
    if (!state) return err("MCP 端点已重启，请重新连接");
    // A tool that fails is still a successful Result here: its failure travels inside the envelope
    // as `ok` false. Only a vanished state gives an error Result.
    return reply_envelope(run_tool(*state, RpcCall{tool, args, "streamable-http", std::nullopt}, std::nullopt));
  }

 private:
  std::weak_ptr<const McpHostState> state_;
};

// ---- /mcp -------------------------------------------------------------------

void serve_streamable(const std::shared_ptr<McpHostState>& state, const http_server::Request& req,
                      http_server::Responder& out) {
  if (auto refused = mcp_bearer_auth(req, state->install_token, state->database.get())) {
    out.reply(401, "application/json", mcp_auth_error_body(*refused));
    return;
  }
  auto session_id = req.header("Mcp-Session-Id");
  // A request without this header is accepted; only a version that is named and unknown is
  // refused, whatever the method.
  if (auto v = req.header("Mcp-Protocol-Version")) {
    const auto& known = known_protocol_versions();
    if (std::find(known.begin(), known.end(), *v) == known.end()) {
      reply_transport_error(out, 400, -32000, "Bad Request: Unsupported protocol version: " + *v);
      return;
    }
  }
  // On a null return the refusal has already been sent, so callers must just return and not reply
  // again. A hit also renews the session's idle time.
  auto find_session = [&]() -> std::shared_ptr<McpServer> {
    if (!session_id) {
      reply_transport_error(out, 400, -32000, "Bad Request: Mcp-Session-Id header is required");
      return nullptr;
    }
    auto server = state->sessions->find(*session_id);
    if (!server) reply_transport_error(out, 404, -32001, "Session not found");
    return server;
  };

  if (req.method == "DELETE") {
    if (!find_session()) return;
    // This drops only the manager's reference; a request still working on the session holds its
    // own and can finish.
    state->sessions->remove(*session_id);
    out.reply(200, "application/json", "");
    return;
  }
  if (req.method == "GET") {
    // The server sends nothing of its own accord, so it offers no event stream.
    if (!find_session()) return;
    out.reply(405, "text/plain", "Method Not Allowed", {{"Allow", "POST, DELETE"}});
    return;
  }
  if (req.method != "POST") {
    out.reply(405, "text/plain", "Method Not Allowed", {{"Allow", "GET, POST, DELETE"}});
    return;
  }

  // A member given twice is refused, as on /mcp-rpc: the same call must not
  // mean one thing here and another through the other door.
  auto parsed = db::parse_json_unique_keys(req.body);
  if (!parsed.ok()) {
    reply_transport_error(out, 400, kParseError, "Parse error: " + parsed.error().text());
    return;
  }
  Json body = std::move(parsed).value();
  const bool batch = body.is_array();
  // Must come before `first` is taken below, since an empty array has no first element to point
  // at.
  if (batch && body.empty()) {
    reply_transport_error(out, 400, kInvalidRequest, "Invalid Request: empty batch");
    return;
  }
  // One message (the usual case) is the body itself; a batch its elements.
  const Json* first = batch ? &*body.begin() : &body;
  // `first` and `count` treat both forms as one range, which relies on array elements lying next
  // to each other in memory.
  const std::size_t count = batch ? body.size() : 1;

  std::shared_ptr<McpServer> server;
  http_server::Headers extra;
  bool initialize = std::any_of(first, first + count, is_initialize_request);
  if (initialize) {
    // The count is tested, not the form: an array holding just an initialize request passes, while
    // one holding initialize and a second message is refused.
    if (count != 1) {
      reply_transport_error(out, 400, kInvalidRequest, "Invalid Request: initialize must be sent alone");
      return;
    }
    // An initialize request gets a new session even when it carries a session id; that id is not
    // looked up, and its old session stays until it is removed, expires or is evicted.
    server = std::make_shared<McpServer>(McpServer{state->server_name, std::make_shared<InProcessBackend>(state)});
    auto id = state->sessions->create(server);
    // The client learns its session id only from this header, and must send it back with each
    // later request.
    extra.emplace_back("Mcp-Session-Id", id);
  } else {
    server = find_session();
    if (!server) return;
  }

  if (!batch) {
    auto text = handle_message_text(*server, body);
    // No text means the message calls for no answer, so the reply is an empty 202.
    if (!text) return out.reply(202, "application/json", "", extra);
    return out.reply(200, "application/json", *text, extra);
  }
  // Messages are handled one after another and the replies keep that order. Those without a reply
  // leave no gap: three messages of which one needs no answer give an array of two.
  Json replies = Json::array();
  for (const auto& m : body)
    if (auto r = handle_message(*server, m)) replies.push_back(std::move(*r));
  // A batch in which nothing needs an answer gets an empty 202, not an empty array.
  if (replies.empty()) {
    out.reply(202, "application/json", "", extra);
    return;
  }
  reply_json(out, 200, replies, extra);
}

// ---- /mcp-rpc ---------------------------------------------------------------

// Why a body is refused: text that is not JSON at all is a bad request (400),
// JSON of the wrong shape cannot be processed (422).
struct RpcCallRefusal {
  int status;
  FailureText text;
};

// The body of a call on /mcp-rpc, as the companion writes it. A member it
// does not declare is refused like a wrong one: a misspelt `args` would
// otherwise run the tool with no arguments at all.
struct RpcCallBody {
  std::string tool;
  std::optional<Json> args;
  std::optional<std::string> source;
  std::optional<std::string> caller_session_id;
  static constexpr const char* record_name = "RpcCall";
  // The JSON names come from this table and not from the C++ members, so a member added to the
  // struct needs an entry here as well.
  static constexpr auto fields = std::make_tuple(
      mcp_tool::arg("tool", &RpcCallBody::tool, "the tool to run"),
      mcp_tool::arg("args", &RpcCallBody::args, "its arguments"),
      mcp_tool::arg("source", &RpcCallBody::source, "who calls, as the audit names it"),
      mcp_tool::arg("caller_session_id", &RpcCallBody::caller_session_id, "the agent session that calls"));
};

// Works in two stages so that the status tells them apart: parsing the text, duplicates refused,
// then fitting the result to RpcCallBody.
Result<RpcCall, RpcCallRefusal> parse_rpc_req(const std::string& body) {
  auto parsed = db::parse_json_unique_keys(body);
  if (!parsed.ok()) return err(RpcCallRefusal{400, "Failed to parse the request body as JSON: " + parsed.error().text()});
  auto call = mcp_tool::decode_args<RpcCallBody>(*parsed);
  if (!call.ok()) return err(RpcCallRefusal{422, "Failed to deserialize the JSON body: " + call.error().text()});
  // Missing optional members get their defaults here: `args` becomes JSON null and `source`
  // becomes "unknown", unless the body names one.
  RpcCall r{std::move(call->tool), std::move(call->args).value_or(Json()), "unknown",
            std::move(call->caller_session_id)};
  if (call->source) r.source = std::move(*call->source);
  return r;
}

// Shared by refuse_on_head and serve_rpc, so a refused token gets the same body whichever of them
// catches it.
Json rpc_refusal_body(const McpHostState& state, const FailureText& message) {
  return Json{{"error", message}, {"instance_id", instance_json(state.instance)}, {"kind", "auth"}, {"ok", false}};
}

void serve_rpc(const std::shared_ptr<McpHostState>& state, const http_server::Request& req,
               http_server::Responder& out) {
  // The token is judged before the body is parsed (the server's admit has
  // refused a wrong one already; this is the verdict the call runs with).
  auto auth = rpc_authenticate(req, state->install_token, state->database.get());
  // A failed lookup says nothing about the token, so it is answered as an ordinary error with
  // status 200 rather than as a 401.
  if (auth.outcome == RpcAuth::Outcome::LookupFailed) {
    reply_json(out, 200, Json{{"error", auth.message}, {"kind", "error"}, {"ok", false}});
    return;
  }
  if (auth.outcome == RpcAuth::Outcome::Refused) {
    reply_json(out, 401, rpc_refusal_body(*state, auth.message));
    return;
  }
  auto rpc = parse_rpc_req(req.body);
  if (!rpc.ok()) {
    FailureSink<RpcCallRefusalBody>::reply(out, rpc.error().status, rpc.error().text);
    return;
  }
  // The source in the body is only what the caller claims. The authentication result turns it into
  // the source and scope the call runs with, and the next lines put that source in place of the
  // claimed one.
  auto caller = auth.caller(rpc->source);
  RpcCall call = *rpc;
  call.source = caller.source;
  auto result = run_tool(*state, call, caller.scope);
  // Members in the order of their names: data, instance_id, ok.
  Json body = result.ok() ? Json{{"data", std::move(*result)}, {"instance_id", instance_json(state->instance)}, {"ok", true}}
                          : reply_envelope(std::move(result));
  // A tool that failed is also answered with 200; the client has to read `ok` to tell the two
  // apart.
  reply_json(out, 200, body);
}

// A request to /mcp or POST /mcp-rpc without a valid token is answered on its
// head: its body is never read, so nobody without a token gets the parser.
std::optional<http_server::Refusal> refuse_on_head(const McpHostState& state, const http_server::Request& head) {
  // All methods of /mcp are judged here, but only POST of /mcp-rpc, so that another method there
  // still gets its 405 from the router. The health route checks its token itself.
  if (head.path == "/mcp") {
    if (auto refused = mcp_bearer_auth(head, state.install_token, state.database.get()))
      return http_server::Refusal{401, "application/json", mcp_auth_error_body(*refused)};
  } else if (head.path == "/mcp-rpc" && head.method == "POST") {
    auto auth = rpc_authenticate(head, state.install_token, state.database.get());
    // Only an outright refusal stops the request. A failed lookup is let through, and serve_rpc
    // answers it with its own error body.
    if (auth.outcome == RpcAuth::Outcome::Refused)
      return http_server::Refusal{401, "application/json", wire_text(rpc_refusal_body(state, auth.message))};
  }
  return std::nullopt;
}

void serve_health(const std::shared_ptr<McpHostState>& state, const http_server::Request& req,
                  http_server::Responder& out) {
  auto token = bearer_token(req);
  // The empty check matters: without it, an empty bearer token would equal an unset install token.
  // The comparison takes constant time so that its duration does not show how much of a guess
  // matched. Only the install token is compared here, no token from the database.
  if (token && !state->install_token.empty() && hash::constant_time_equal(*token, state->install_token)) {
    // probe_once reads `instance_id` from this reply to make sure it reached its own instance.
    reply_json(out, 200, Json{{"instance_id", instance_json(state->instance)}, {"ok", true}});
    return;
  }
  reply_json(out, 401, Json{{"error", kInvalidToken}, {"kind", "auth"}, {"ok", false}});
}

}  // namespace

// Returns a copy taken under the lock, so the fields belong to the same moment.
McpHostStatus McpHealth::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void McpHealth::set_serving(bool serving) {
  std::lock_guard lock(mu_);
  status_.serving = serving;
}

void McpHealth::record_failed_start(const FailureText& failure, bool stopping) {
  std::lock_guard lock(mu_);
  status_.serving = false;
  // A stop asked for is no failure: nothing restarts and no error is kept.
  if (stopping) return;
  // The counter stops at its maximum instead of wrapping round to 0.
  if (status_.restarts < 0xffffffffu) ++status_.restarts;
  status_.last_serve_error = failure;
}

// Compares failing or not before and after the update. From healthy, a failure gives changed with
// 1 failure, a second one gives unchanged with 2, and a success then gives changed with 0.
ProbeRecord McpHealth::record_probe(const std::optional<FailureText>& failure) {
  std::lock_guard lock(mu_);
  bool was_failing = status_.probe_failures != 0;
  if (!failure) {
    status_.last_probe_ok = Clock::now();
    status_.probe_failures = 0;
    status_.last_probe_error.reset();
  } else {
    // Zero means healthy here, so a counter that wrapped would report a recovery that never
    // happened; it stays at the maximum instead.
    if (status_.probe_failures < 0xffffffffu) ++status_.probe_failures;
    status_.last_probe_error = *failure;
  }
  return ProbeRecord{was_failing != (status_.probe_failures != 0), status_.probe_failures};
}

void McpHealth::set_sessions(std::weak_ptr<SessionManager> sessions) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(sessions);
}

// The manager is fetched under this lock but asked after its release, so this lock and the
// manager's are not held together. An ended start leaves the weak pointer empty, which counts as
// 0.
std::size_t McpHealth::sessions_online() const {
  std::shared_ptr<SessionManager> manager;
  {
    std::lock_guard lock(mu_);
    manager = sessions_.lock();
  }
  return manager ? manager->size() : 0;
}

std::vector<std::uint16_t> candidate_ports(bool dev, std::optional<std::uint32_t> instance) {
  std::uint16_t base = port_range_start(dev);
  // The modulo spreads instances over the range and the loop wraps at its end. Instance 18 of a
  // release build has offset 2, so the order is 47802 to 47815, then 47800 and 47801.
  std::uint32_t offset = instance ? (*instance % kPortSpan) : 0;
  std::vector<std::uint16_t> out;
  for (std::uint32_t i = 0; i < kPortSpan; ++i)
    out.push_back(static_cast<std::uint16_t>(base + (i + offset) % kPortSpan));
  return out;
}

std::chrono::seconds next_backoff(std::uint32_t& count, std::uint64_t served_secs) {
  static constexpr int kTable[] = {1, 2, 5, 10, 30};
  // The reset comes before the table is read. With `count` 3, a run of 59 s gives 10 s and leaves
  // 4; a run of 60 s gives 1 s and leaves 1. From 4 upwards the index stays on the last entry, 30
  // s.
  if (served_secs > 59) count = 0;
  auto delay = std::chrono::seconds(kTable[std::min<std::uint32_t>(count, 4)]);
  if (count < 0xffffffffu) ++count;
  return delay;
}

ToolResult run_tool(const McpHostState& state, const RpcCall& call, const TokenScope& scope) {
  // Each call works on its own copy of the context. The state is shared by the requests of a
  // start, so a scope written into it would leak into other calls.
  ToolContext ctx = state.context;
  ctx.scope = scope;
  return run_tool_with_audit(*state.tools, std::move(ctx), call);
}

Json reply_envelope(ToolResult result) {
  if (result.ok()) {
    Json envelope = Json::object();
    envelope["data"] = std::move(*result);
    envelope["ok"] = true;
    return envelope;
  }
  return Json{{"error", result.error().message}, {"kind", mcp_tool::kind_word(result.error().kind)}, {"ok", false}};
}

std::string SessionManager::create(std::shared_ptr<McpServer> server) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // Idle sessions go first, so that a session in use is not evicted while an expired one still
  // takes up room.
  expire_locked(now);
  // Makes room before inserting: with 1000 sessions and a cap of 1000, one goes and the new one
  // brings it back to 1000. The empty check covers a cap of 0, where the loop would otherwise
  // erase from an empty map.
  while (!sessions_.empty() && sessions_.size() >= cap_)
    sessions_.erase(std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    }));
  std::string id = uuid::new_v4();
  sessions_[id] = Entry{std::move(server), now};
  return id;
}

std::shared_ptr<McpServer> SessionManager::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // Expiry runs before the lookup, so a session past its idle time is not found and cannot be
  // revived by the request that asks for it.
  expire_locked(now);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second.last_used = now;
  return it->second.server;
}

bool SessionManager::remove(const std::string& id) {
  std::lock_guard lock(mu_);
  return sessions_.erase(id) > 0;
}

std::size_t SessionManager::size() {
  std::lock_guard lock(mu_);
  // No timer sweeps the sessions; expired ones leave when create, find or size is called, so the
  // count needs this sweep first.
  expire_locked(Clock::now());
  return sessions_.size();
}

// The caller must already hold `mu_`, which cannot be locked twice by one thread. A session idle
// for exactly the limit stays; it goes only once past it.
void SessionManager::expire_locked(Clock::time_point now) {
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second.last_used > idle_; });
}

// The handler holds the state by shared pointer, which keeps it alive for as long as the server
// keeps the handler. Paths must match exactly, and the methods of /mcp are sorted out in
// serve_streamable.
http_server::Handler make_router(std::shared_ptr<McpHostState> state) {
  return [state](const http_server::Request& req, http_server::Responder& out) {
    if (req.path == "/mcp") return serve_streamable(state, req, out);
    if (req.path == "/mcp-rpc") {
      if (req.method != "POST") return out.reply(405, "text/plain", "Method Not Allowed", {{"Allow", "POST"}});
      return serve_rpc(state, req, out);
    }
    if (req.path == "/mcp-rpc/health") {
      if (req.method != "GET") return out.reply(405, "text/plain", "Method Not Allowed", {{"Allow", "GET"}});
      return serve_health(state, req, out);
    }
    out.reply(404, "text/plain", "Not Found");
  };
}

http_server::Options server_options(std::shared_ptr<McpHostState> state, std::uint16_t port) {
  http_server::Options o;
  o.port = port;
  o.any_port_in_host = true;
  o.admit = [state](const http_server::Request& head) { return refuse_on_head(*state, head); };
  return o;
}

// ---- the supervised server ----------------------------------------------------

McpHost::McpHost(HostConfig config) : config_(std::move(config)) {
  // Filling these in here lets the rest of the class use both without a null check.
  if (!config_.published) config_.published = std::make_shared<app::McpEndpoint>();
  if (!config_.health) config_.health = std::make_shared<McpHealth>();
}

McpHost::~McpHost() { stop(); }

// A second call while the supervisor exists does nothing. After stop() the host can be started
// again, which is why `stopping_` is cleared.
void McpHost::start() {
  std::lock_guard lock(mu_);
  if (supervisor_) return;
  stopping_ = false;
  supervisor_ = std::make_unique<Supervisor>(Supervisor::Plan{
      [this](std::uint32_t n) { return std::optional(next_delay(n)); },
      [this](std::uint32_t) { return start_once(); },
      // The host never gives up: its delays always answer.
      nullptr});
  supervisor_->trigger();
  // The probe holds copies of what it needs, never the host: a round under
  // way may finish after the host is gone.
  auto instance = config_.instance;
  auto emit = config_.emit;
  auto health = config_.health;
  auto published = config_.published;
  prober_ = Runtime::global().spawn_every(
      std::chrono::seconds(10), std::chrono::seconds(60),
      [health, published, instance, emit] { probe_round(*health, *published, instance, emit); });
}

// Takes things down in order: the supervisor and probe first, so that nothing starts a new server,
// then the server, then what was published about it.
void McpHost::stop() {
  std::unique_ptr<Supervisor> supervisor;
  std::unique_ptr<http_server::Server> server;
  std::optional<EndpointFileOwner> owner;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Moved out so that it can be stopped without the lock. A start under way takes `mu_` in serve
    // or start_once, so waiting for it with the lock held would deadlock.
    supervisor = std::move(supervisor_);
  }
  if (prober_) prober_->stop();
  // After this no start runs, so the server and the file below are the last.
  if (supervisor) supervisor->stop();
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
    if (owner_) owner.emplace(std::move(*owner_));
    owner_.reset();
  }
  // Nothing serves if no start succeeded or stop() already ran, so there is nothing to withdraw.
  if (!server) return;
  server->stop();
  config_.published->publish_endpoint(std::nullopt);
  config_.health->set_serving(false);
  // The owner leaves here and takes its file with it.
}

std::chrono::milliseconds McpHost::next_delay(std::uint32_t n) {
  // The first attempt waits for nothing and logs nothing. If it fails at once, the second waits 1
  // s, the third 2 s, and so on through next_backoff.
  if (n == 1) return std::chrono::milliseconds(0);
  auto served = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - attempt_started_).count());
  auto delay = next_backoff(backoff_count_, served);
  log::warn(kLogTarget, "MCP 本地 RPC 端点已停止（" + last_reason_ + "），已服务 " + std::to_string(served) + "s；" +
                            std::to_string(delay.count()) + "s 后自动重绑（外置 AI 客户端期间连不上，不影响 App 本身）");
  return delay;
}

Supervisor::Start McpHost::start_once() {
  // next_delay measures from here how long the attempt lasted, which decides whether the back-off
  // begins anew.
  attempt_started_ = Clock::now();
  std::optional<FailureText> failure;
  // Resolved once per run: a keyring that fails to answer on a later restart
  // must not make the host hand out a new token mid-run.
  if (!token_) {
    auto keyring = config_.keyring ? config_.keyring() : desktop_token_keyring(config_.identifier, config_.instance);
    auto resolved = resolve_install_token(keyring.get(), install_token_file(config_.data_dir, config_.instance));
    if (resolved.ok()) {
      // Kept for later starts, which then skip this whole block, including the sweep of stale
      // files.
      token_ = std::move(resolved).value();
      (void)sweep_stale_endpoint_files(config_.data_dir, config_.instance);
    } else {
      failure = resolved.error().text();
    }
  }
  // Without a token serve is skipped, and the failure set above stands as the reason.
  if (token_) failure = serve(*token_);
  if (!failure) return Supervisor::Start::Up;
  // next_delay puts this reason in its log line before the next attempt.
  last_reason_ = *failure;
  bool stopping;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock so that a failure during stop() is not counted as a restart.
    stopping = stopping_;
  }
  config_.health->record_failed_start(*failure, stopping);
  return Supervisor::Start::Failed;
}

// Each start builds a new state, so sessions of an earlier start are unknown to this one and
// clients must initialize again. On an early return the local owner gives up its claim on the
// file.
std::optional<FailureText> McpHost::serve(const std::string& token) {
  auto state = std::make_shared<McpHostState>();
  state->install_token = token;
  state->database = config_.database;
  state->instance = config_.instance;
  state->server_name = mcp_entry_name(config_.identifier);
  // Without configured tools the state keeps its own empty registry, so `tools` is not null.
  if (config_.tools) state->tools = config_.tools;
  state->context.db = config_.database;
  state->context.instance = config_.instance;
  state->context.emit = config_.emit_event;
  state->context.services = config_.services;

  // Only the owner of the instance's endpoint file serves; another process
  // of the instance waits its turn in the supervisor's back-off.
  auto owner = EndpointFileOwner::claim(app::mcp_endpoint_file(config_.data_dir, config_.instance));
  if (!owner.ok()) return owner.error().text();

  bool dev = is_dev_identifier(config_.identifier);
  auto ports = candidate_ports(dev, config_.instance);
  std::unique_ptr<http_server::Server> server;
  // A port that fails to start, for whatever reason, just moves the search to the next one; its
  // error is not kept.
  for (auto port : ports) {
    auto s = http_server::Server::start(server_options(state, port), make_router(state));
    if (s.ok()) {
      server = std::move(s).value();
      break;
    }
  }
  if (!server) {
    int base = port_range_start(dev);
    log::warn(kLogTarget, "MCP 约定端口段 [" + std::to_string(base) + ", " + std::to_string(base + kPortSpan) +
                              ") 全被占用，回退随机端口（sidecar 仍可经 endpoint 文件连接）");
    // Port 0 lets the system choose a free port. Clients with a fixed URL then miss the host, but
    // those that read the endpoint file still find it.
    auto s = http_server::Server::start(server_options(state, 0), make_router(state));
    if (!s.ok()) return "绑定 127.0.0.1 失败: " + s.error().text();
    server = std::move(s).value();
  }
  // Asked of the server rather than taken from the loop, as the fallback learns its port only once
  // bound.
  std::string port = std::to_string(server->port());
  std::string rpc_url = "http://127.0.0.1:" + port + "/mcp-rpc";
  std::string mcp_url = "http://127.0.0.1:" + port + "/mcp";

  config_.published->publish_endpoint(app::Endpoint{rpc_url, server->port()});
  config_.published->publish_install_token(token);
  const auto& file = owner->path();
  // The file is written once the server listens, so a client that reads it finds a port already
  // answering.
  auto written = owner->write(EndpointFileContent{config_.instance, rpc_url, mcp_url, token});
  if (!written.ok()) {
    // Undoes the publication before the server stops. The install token stays published, but
    // probe_round needs an endpoint as well and so does nothing.
    config_.published->publish_endpoint(std::nullopt);
    server->stop();
    return written.error().text();
  }
  log::info(kLogTarget, "MCP 端点 —— sidecar 私有 HTTP-RPC：" + rpc_url + " / 标准 streamable-http：" + mcp_url +
                            "（凭据写入 " + file.string() + "）");

  config_.health->set_serving(true);
  // McpHealth keeps only a weak reference, so the sessions still end with this start's state.
  config_.health->set_sessions(state->sessions);
  // The server serves on threads of its own; the host keeps it and the
  // file's ownership until stop().
  std::lock_guard lock(mu_);
  // Stored under the lock because stop() takes both members from another thread.
  server_ = std::move(server);
  owner_.emplace(std::move(*owner));
  return std::nullopt;
}

// ---- the health probe ---------------------------------------------------------

FailureText describe_transport_error(const http::Failure& f) {
  switch (f.kind) {
    case http::FailureKind::Connect:
      return "建连失败（" + f.message + "）—— 端口没人监听，或本机安全软件拦了 127.0.0.1 回环";
    // The 5 s in this text repeats the timeout set in probe_once; change them together.
    case http::FailureKind::TimedOut:
      return "5s 内无响应（" + f.message + "）—— 端口通但 " + kServerFramework + " 没在处理请求，或回环被拦成黑洞";
    default:
      return FailureText(f.message);
  }
}

std::string instance_label(std::optional<std::uint32_t> instance) {
  // Instance 0 shows as "#0" and so stays distinct from the unnumbered default.
  return instance ? "#" + std::to_string(*instance) : "默认";
}

// Goes through the real HTTP route, so it tests the listener and the request handling too. The
// checks run from the transport to the status, the body and finally the instance, and the first
// that fails gives the reason.
std::optional<FailureText> probe_once(const std::string& rpc_url, const std::string& token,
                                      std::optional<std::uint32_t> own_instance) {
  http::Request req;
  req.url = rpc_url + "/health";
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.timeout = std::chrono::seconds(5);
  auto r = http::send(req);
  if (!r.ok()) return describe_transport_error(r.error());
  if (r->status == 401) return FailureText("自己的 install token 被判无效 —— 端口被另一个 Brinvel 实例占用");
  if (r->status != 200) return "HTTP " + std::to_string(r->status) + "，端口多半被别的服务占了";
  auto body = parse_json(r->body);
  if (!body.ok()) return "响应不是 JSON（" + body.error().text() + "）";
  std::optional<std::uint32_t> theirs;
  if (body->is_object()) {
    auto id = body->find("instance_id");
    // The range check comes before the narrowing: 4294967298 cut to 32 bits would be 2 and pass
    // for instance 2.
    if (id != body->end() && id->is_number_unsigned() && id->get<std::uint64_t>() <= 0xffffffffull)
      theirs = id->get<std::uint32_t>();
  }
  // Two absent values are equal, while an absent one differs from instance 0.
  if (theirs != own_instance)
    return "应答来自实例 " + instance_label(theirs) + " 而非本实例 " + instance_label(own_instance);
  return std::nullopt;
}

void probe_round(McpHealth& health, const app::McpEndpoint& published, std::optional<std::uint32_t> instance,
                 const std::function<void(const HealthChange&)>& emit) {
  auto endpoint = published.endpoint();
  auto token = published.install_token();
  // With nothing published there is nothing to probe; the round is neither a success nor a
  // failure, and the record stays as it was.
  if (!endpoint || !token) return;
  auto failure = probe_once(endpoint->rpc_url, *token, instance);
  auto [changed, failures] = health.record_probe(failure);
  // The 1st, 10th and 20th failures in a row are logged, those between are not, so a long outage
  // does not flood the log.
  if (failure && (failures == 1 || failures % 10 == 0))
    log::warn(kLogTarget, "MCP 端点回环探活失败（连续第 " + std::to_string(failures) + " 次）：" + *failure +
                              "。外置客户端此刻可能连不上；此日志限频（首次 + 每第 10 次）");
  if (!failure && changed) log::info(kLogTarget, "MCP 端点回环探活恢复正常");
  // The interface hears of a flip only, not of each further failure; the snapshot supplies the
  // state after this round.
  if (changed && emit) {
    auto s = health.snapshot();
    emit({s.last_probe_error, s.probe_failures, s.serving});
  }
}

}  // namespace brinvel::mcp_host
