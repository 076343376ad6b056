#include "proxies/anthropic_chat_proxy.h"

#include <fmt/format.h>

#include "base/http.h"
#include "base/http_upstream.h"
#include "base/log.h"
#include "base/text.h"
#include "proxies/anthropic_chat_translate.h"
#include "proxies/anthropic_common.h"
#include "proxies/codex_translate.h"
#include "proxies/local_server.h"
#include "proxies/sse.h"

namespace brinvel::proxies {

AnthropicChatProxy::AnthropicChatProxy(std::uint16_t port, AnthropicChatLimits limits)
    : limits_(limits), server_(port, kAnthropicChatProxyLog, "协议转换代理", "anthropic-chat-proxy") {}

std::uint16_t AnthropicChatProxy::port() const { return server_.port(); }

AnthropicChatProxy::~AnthropicChatProxy() { stop(); }

Result<std::uint16_t> AnthropicChatProxy::ensure(const std::string& base_url, const std::string& model,
                                                 const std::string& api_key) {
  {
    std::unique_lock lock(upstream_mu_);
    upstream_ = AnthropicChatUpstream{normalize_anthropic_chat_upstream(base_url), trim_ws(model),
                                      api_key.empty() ? std::nullopt : std::optional<std::string>(api_key)};
  }
  return start();
}

Result<std::uint16_t> AnthropicChatProxy::start() {
  return server_.start([this](const http_server::Request& r, http_server::Responder& w) { handle(r, w); });
}

void AnthropicChatProxy::stop() { server_.stop(); }

AnthropicChatProxyStatus AnthropicChatProxy::status() const {
  AnthropicChatProxyStatus s;
  const auto slot = server_.state();
  s.running = slot.running;
  s.port = slot.port;
  std::shared_lock lock(upstream_mu_);
  if (upstream_) {
    s.upstream = upstream_->upstream;
    s.model = upstream_->model;
  }
  return s;
}

std::string AnthropicChatProxy::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

void AnthropicChatProxy::fail(http_server::Responder& w, int status, const std::string& text) {
  log::warn(kAnthropicChatProxyLog, "[anthropic-chat-proxy] " + text);
  Json body{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", text}}}};
  w.reply(status, "application/json", compact_json(body));
}

void AnthropicChatProxy::handle(const http_server::Request& req, http_server::Responder& w) {
  route(req, w,
        {{"/v1/messages/count_tokens", "POST",
          [&] {
            auto counted = anthropic_count_tokens(req.body);
            if (!counted.ok()) return fail(w, 400, counted.error().text());
            w.reply(200, "application/json", compact_json(*counted));
          }},
         {"/v1/messages", "POST", [&] { handle_messages(req, w); }}});
}

void AnthropicChatProxy::handle_messages(const http_server::Request& req, http_server::Responder& w) {
  auto parsed = parse_json(req.body);
  if (!parsed.ok()) return fail(w, 400, "请求体不是合法 JSON: " + parsed.error().text());
  const Json& request = parsed.value();
  const Json* stream_flag = member(request, "stream");
  // As the Messages API: a stream only when asked for (the agents always ask).
  const bool stream = stream_flag && stream_flag->is_boolean() ? stream_flag->get<bool>() : false;
  std::optional<AnthropicChatUpstream> upstream;
  {
    std::shared_lock lock(upstream_mu_);
    upstream = upstream_;
  }
  if (!upstream) return fail(w, 503, "协议转换代理未配置上游");
  UpstreamAuth auth = choose_upstream_auth(upstream->api_key, req.header("authorization").value_or(""),
                                           req.header("x-api-key").value_or(""));
  if (!auth.admitted) return fail(w, 401, "协议转换代理拒绝了未授权的请求");
  const std::string upstream_model =
      !trim_ws(upstream->model).empty() ? upstream->model : string_member(request, "model").value_or("");
  const std::string answer_model = string_member(request, "model").value_or(upstream->model);
  const std::string message_id = codex::new_id("msg_");

  http::StreamRequest up;
  up.url = upstream->upstream + "/chat/completions";
  up.headers.emplace_back("Content-Type", "application/json");
  if (auth.authorization) up.headers.emplace_back("Authorization", *auth.authorization);
  up.body = compact_json(anthropic_messages_to_chat_request(request, upstream_model, stream));
  up.connect_timeout = limits_.connect;
  up.head_timeout = limits_.head;
  // Sizes only: the request holds the user's prompt and code.
  log::debug(kAnthropicChatProxyLog, fmt::format("[anthropic-chat-proxy] POST /v1/messages {} 字节 → {} 字节 (stream={})",
                                                 req.body.size(), up.body->size(), stream));

  // The reply's request id, which Claude Code records on every line of the
  // reply: the upstream's own when it sends one.
  std::string request_id = codex::new_id("req_");
  enum class Mode { None, Error, Whole, Live } mode = Mode::None;
  long status = 0;
  std::string body;
  bool too_large = false;
  bool done = false;
  AnthropicChatStreamTranslator translator(message_id, answer_model);
  sse::Parser parser(sse::Parser::Mode::Lines);
  LiveAnswer live(w);
  auto result = http::upstream_pool().stream(
      up, {.on_head =
               [&](const http::StreamHead& h) {
                 status = h.status;
                 if (auto upstream_id = h.header("x-request-id"); upstream_id && !trim_ws(*upstream_id).empty())
                   request_id = trim_ws(*upstream_id);
                 if (h.status < 200 || h.status > 299) mode = Mode::Error;
                 else if (stream && is_event_stream(h.header("content-type"))) {
                   mode = Mode::Live;
                   // The head and the opening events leave with the first translated ones (on_flush).
                   live.begin({{"request-id", request_id}});
                   live.pending = translator.start();
                 } else mode = Mode::Whole;
                 return true;
               },
           .on_body =
               [&](std::string_view piece) {
                 if (mode == Mode::Live) {
                   if (done) return true;
                   parser.feed(piece, [&](sse::Event&& e) {
                     if (done) return;
                     auto step = translator.on_data(e.data);
                     live.pending += step.events;
                     done = step.done;
                   });
                   if (done) live.pending += translator.finish();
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
           .on_flush = [&] { return mode != Mode::Live || live.flush(done); }});
  if (too_large) return fail(w, 502, kWholeBodyTooLarge);
  if (live.left) return;
  if (mode == Mode::None) {
    if (!result.ok() && result.error().kind == http::FailureKind::TimedOut)
      return fail(w, 504, "上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）");
    return fail(w, 502, "上游请求失败: " + (result.ok() ? std::string("no answer") : result.error().message));
  }
  if (mode == Mode::Live) {
    if (live.ended()) return;
    live.pending += translator.finish();
    live.flush(true);
    return;
  }
  if (mode == Mode::Error) {
    if (!result.ok()) body.clear();
    int code = status >= 100 && status <= 999 ? static_cast<int>(status) : 502;
    return fail(w, code, fmt::format("上游返回 {}: {}", status, cut_text(text::lossy_utf8(body), 800)));
  }
  auto answer = parse_json(body);
  if (!answer.ok()) return fail(w, 502, "上游响应不是合法 JSON: " + answer.error().text());
  Json message = chat_completion_to_anthropic_message(*answer, message_id, answer_model);
  if (stream)
    w.reply(200, "text/event-stream", anthropic_message_to_events(message, message_id, answer_model),
            {{"Cache-Control", "no-cache"}, {"request-id", request_id}});
  else
    w.reply(200, "application/json", compact_json(message), {{"request-id", request_id}});
}

}  // namespace brinvel::proxies
