/*
 * Answers Messages calls by sending each as a Chat Completions request to the stored upstream and
 * relaying the translated reply. A request is first judged on its head by refuse_on_head(), then
 * routed by handle(); handle_messages() judges the key again, builds the upstream call and gives
 * relay() a translator made for that one reply. ensure() may replace the upstream while requests
 * run, so the setting sits behind a shared mutex and each call works on its own copy. Failures
 * found here end in fail(), which logs them and answers in Anthropic's error shape.
 */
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
#include "proxies/relay.h"
#include "proxies/sse.h"

namespace brinvel::proxies {

namespace {

// Chat Completions become the Messages API: live when the upstream streams
// events, whole otherwise (as events when the agent asked for a stream).
class AnthropicChatRelay : public Translator {
 public:
  // translator_ is built from the members, not the parameters, since the parameters have already
  // been moved from. This holds because message_id_ and model_ are declared before translator_.
  AnthropicChatRelay(std::string message_id, std::string model, bool stream)
      : message_id_(std::move(message_id)),
        model_(std::move(model)),
        stream_(stream),
        translator_(message_id_, model_) {}

  // Decides from the upstream's head whether events are translated as they arrive. The request id
  // is taken before the return because both live_headers() and answer() send it, whichever way the
  // reply goes.
  bool live(const http::StreamHead& h) override {
    // The reply's request id, which Claude Code records on every line of the
    // reply: the upstream's own when it sends one.
    if (auto upstream_id = h.header("x-request-id"); upstream_id && !trim_ws(*upstream_id).empty())
      request_id_ = trim_ws(*upstream_id);
    // Both sides must agree: an agent that asked for a stream can still get a plain JSON body from
    // the upstream, and answer() then turns that body into events.
    return stream_ && is_event_stream(h.header("content-type"));
  }
  http_server::Headers live_headers() const override { return {{"request-id", request_id_}}; }
  std::string start() override { return translator_.start(); }
  // One piece may complete several events, so done_ is checked inside the callback: whatever
  // follows "[DONE]" in the same piece is dropped too.
  void feed(std::string_view piece, std::string& out) override {
    parser_.feed(piece, [&](sse::Event&& e) {
      if (done_) return;
      auto step = translator_.on_data(e.data);
      out += step.events;
      done_ = step.done;
    });
  }
  bool done() const override { return done_; }
  std::string finish() override { return translator_.finish(); }
  // The body is converted to a Messages object first and, for an agent that wants a stream,
  // written out as events from that object, so both forms carry the same content. A body that is
  // not JSON becomes a 502.
  void answer(http_server::Responder& w, const FailReply& fail) override {
    auto answer = parse_json(whole_);
    if (!answer.ok()) return fail(502, "上游响应不是合法 JSON: " + answer.error().text());
    Json message = chat_completion_to_anthropic_message(*answer, message_id_, model_);
    if (stream_)
      w.reply(200, "text/event-stream", anthropic_message_to_events(message, message_id_, model_),
              {{"Cache-Control", "no-cache"}, {"request-id", request_id_}});
    else
      w.reply(200, "application/json", compact_json(message), {{"request-id", request_id_}});
  }

 private:
  std::string message_id_;
  std::string model_;
  bool stream_;
  // A made-up id stands until live() finds one from the upstream, so the reply has a request-id
  // header either way.
  std::string request_id_ = codex::new_id("req_");
  AnthropicChatStreamTranslator translator_;
  sse::Parser parser_{sse::Parser::Mode::Lines};
  bool done_ = false;
};

}  // namespace

AnthropicChatProxy::AnthropicChatProxy(std::uint16_t port, AnthropicChatLimits limits)
    : limits_(limits), server_(port, kAnthropicChatProxyLog, "协议转换代理", "anthropic-chat-proxy") {}

std::uint16_t AnthropicChatProxy::port() const { return server_.port(); }

// Stops the server while the members still exist: the callbacks given to it in start() hold `this`
// and read upstream_ and limits_.
AnthropicChatProxy::~AnthropicChatProxy() { stop(); }

// Can be called again to switch upstreams: the setting is replaced as a whole, and requests that
// copy it afterwards use the new one. An empty key is stored as none, which lets the client's own
// credential through.
Result<std::uint16_t> AnthropicChatProxy::ensure(const std::string& base_url, const std::string& model,
                                                 const std::string& api_key) {
  {
    // The inner scope releases the lock before start(), so requests reading the upstream don't
    // wait for the server to start.
    std::unique_lock lock(upstream_mu_);
    upstream_ = AnthropicChatUpstream{normalize_anthropic_chat_upstream(base_url), trim_ws(model),
                                      api_key.empty() ? std::nullopt : std::optional<std::string>(api_key)};
  }
  return start();
}

// The second callback judges a request by its head, the first handles it whole. Called without
// ensure(), the server runs but /v1/messages answers 503.
Result<std::uint16_t> AnthropicChatProxy::start() {
  return server_.start([this](const http_server::Request& r, http_server::Responder& w) { handle(r, w); },
                       [this](const http_server::Request& head) { return refuse_on_head(head); });
}

void AnthropicChatProxy::stop() { server_.stop(); }

// The server's state is read before the lock is taken, so the two halves are separate snapshots.
// The key is left out of the status.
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

void AnthropicChatProxy::fail(http_server::Responder& w, int status, const FailureText& text) {
  log::warn(kAnthropicChatProxyLog, "[anthropic-chat-proxy] " + text);
  w.reply(status, "application/json", compact_json(anthropic_error(text)));
}

// Returns a copy, so the lock is not held during an upstream call and a later ensure() can't
// change a call halfway.
std::optional<AnthropicChatUpstream> AnthropicChatProxy::upstream() const {
  std::shared_lock lock(upstream_mu_);
  return upstream_;
}

// Absent headers become empty texts, which choose_upstream_auth() treats as not presented. With no
// upstream there is no stored key, so the request is admitted and handle_messages() answers 503
// instead of 401.
UpstreamAuth AnthropicChatProxy::upstream_auth(const http_server::Request& req,
                                               const std::optional<AnthropicChatUpstream>& upstream) {
  return choose_upstream_auth(upstream ? upstream->api_key : std::nullopt, req.header("authorization").value_or(""),
                              req.header("x-api-key").value_or(""));
}

// A profile's stored key is spent upstream, so a request that does not
// present it is refused on its head, its body never read; without a stored
// key the client's own key goes upstream and the upstream judges it.
std::optional<http_server::Refusal> AnthropicChatProxy::refuse_on_head(const http_server::Request& head) const {
  if (head.path == "/health" || upstream_auth(head, upstream()).admitted) return std::nullopt;
  log::warn(kAnthropicChatProxyLog, "[anthropic-chat-proxy] " + FailureText(kRefusedKey));
  return http_server::Refusal{401, "application/json", compact_json(anthropic_error(kRefusedKey))};
}

// Token counting is answered here from an estimate and needs no upstream; only /v1/messages goes
// out.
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

// Checks run in a fixed order: key (401), body (400), upstream set (503). Nothing is sent upstream
// until all three pass.
void AnthropicChatProxy::handle_messages(const http_server::Request& req, http_server::Responder& w) {
  // The head was admitted; this is the verdict the call runs with.
  const std::optional<AnthropicChatUpstream> upstream = this->upstream();
  // ensure() may have changed the key since the head was judged. Key, URL and model all come from
  // the one copy above, so a key is not sent to another upstream's address.
  UpstreamAuth auth = upstream_auth(req, upstream);
  if (!auth.admitted) return fail(w, 401, kRefusedKey);
  auto parsed = request_object(req.body);
  if (!parsed.ok()) return fail(w, 400, parsed.error().text());
  const Json& request = parsed.value();
  const Json* stream_flag = member(request, "stream");
  // As the Messages API: a stream only when asked for (the agents always ask).
  const bool stream = stream_flag && stream_flag->is_boolean() ? stream_flag->get<bool>() : false;
  if (!upstream) return fail(w, 503, "协议转换代理未配置上游");
  // The stored model goes upstream, while the answer names the model the agent asked for. With
  // "m-1" stored and "m-2" requested, the upstream sees "m-1" and the agent reads "m-2"; each
  // falls back to the other when missing.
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
  log::debug(kAnthropicChatProxyLog,
             fmt::format("[anthropic-chat-proxy] POST /v1/messages {} 字节 → {} 字节 (stream={})", req.body.size(),
                         up.body->size(), stream));

  AnthropicChatRelay translator(message_id, answer_model, stream);
  // The first text names 300s, the default of AnthropicChatLimits::head; a change of that default
  // needs the text changed too.
  relay(up, w, translator, {"上游 300s 内无响应（base_url 不可达 / 服务未启动 / 模型加载异常慢）", "上游返回", nullptr},
        [&](int status, const FailureText& text) { fail(w, status, text); });
}

}  // namespace brinvel::proxies
