/*
 * Starts and stops the HTTP server that phones talk to, and routes its requests. Gateway::start
 * resolves the host, fills a Running, starts the server on it and only then publishes it in
 * running_. The server calls back into Running::handle, which checks the request, picks a route
 * and runs its entry of kHandlers. The Gateway methods share running_; mu_ is held briefly to read
 * or swap it, and not while binding or shutting down. Whichever call takes the pointer out is the
 * one that shuts that server down.
 */
#include "gateway/server.h"

#include <netdb.h>
#include <sys/socket.h>

#include <thread>

#include "base/http_server.h"
#include "base/log.h"
#include "base/quoted_values.h"
#include "base/tcp_connect.h"
#include "base/text.h"
#include "database/settings.h"
#include "gateway/log_target.h"
#include "gateway/requests.h"
#include "gateway/running.h"
#include "base/task_owner.h"

namespace brinvel::gateway {

namespace {

namespace hs = http_server;

// Answers a HEAD request as its GET would, without the body.
class HeadResponder final : public hs::Responder {
 public:
  explicit HeadResponder(hs::Responder& inner) : inner_(inner) {}
  void reply(int status, std::string_view content_type, std::string_view, const hs::Headers& extra) override {
    inner_.reply(status, content_type, "", extra);
  }
  bool begin_stream(int status, const hs::Headers& headers) override { return inner_.begin_stream(status, headers); }
  // Drops the chunk but reports success while the client is connected, so a streaming handler
  // carries on as it would for GET and still notices a client that left.
  bool write(std::string_view) override { return !inner_.client_gone(); }
  void end() override { inner_.end(); }
  bool client_gone() override { return inner_.client_gone(); }
  bool answered() const override { return inner_.answered(); }

 private:
  hs::Responder& inner_;
};

// A failed whole answer quotes what the request gave cut, with its length
// (base/quoted_values.h), whichever route worded it: the path's segment,
// the query's values and the body's texts, objects and arrays.
class FailureCutResponder final : public hs::Responder {
 public:
  // Both arguments are kept by reference and must outlive this object; in handle they live for the
  // whole call.
  FailureCutResponder(hs::Responder& inner, const hs::Request& request) : inner_(inner), request_(request) {}
  // The id the path names, once the route is found.
  void given_segment(std::string segment) { segment_ = std::move(segment); }
  void reply(int status, std::string_view content_type, std::string_view body, const hs::Headers& extra) override {
    // Successes and bodies of up to 240 bytes pass unchanged. A 400 with a 300-byte body is
    // searched for the values the request gave, and those are cut.
    if (status < 400 || body.size() <= 240) return inner_.reply(status, content_type, body, extra);
    inner_.reply(status, content_type, cut_quoted_values(std::string(body), given_values(request_, segment_)), extra);
  }
  bool begin_stream(int status, const hs::Headers& headers) override { return inner_.begin_stream(status, headers); }
  bool write(std::string_view chunk) override { return inner_.write(chunk); }
  void end() override { inner_.end(); }
  bool begin_stream_with(int status, const hs::Headers& headers, std::string_view first, bool last) override {
    return inner_.begin_stream_with(status, headers, first, last);
  }
  bool write_last(std::string_view chunk) override { return inner_.write_last(chunk); }
  bool client_gone() override { return inner_.client_gone(); }
  bool answered() const override { return inner_.answered(); }
  int take_connection() override { return inner_.take_connection(); }

 private:
  hs::Responder& inner_;
  const hs::Request& request_;
  std::string segment_;
};

// The handlers in the order of the route ids.
constexpr void (*kHandlers[])(Exchange&) = {
#define BRINVEL_HANDLER(method, path, token, id, handler) &serve_##handler,
    BRINVEL_GATEWAY_ROUTES(BRINVEL_HANDLER)
#undef BRINVEL_HANDLER
};

}  // namespace

// ---- routing ---------------------------------------------------------
// The route the table names for the path and method runs; a path of no
// route is 404, a method it does not take 405 with the methods it does.
void Gateway::Running::handle(const hs::Request& r, hs::Responder& out) {
  // The HEAD wrapper sits between w and the connection, so a handler writes its usual answer and
  // the body is dropped last.
  std::optional<HeadResponder> head_only;
  if (r.method == "HEAD") head_only.emplace(out);
  hs::Responder& answer = head_only ? static_cast<hs::Responder&>(*head_only) : out;
  FailureCutResponder w(answer, r);
  auto headers = cors_headers();
  // Captures headers by reference, so the allow header added further down is part of the 405
  // answer.
  auto empty_reply = [&](int status) { w.reply(status, "", "", headers); };
  if (!text::starts_with(r.path, prefix)) return empty_reply(404);
  // Browsers send a CORS preflight as OPTIONS. It is answered before the route lookup, so under
  // the prefix even a path of no route gets 200.
  if (r.method == "OPTIONS") return empty_reply(200);
  // Only the part after the prefix is matched: with base path /x, a request for /x/api/v1/ping is
  // looked up as /ping.
  auto found = find_routes(std::string_view(r.path).substr(prefix.size()));
  if (found.routes.empty()) return empty_reply(404);
  w.given_segment(found.id);
  // The table is asked for GET when the request is HEAD, so a path that takes GET takes HEAD too.
  const std::string method = r.method == "HEAD" ? "GET" : r.method;
  std::string allow;
  const Route* route = choose_route(found, method, allow);
  if (!route) {
    headers.emplace_back("allow", allow);
    return empty_reply(405);
  }
  if (auto refusal = nul_in_query(r.target)) return w.reply(400, kPlain, *refusal, headers);
  // A body sent without its length is judged once it is read.
  if ((route->id != RouteId::Upload && r.body.size() > kUsualBodyLimit) ||
      (!route->token && r.body.size() > kOpenRouteBodyLimit))
    return w.reply(413, kPlain, "Failed to buffer the request body: length limit exceeded", headers);
  // Terminal ids are numbers; session ids are the text of the segment.
  std::optional<std::uint32_t> id;
  // For /pty/ routes the handler can rely on id being set, since a segment that does not parse
  // ends here with 400. For other routes it stays empty.
  if (text::starts_with(route->path, "/pty/")) {
    id = parse_pty_id(found.id);
    if (!id) return w.reply(400, kPlain, "Invalid URL: Cannot parse `" + found.id + "` to a `u32`", headers);
  }
  Exchange x{*this, r, w, headers, found.id, id};
  // The route id is the array index, so RouteId must number the routes in the order of
  // BRINVEL_GATEWAY_ROUTES.
  kHandlers[static_cast<std::size_t>(route->id)](x);
}

// Slashes are stripped from the end before one is added in front, so " remote/ " becomes
// "/remote", while "/" becomes "" and not a lone slash that would double the one in "/api/v1".
std::string normalise_base_path(const std::optional<std::string>& base_path) {
  if (!base_path) return {};
  std::string p(text::trim(*base_path));
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (!p.empty() && p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

namespace {

// The listen address: the host resolved (names allowed), the first result.
Result<std::string> resolve_host(const std::string& host, std::uint16_t port, const std::string& listen) {
  std::string name = host;
  // getaddrinfo wants an IPv6 literal without its URL brackets: "[::1]" becomes "::1". The size
  // test leaves a bare "[]" as it is.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return err("绑定 " + listen + " 失败: " + sockets::resolver_message(rc));
  if (!res) return err("绑定 " + listen + " 失败: 解析结果为空");
  char buf[INET6_ADDRSTRLEN] = {};
  // Turns the first result back into numeric text for the server to bind. The list is freed before
  // the outcome is checked, so both paths release it.
  int got = ::getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
  ::freeaddrinfo(res);
  if (got != 0) return err("绑定 " + listen + " 失败: 解析结果为空");
  return std::string(buf);
}

}  // namespace

Gateway::Gateway(GatewayDeps deps) : deps_(std::move(deps)) {
  // Filled in here so that deps_.bridge is not null for the code that reads it through deps().
  if (!deps_.bridge) deps_.bridge = std::make_shared<ChatBridge>();
}

// Goes through stop, so on_running_changed(false) is called during destruction even if nothing
// runs; whatever that callback uses must still be alive then.
Gateway::~Gateway() { (void)stop(); }

Result<RemoteStatus> Gateway::start(const StartArgs& args) {
  {
    // An early refusal that spares the resolving and binding. The lock is released again, so
    // another start may still get in; the exchange below settles that.
    std::lock_guard lock(mu_);
    if (running_) return err("远程网关已在运行，请先调用 stop_remote_server");
  }
  std::optional<std::string> token;
  // A token of nothing but white space counts as none, and the gateway then runs with auth logged
  // as OFF.
  if (args.token) {
    std::string t(text::trim(*args.token));
    if (!t.empty()) token = t;
  }
  const std::string base_path = normalise_base_path(args.base_path);
  std::string host(args.host ? text::trim(*args.host) : std::string_view{});
  if (host.empty()) host = kDefaultHost;
  const std::string listen = host + ":" + std::to_string(args.port);
  TRY_ASSIGN(auto address, resolve_host(host, args.port, listen));

  auto clock = deps_.clock ? deps_.clock : FailureTracker::Clock([] { return std::chrono::steady_clock::now(); });
  auto run = std::make_shared<Running>(deps_, clock);
  // These fields are set before the server starts, because a request can reach handle, which reads
  // prefix, as soon as the port is open.
  run->token = token;
  run->base_path = base_path;
  run->host = host;
  run->prefix = base_path + "/api/v1";

  hs::Options o;
  o.port = args.port;
  o.bind_address = address;
  o.network_facing = true;
  // The server gets the upload limit for every request; handle applies the smaller limits once the
  // route is known, with the same refusal text.
  o.body_limit = kUploadBodyLimit;
  o.too_large_text = "Failed to buffer the request body: length limit exceeded";
  o.max_connections = deps_.max_connections;
  // The callbacks hold a plain pointer: run owns the server, and a shared_ptr inside the server's
  // callbacks would form a cycle that never frees either.
  Running* raw = run.get();
  o.admit = [raw](hs::Request& head) { return raw->admit(head); };
  auto server = hs::Server::start(o, [raw](const hs::Request& r, hs::Responder& w) { raw->handle(r, w); });
  if (!server.ok()) return err("绑定 " + listen + " 失败: " + server.error().text());
  run->server = std::move(server.value());
  // Read back from the server because the requested port may be 0, which lets the system choose
  // one.
  run->port = run->server->port();
  log::info(kLogTarget,
            "[remote] 网关启动 listen=" + listen + " base_path='" + base_path + "' auth=" + (token ? "ON" : "OFF"));
  std::shared_ptr<Running> replaced;
  {
    // If two starts passed the first check, the later one to get here wins and shuts down the
    // server it displaced, after releasing mu_.
    std::lock_guard lock(mu_);
    replaced = std::exchange(running_, run);
  }
  if (replaced) {
    replaced->server->stop();
    replaced->streams.close_all();
  }
  // Called with mu_ free, so the callback may ask for status() without locking the mutex twice.
  if (deps_.on_running_changed) deps_.on_running_changed(true);
  return RemoteStatus{true, run->port, run->host, run->base_path, run->token};
}

namespace {

void stop_running(const std::shared_ptr<Gateway::Running>& run) {
  log::info(kLogTarget, "[remote] 收到 shutdown 信号，准备退出");
  run->server->stop();
  run->streams.close_all();
  log::info(kLogTarget, "[remote] 网关已优雅停止");
}

}  // namespace

// Empties running_ under the lock, so of two simultaneous stops one gets the server and the other
// gets null.
std::shared_ptr<Gateway::Running> Gateway::take_running() {
  std::lock_guard lock(mu_);
  return std::exchange(running_, nullptr);
}

// Returns a share of the ownership, so the caller can go on using the Running after the lock is
// released, even if a stop takes it out meanwhile.
std::shared_ptr<Gateway::Running> Gateway::current() {
  std::lock_guard lock(mu_);
  return running_;
}

// Blocks until the server has stopped, and reports the stopped state even when none was running.
RemoteStatus Gateway::stop() {
  auto run = take_running();
  if (run) stop_running(run);
  if (deps_.on_running_changed) deps_.on_running_changed(false);
  return RemoteStatus{};
}

bool Gateway::take_and_stop(std::function<void()> stopped) {
  auto run = take_running();
  if (!run) return false;
  // The task holds its own share of run, which keeps the Running alive until stop_running is done.
  // A new start is possible meanwhile, since running_ is already empty.
  tasks::spawn("gateway stop", tasks::kNoWait, [run, stopped = std::move(stopped)] {
    stop_running(run);
    if (stopped) stopped();
  });
  return true;
}

// Reports stopped as soon as the server is taken out, even while its shutdown is still under way.
RemoteStatus Gateway::status() {
  std::lock_guard lock(mu_);
  if (!running_) return RemoteStatus{};
  return RemoteStatus{true, running_->port, running_->host, running_->base_path, running_->token};
}

std::optional<GatewayExposure> Gateway::exposure() {
  auto run = current();
  if (!run) return std::nullopt;
  return GatewayExposure{run->host, run->port, run->token};
}

std::optional<std::uint16_t> Gateway::running_port() {
  auto run = current();
  if (!run) return std::nullopt;
  return run->port;
}

void Gateway::device_revoked(const std::string& device_id) {
  if (auto run = current()) run->streams.close_device(device_id);
}

std::size_t Gateway::open_streams() {
  auto run = current();
  return run ? run->streams.open_streams() : 0;
}

PairSessionInfo start_pair_session(const db::Database& db, PairCoordinator& coord,
                                   const std::optional<std::string>& public_url) {
  std::string key = kDefaultPairPayloadKey;
  // A failed read, an unset value and an empty one all fall back to the default key, so a settings
  // error does not prevent pairing.
  if (auto v = db::read_setting(db.conn, kPairPayloadKeySetting); v.ok() && v.value() && !v.value()->empty())
    key = *v.value();
  return coord.start(public_url, key);
}

}  // namespace brinvel::gateway
