/*
 * Answers Claude Code's Messages requests through the ChatGPT backend's Responses API, using the
 * Codex login. A request is checked for the client's token on its head and again before the call;
 * its body is then translated, sent upstream, and the resulting events are relayed back.
 * ClaudeProxy holds the local server and a config shared between threads under config_mu_, from
 * which each call takes its own snapshot. A ClaudeRelay made for each call turns the events into a
 * live stream or gathers them into one message. Token counts are answered without an upstream
 * call.
 */
#include "proxies/claude_proxy.h"

#include <fmt/format.h>

#include <vector>

#include "base/hash.h"
#include "base/http.h"
#include "base/http_upstream.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"
#include "proxies/anthropic_chat_rules.h"
#include "proxies/anthropic_chat_translate.h"
#include "proxies/anthropic_common.h"
#include "proxies/claude_proxy_translate.h"
#include "proxies/codex_translate.h"
#include "proxies/local_server.h"
#include "proxies/relay.h"
#include "proxies/sse.h"

namespace brinvel::proxies {

namespace {

// The Responses API's events become the Messages API's: live as they come
// (the head at once), or whole from the collected events.
class ClaudeRelay : public Translator {
 public:
  // The translator is built from the members, since the parameters have been moved from by then.
  // This relies on message_id_ and model_ being declared before translator_.
  ClaudeRelay(std::string message_id, std::string model, bool stream)
      : message_id_(std::move(message_id)),
        model_(std::move(model)),
        stream_(stream),
        translator_(message_id_, model_) {}

  bool live(const http::StreamHead& h) override {
    // The reply's request id, which Claude Code records on every line of the
    // reply: the upstream's own when it sends one.
    if (auto upstream_id = h.header("x-request-id"); upstream_id && !trim_ws(*upstream_id).empty())
      request_id_ = trim_ws(*upstream_id);
    // The client's wish alone decides: the upstream is asked for an event stream in both cases.
    return stream_;
  }
  bool opens_at_once() const override { return true; }
  http_server::Headers live_headers() const override { return {{"request-id", request_id_}}; }
  void feed(std::string_view piece, std::string& out) override {
    parser_.feed(piece, [&](sse::Event&& e) { out += translator_.on_data(e.data); });
  }
  std::string finish() override { return translator_.finish(); }
  // Collects payloads for a whole answer and returns false once one no longer fits. The limit
  // counts payload bytes, not the raw stream: with 10 bytes left, a payload of 10 is kept and one
  // of 11 is refused.
  bool keep(std::string_view piece) override {
    bool too_large = false;
    parser_.feed(piece, [&](sse::Event&& e) {
      if (whole_bytes_ + e.data.size() <= kWholeBodyBytes) {
        whole_bytes_ += e.data.size();
        payloads_.push_back(std::move(e.data));
      } else {
        too_large = true;
      }
    });
    return !too_large;
  }
  void answer(http_server::Responder& w, const FailReply& fail) override {
    // No message can be built when the collected events hold no usable result; the client then
    // gets a 502 instead of an empty answer.
    auto message = collect_responses_result(payloads_, message_id_, model_);
    if (!message) return fail(502, "未能从 ChatGPT 后端响应中解析出结果");
    w.reply(200, "application/json", compact_json(*message), {{"request-id", request_id_}});
  }

 private:
  std::string message_id_;
  std::string model_;
  bool stream_;
  // Stands unless `live` finds an x-request-id upstream that is more than whitespace.
  std::string request_id_ = codex::new_id("req_");
  ClaudeProxyStreamTranslator translator_;
  sse::Parser parser_{sse::Parser::Mode::Lines};
  std::vector<std::string> payloads_;
  std::size_t whole_bytes_ = 0;
};

}  // namespace

ClaudeProxy::ClaudeProxy(std::uint16_t port, ClaudeProxyOptions options)
    : options_(std::move(options)), server_(port, kClaudeProxyLog, "Claude 代理", "claude-proxy") {}

std::uint16_t ClaudeProxy::port() const { return server_.port(); }

// The server's callbacks capture `this`, so it has to stop before the members they use are
// destroyed.
ClaudeProxy::~ClaudeProxy() { (void)stop(); }

// Stores the settings first, so that the first request already finds them, and releases the lock
// before the server starts. A blank model becomes the default and a blank proxy URL clears the
// earlier one, but a missing or empty token keeps the one already set. A call that is under way
// goes on with its snapshot.
Result<std::uint16_t> ClaudeProxy::start(const std::string& model, const std::optional<std::string>& proxy_url,
                                         const std::optional<std::string>& client_token) {
  {
    std::unique_lock lock(config_mu_);
    std::string m = trim_ws(model);
    config_.model = m.empty() ? kDefaultClaudeProxyModel : m;
    std::string p = trim_ws(proxy_url.value_or(""));
    config_.proxy_url = p.empty() ? std::nullopt : std::optional<std::string>(p);
    if (client_token && !client_token->empty()) config_.client_token = client_token;
  }
  return server_.start([this](const http_server::Request& r, http_server::Responder& w) { handle(r, w); },
                       [this](const http_server::Request& head) { return refuse_on_head(head); });
}

Status<> ClaudeProxy::stop() {
  server_.stop();
  return ok_unit();
}

// The server's state is read before the lock is taken, so the model may come from a slightly later
// moment than `running` and `port`.
ClaudeProxyStatus ClaudeProxy::status() const {
  ClaudeProxyStatus s;
  const auto slot = server_.state();
  s.running = slot.running;
  s.port = slot.port;
  std::shared_lock lock(config_mu_);
  s.model = config_.model;
  return s;
}

// The same text goes to the log and to the client, so it must suit both.
void ClaudeProxy::fail(http_server::Responder& w, int status, const FailureText& text) {
  log::warn(kClaudeProxyLog, "[claude-proxy] " + text);
  w.reply(status, "application/json", compact_json(anthropic_error(text)));
}

// The snapshot a check and a call run with; without a token given at start,
// the one the take-over wrote for Claude Code, as it stands now.
ClaudeProxy::Config ClaudeProxy::config() const {
  Config c;
  {
    std::shared_lock lock(config_mu_);
    c = config_;
  }
  if (!c.client_token) c.client_token = takeover_token_.current();
  return c;
}

// Every route but the health check spends the ChatGPT login, so a request
// without the client's token is refused on its head: its body is never read.
std::optional<http_server::Refusal> ClaudeProxy::refuse_on_head(const http_server::Request& head) const {
  // The path is tested first, so a health check neither needs a token nor reads the config.
  if (head.path == "/health" || admitted(head, config())) return std::nullopt;
  log::warn(kClaudeProxyLog, "[claude-proxy] " + FailureText(kRefusedToken));
  return http_server::Refusal{401, "application/json", compact_json(anthropic_error(kRefusedToken))};
}

// With no token expected, every request is refused rather than let in. The comparison takes the
// same time however much of the token matches.
bool ClaudeProxy::admitted(const http_server::Request& req, const Config& config) const {
  const std::optional<std::string>& expected = config.client_token;
  if (!expected) return false;
  auto presented = presented_credential(req.header("authorization").value_or(""), req.header("x-api-key").value_or(""));
  return presented && hash::constant_time_equal(*presented, *expected);
}

// The stored setting wins over the options. Trailing slashes are cut because the caller appends
// "/responses": "base//" becomes "base" and then "base/responses". A setting of only blanks or
// slashes counts as none.
std::string ClaudeProxy::upstream_base() const {
  if (options_.stored_upstream_base) {
    if (auto stored = options_.stored_upstream_base()) {
      std::string base = trim_ws(*stored);
      while (!base.empty() && base.back() == '/') base.pop_back();
      if (!base.empty()) return base;
    }
  }
  return options_.upstream_base;
}

void ClaudeProxy::handle(const http_server::Request& req, http_server::Responder& w) {
  route(req, w,
        {{"/v1/messages/count_tokens", "POST",
          [&] {
            auto counted = anthropic_count_tokens(req.body);
            if (!counted.ok()) return fail(w, 400, counted.error().text());
            w.reply(200, "application/json", compact_json(*counted));
          }},
         {"/v1/messages", "POST", [&] { handle_messages(req, w); }}});
}

void ClaudeProxy::handle_messages(const http_server::Request& req, http_server::Responder& w) {
  // The head was admitted; this is the verdict the call runs with.
  const Config config = this->config();
  if (!admitted(req, config)) return fail(w, 401, kRefusedToken);
  // Parsed before the login is touched, so a malformed body costs no token refresh.
  auto parsed = request_object(req.body);
  if (!parsed.ok()) return fail(w, 400, parsed.error().text());
  const Json& request = parsed.value();
  const Json* stream_flag = member(request, "stream");
  // As the Messages API: a stream only when asked for (the agents always ask).
  const bool stream = stream_flag && stream_flag->is_boolean() ? stream_flag->get<bool>() : false;
  CodexRefreshEndpoint refresh = options_.refresh;
  // The token refresh takes the same proxy as the call itself. `refresh` is a copy, so the options
  // stay as they were.
  if (config.proxy_url) refresh.proxy = config.proxy_url;
  auto bearer = codex_bearer_token(refresh);
  if (!bearer.ok()) return fail(w, 401, bearer.error().text());

  // The model comes from the snapshot here and in the relay below, so a start with another model
  // during the call cannot make request and answer disagree.
  Json upstream_body = claude_messages_to_responses_request(request, config.model);
  http::StreamRequest up;
  up.url = upstream_base() + "/responses";
  // The session id is new for each call, so the upstream sees no two calls as one session.
  up.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer->token},
                {"Accept", "text/event-stream"},      {"OpenAI-Beta", "responses=experimental"},
                {"originator", "codex_cli_rs"},       {"session_id", uuid::new_v4()}};
  // Sent only when the login names an account.
  if (bearer->account_id) up.headers.emplace_back("chatgpt-account-id", *bearer->account_id);
  up.body = compact_json(upstream_body);
  up.proxy = config.proxy_url;
  up.connect_timeout = options_.connect;
  up.head_timeout = options_.head;
  log::debug(kClaudeProxyLog, fmt::format("[claude-proxy] POST /v1/messages {} 字节 → {} 字节 (stream={})",
                                          req.body.size(), up.body->size(), stream));

  const std::string message_id = codex::new_id("msg_");
  ClaudeRelay translator(message_id, config.model, stream);
  // The callbacks and the translator refer to locals of this call, so relay must be done with them
  // when it returns. Upstream failures go through the same `fail` as the refusals above, and so
  // have the same error shape.
  relay(up, w, translator,
        {"ChatGPT 后端 120s 内无响应", "ChatGPT 后端返回",
         [&](long status) {
           // The request's size only: its text is the user's prompt.
           log::warn(kClaudeProxyLog, fmt::format("[claude-proxy] 上游 {} 请求体 {} 字节", status, up.body->size()));
         }},
        [&](int status, const FailureText& text) { fail(w, status, text); });
}

}  // namespace brinvel::proxies
