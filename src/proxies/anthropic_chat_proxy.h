/*
 * Ties a local HTTP server to one replaceable upstream setting. ensure() stores the setting and
 * starts the server, and requests then pass refuse_on_head() before handle(). upstream_ is written
 * by ensure() while requests and status() read it, so each access takes upstream_mu_.
 */
#pragma once
// The Anthropic-chat proxy: Claude Code posts Messages requests to
// 127.0.0.1:15900 (+ instance) and the proxy answers them through the Chat
// Completions upstream of the active Claude Code API profile.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>

#include "base/http_server.h"
#include "base/json.h"
#include "base/result.h"
#include "proxies/anthropic_chat_rules.h"
#include "proxies/local_server.h"

namespace brinvel::proxies {

inline constexpr const char* kAnthropicChatProxyLog = "brinvel_lib::services::anthropic_chat_proxy";

// An empty model means the request's own model is sent; no api_key means the client's credential
// is passed on.
struct AnthropicChatUpstream {
  std::string upstream;
  std::string model;
  std::optional<std::string> api_key;
};

// upstream and model stay unset until ensure() has stored a setting.
struct AnthropicChatProxyStatus {
  bool running = false;
  std::uint16_t port = kAnthropicChatProxyBasePort;
  std::optional<std::string> upstream;
  std::optional<std::string> model;
  // Pairs each member with its outside name; a new member has to be added here as well.
  static constexpr auto fields = std::make_tuple(
      field("running", &AnthropicChatProxyStatus::running), field("port", &AnthropicChatProxyStatus::port),
      field("upstream", &AnthropicChatProxyStatus::upstream), field("model", &AnthropicChatProxyStatus::model));
};

struct AnthropicChatLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds head{300000};
};

class AnthropicChatProxy {
 public:
  // `port`: 0 takes any free port (tests).
  explicit AnthropicChatProxy(std::uint16_t port, AnthropicChatLimits limits = {});
  ~AnthropicChatProxy();

  std::uint16_t port() const;
  // Stores the upstream (normalised) and starts the server unless it runs.
  Result<std::uint16_t> ensure(const std::string& base_url, const std::string& model, const std::string& api_key);
  // Starts with whatever upstream is stored, possibly none.
  Result<std::uint16_t> start();
  void stop();
  AnthropicChatProxyStatus status() const;
  std::string base_url() const;

 private:
  void handle(const http_server::Request& req, http_server::Responder& w);
  void handle_messages(const http_server::Request& req, http_server::Responder& w);
  void fail(http_server::Responder& w, int status, const FailureText& text);
  std::optional<AnthropicChatUpstream> upstream() const;
  static UpstreamAuth upstream_auth(const http_server::Request& req,
                                    const std::optional<AnthropicChatUpstream>& upstream);
  std::optional<http_server::Refusal> refuse_on_head(const http_server::Request& head) const;
  static constexpr const char* kRefusedKey = "协议转换代理拒绝了未授权的请求";

  const AnthropicChatLimits limits_;
  // Shared, so requests can read side by side; mutable, so const readers can lock it.
  mutable std::shared_mutex upstream_mu_;
  std::optional<AnthropicChatUpstream> upstream_;
  // Declared last and so destroyed first, before the mutex and upstream its callbacks use.
  LocalServer server_;
};

}  // namespace brinvel::proxies
