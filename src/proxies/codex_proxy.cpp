#include "proxies/codex_proxy.h"

#include <fmt/format.h>

#include "base/json_access.h"
#include "base/http.h"
#include "base/http_upstream.h"
#include "base/log.h"
#include "base/text.h"
#include "proxies/anthropic_chat_rules.h"
#include "proxies/codex_translate.h"
#include "proxies/local_server.h"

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

}  // namespace

std::uint16_t codex_proxy_port(std::uint32_t port_offset) {
  return static_cast<std::uint16_t>(kCodexProxyBasePort + port_offset);
}

CodexProxy::CodexProxy(std::uint16_t port, CodexProxyLimits limits)
    : limits_(limits), server_(port, kCodexProxyLog, "Codex 代理", "codex-proxy") {}

CodexProxy::~CodexProxy() { stop(); }

std::uint16_t CodexProxy::port() const { return server_.port(); }

Result<std::uint16_t> CodexProxy::set_upstream(const std::string& base_url) {
  {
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
  const auto slot = server_.state();
  s.running = slot.running;
  s.port = slot.port;
  std::shared_lock lock(upstream_mu_);
  s.upstream = upstream_;
  return s;
}

std::vector<std::string> CodexProxy::last_errors() const {
  std::lock_guard lock(errors_mu_);
  return errors_;
}

void CodexProxy::fail(http_server::Responder& w, int status, const std::string& text) {
  log::warn(kCodexProxyServerLog, "[codex-proxy] " + text);
  {
    std::lock_guard lock(errors_mu_);
    errors_.push_back(fmt::format("{} {}", status, text));
    if (errors_.size() > kKeptErrors) errors_.erase(errors_.begin());
  }
  Json body{{"error", Json{{"message", text}, {"type", "codex_proxy_error"}}}};
  w.reply(status, "application/json", compact_json(body));
}

void CodexProxy::handle(const http_server::Request& req, http_server::Responder& w) {
  route(req, w, {{"/v1/responses", "POST", [&] { handle_responses(req, w); }}});
}

void CodexProxy::handle_responses(const http_server::Request& req, http_server::Responder& w) {
  Json request;
  try {
    request = Json::parse(req.body);
  } catch (const std::exception& e) {
    return fail(w, 400, fmt::format("请求体不是合法 JSON: {}", e.what()));
  }
  // As the Responses API: a stream only when asked for (the agents always ask).
  const bool stream = request.is_object() && request.contains("stream") && request["stream"].is_boolean()
                          ? request["stream"].get<bool>()
                          : false;
  const std::string model = request.is_object() && request.contains("model") && request["model"].is_string()
                                ? request["model"].get<std::string>()
                                : "";
  std::optional<std::string> upstream;
  {
    std::shared_lock lock(upstream_mu_);
    upstream = upstream_;
  }
  if (!upstream) return fail(w, 503, "Codex 代理未配置上游");

  http::StreamRequest up;
  up.url = *upstream + "/chat/completions";
  up.headers.emplace_back("Content-Type", "application/json");
  if (auto auth = req.header("authorization")) up.headers.emplace_back("Authorization", *auth);
  up.body = compact_json(codex::responses_to_chat_request(request, stream));
  up.connect_timeout = limits_.connect;
  up.head_timeout = limits_.head;
  // Sizes only: the request holds the user's prompt and code.
  log::debug(kCodexProxyServerLog, fmt::format("[codex-proxy] POST /v1/responses {} 字节 → {} 字节 (stream={})",
                                               req.body.size(), up.body->size(), stream));

  enum class Mode { None, Error, Whole, Live } mode = Mode::None;
  long status = 0;
  std::string body;
  bool too_large = false;
  const std::string response_id = codex::new_id("resp_");
  const std::int64_t created_at = now_seconds();
  codex::StreamTranslator translator(response_id, created_at, model);
  LiveAnswer live(w);

  auto result = http::upstream_pool().stream(
      up, {.on_head =
               [&](const http::StreamHead& h) {
                 status = h.status;
                 if (h.status < 200 || h.status > 299) {
                   mode = Mode::Error;
                 } else if (stream && is_event_stream(h.header("content-type"))) {
                   mode = Mode::Live;
                   // The head and the opening events leave with the first translated ones (on_flush).
                   live.begin();
                   live.pending = translator.start();
                 } else {
                   mode = Mode::Whole;
                 }
                 return true;
               },
           .on_body =
               [&](std::string_view piece) {
                 if (mode == Mode::Live) {
                   if (live.ended() || translator.done()) return true;
                   for (auto& chunk : translator.feed(piece)) live.pending += chunk;
                   if (translator.done()) live.pending += translator.finish();
                   return true;
                 }
                 if (mode == Mode::Error) {
                   keep_error_body(body, piece);
                   return true;
                 }
                 if (keep_whole_body(body, piece)) return true;
                 too_large = true;
                 return false;
               },
           .cancelled = [&] { return live.cancelled(); },
           // The events of every upstream piece that came together leave in one write.
           .on_flush = [&] { return mode != Mode::Live || live.flush(translator.done()); }});

  if (too_large) return fail(w, 502, kWholeBodyTooLarge);
  if (live.left) return;  // nobody to answer; the upstream is already dropped
  if (mode == Mode::None) {
    if (!result.ok() && result.error().kind == http::FailureKind::TimedOut)
      return fail(w, 504, "上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）");
    return fail(w, 502, fmt::format("上游请求失败: {}", result.ok() ? "no answer" : result.error().message));
  }
  if (mode == Mode::Live) {
    if (live.ended()) return;
    // The end of the body or a broken upstream before [DONE].
    live.pending += translator.finish();
    live.flush(true);
    return;
  }
  if (mode == Mode::Error) {
    if (!result.ok()) body.clear();
    int code = status >= 100 && status <= 999 ? static_cast<int>(status) : 502;
    return fail(w, code, fmt::format("上游返回 {}: {}", status, cut_text(text::lossy_utf8(body), 800)));
  }
  Json answer;
  try {
    answer = Json::parse(body);
  } catch (const std::exception& e) {
    return fail(w, 502, fmt::format("上游响应不是合法 JSON: {}", e.what()));
  }
  Json response = codex::chat_to_response(answer, model, response_id, created_at);
  if (stream) {
    w.reply(200, "text/event-stream", codex::emit_response_events(response), {{"Cache-Control", "no-cache"}});
  } else {
    w.reply(200, "application/json", compact_json(response));
  }
}

}  // namespace brinvel::proxies
