/*
 * Answers a Responses API request by posting it to the configured upstream as a Chat Completions
 * request and translating what comes back. Each request copies the upstream URL under a shared
 * lock, builds its own CodexRelay and hands both directions to relay(), which picks between the
 * live path (start, feed, finish) and answer(). Failures met on the way go through
 * CodexProxy::fail, so each is logged, kept in a short list and sent as a JSON error. The URL and
 * the error list are the state requests share, each under its own mutex.
 */
#include "proxies/codex_proxy.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/http_upstream.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/text.h"
#include "proxies/anthropic_common.h"
#include "proxies/anthropic_chat_rules.h"
#include "proxies/codex_translate.h"
#include "proxies/local_server.h"
#include "proxies/relay.h"

namespace brinvel::proxies {

namespace {

constexpr std::size_t kKeptErrors = 20;

std::string clean_base_url(const std::string& url) {
  std::string out(text::trim(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Chat Completions become the Responses API: live when the upstream streams
// events, whole otherwise (as events when the agent asked for a stream).
class CodexRelay : public Translator {
 public:
  CodexRelay(std::string response_id, std::int64_t created_at, std::string model, bool stream)
      : response_id_(std::move(response_id)),
        created_at_(created_at),
        model_(std::move(model)),
        stream_(stream),
        translator_(response_id_, created_at_, model_) {}

  // Both conditions count: an upstream that ignores "stream": true and sends plain JSON is left to
  // answer(), which turns the whole body into events.
  bool live(const http::StreamHead& h) override { return stream_ && is_event_stream(h.header("content-type")); }
  std::string start() override { return translator_.start(); }
  void feed(std::string_view piece, std::string& out) override {
    for (auto& chunk : translator_.feed(piece)) out += chunk;
  }
  bool done() const override { return translator_.done(); }
  std::string finish() override { return translator_.finish(); }
  void answer(http_server::Responder& w, const FailReply& fail) override {
    auto read = parse_json(whole_);
    // A body that does not parse ends here as a 502, before any part of a 200 reply is written.
    if (!read.ok()) return fail(502, "上游响应不是合法 JSON: " + read.error().text());
    Json answer = std::move(read).value();
    Json response = codex::chat_to_response(answer, model_, response_id_, created_at_);
    if (stream_) {
      w.reply(200, "text/event-stream", codex::emit_response_events(response), {{"Cache-Control", "no-cache"}});
    } else {
      w.reply(200, "application/json", compact_json(response));
    }
  }

 private:
  std::string response_id_;
  std::int64_t created_at_;
  std::string model_;
  bool stream_;
  // Must stay the last member: it is built from copies of the id, time and model above, and
  // members are initialised in declaration order.
  codex::StreamTranslator translator_;
};

}  // namespace

std::uint16_t codex_proxy_port(std::uint32_t port_offset) {
  // Offset 3 gives 15703; the cast wraps sums above 65535.
  return static_cast<std::uint16_t>(kCodexProxyBasePort + port_offset);
}

CodexProxy::CodexProxy(std::uint16_t port, CodexProxyLimits limits)
    : limits_(limits), server_(port, kCodexProxyLog, "Codex 代理", "codex-proxy") {}

// Serving stops before any member goes. errors_mu_ and errors_ are declared after server_, so they
// would be destroyed ahead of it while the handler can still reach them through `this`.
CodexProxy::~CodexProxy() { stop(); }

std::uint16_t CodexProxy::port() const { return server_.port(); }

Result<std::uint16_t> CodexProxy::set_upstream(const std::string& base_url) {
  {
    // The lock ends before start(), and the URL stays stored even if starting fails. A running
    // proxy uses the new URL from its next request on.
    std::unique_lock lock(upstream_mu_);
    upstream_ = clean_base_url(base_url);
  }
  return start();
}

Result<std::uint16_t> CodexProxy::start() {
  return server_.start([this](const http_server::Request& r, http_server::Responder& w) { handle(r, w); });
}

Result<std::string> ensure_codex_proxy(CodexProxy& proxy, const std::string& base_url) {
  TRY_ASSIGN(auto port, proxy.set_upstream(base_url));
  return fmt::format("http://127.0.0.1:{}", port);
}

void CodexProxy::stop() { server_.stop(); }

CodexProxyStatus CodexProxy::status() const {
  CodexProxyStatus s;
  // Server state and upstream are read one after the other, not as one snapshot.
  const auto slot = server_.state();
  s.running = slot.running;
  s.port = slot.port;
  std::shared_lock lock(upstream_mu_);
  s.upstream = upstream_;
  return s;
}

std::vector<FailureText> CodexProxy::last_errors() const {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

void CodexProxy::fail(http_server::Responder& w, int status, const FailureText& text) {
  log::warn(kCodexProxyServerLog, "[codex-proxy] " + text);
  {
    // Held for the list alone, so a slow client being answered below does not block last_errors()
    // or other failures.
    std::lock_guard lock(errors_mu_);
    errors_.push_back(std::to_string(status) + " " + text);
    // The 21st entry pushes out the oldest.
    if (errors_.size() > kKeptErrors) errors_.erase(errors_.begin());
  }
  Json body{{"error", Json{{"message", text}, {"type", "codex_proxy_error"}}}};
  w.reply(status, "application/json", compact_json(body));
}

void CodexProxy::handle(const http_server::Request& req, http_server::Responder& w) {
  route(req, w, {{"/v1/responses", "POST", [&] { handle_responses(req, w); }}});
}

void CodexProxy::handle_responses(const http_server::Request& req, http_server::Responder& w) {
  auto read = request_object(req.body);
  if (!read.ok()) return fail(w, 400, read.error().text());
  Json request = std::move(read).value();
  // As the Responses API: a stream only when asked for (the agents always ask).
  const bool stream = request.contains("stream") && request["stream"].is_boolean()
                          ? request["stream"].get<bool>()
                          : false;
  // Used for the answer, not the upstream request, which copies "model" from the request itself.
  // Missing or not a string gives "".
  const std::string model = request.contains("model") && request["model"].is_string()
                                ? request["model"].get<std::string>()
                                : "";
  std::optional<std::string> upstream;
  {
    // Copied out so that no lock is held during the upstream call, which may take minutes;
    // set_upstream would otherwise wait for it.
    std::shared_lock lock(upstream_mu_);
    upstream = upstream_;
  }
  if (!upstream) return fail(w, 503, "Codex 代理未配置上游");

  http::StreamRequest up;
  up.url = *upstream + "/chat/completions";
  up.headers.emplace_back("Content-Type", "application/json");
  // The caller's credentials pass through unchanged; without the header the upstream gets none.
  if (auto auth = req.header("authorization")) up.headers.emplace_back("Authorization", *auth);
  // Takes the flag worked out above, so a missing or non-boolean "stream" goes upstream as an
  // explicit false and agrees with what CodexRelay expects.
  up.body = compact_json(codex::responses_to_chat_request(request, stream));
  up.connect_timeout = limits_.connect;
  up.head_timeout = limits_.head;
  // Sizes only: the request holds the user's prompt and code.
  log::debug(kCodexProxyServerLog, fmt::format("[codex-proxy] POST /v1/responses {} 字节 → {} 字节 (stream={})",
                                               req.body.size(), up.body->size(), stream));

  CodexRelay translator(codex::new_id("resp_"), now_seconds(), model, stream);
  relay(up, w, translator, {"上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）", "上游返回", nullptr},
        [&](int status, const FailureText& text) { fail(w, status, text); });
}

}  // namespace brinvel::proxies
