#pragma once
// The Claude proxy: Claude Code posts Messages requests to 127.0.0.1:15800
// (+ instance) and the proxy answers them through the ChatGPT back end's
// Responses endpoint under the ChatGPT login that Codex keeps.
//
// Only clients that present the take-over's token are served: the login it
// spends is the user's subscription, so no other local program may use it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/http_server.h"
#include "base/result.h"
#include "proxies/claude_proxy_control.h"
#include "proxies/codex_login.h"
#include "proxies/local_server.h"
#include "proxies/setting_decls.h"
#include "proxies/takeover.h"

namespace brinvel::proxies {

inline constexpr const char* kClaudeProxyLog = "brinvel_lib::services::claude_proxy";
inline constexpr const char* kChatGptCodexBase = "https://chatgpt.com/backend-api/codex";
// The setting that replaces kChatGptCodexBase (a ChatGPT back end reached
// through a gateway, or a stand-in of the tests); read for every request.

struct ClaudeProxyOptions {
  // The Responses endpoint is this base followed by "/responses".
  std::string upstream_base = kChatGptCodexBase;
  // The stored replacement of `upstream_base`, when one is set.
  std::function<std::optional<std::string>()> stored_upstream_base;
  CodexRefreshEndpoint refresh;
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds head{120000};
};

class ClaudeProxy : public ClaudeProxyControl {
 public:
  // `port`: 0 takes any free port (tests).
  explicit ClaudeProxy(std::uint16_t port, ClaudeProxyOptions options = {});
  ~ClaudeProxy() override;

  std::uint16_t port() const;
  Result<std::uint16_t> start(const std::string& model, const std::optional<std::string>& proxy_url,
                              const std::optional<std::string>& client_token) override;
  Status<> stop() override;
  ClaudeProxyStatus status() const override;

 private:
  struct Config {
    std::string model = kDefaultClaudeProxyModel;
    std::optional<std::string> proxy_url;
    // The token requests must carry: the one given at start, else (in a
    // snapshot) the take-over's for Claude Code.
    std::optional<std::string> client_token;
  };
  void handle(const http_server::Request& req, http_server::Responder& w);
  void handle_messages(const http_server::Request& req, http_server::Responder& w);
  void fail(http_server::Responder& w, int status, const FailureText& text);
  Config config() const;
  bool admitted(const http_server::Request& req, const Config& config) const;
  std::optional<http_server::Refusal> refuse_on_head(const http_server::Request& head) const;
  static constexpr const char* kRefusedToken = "Claude 代理令牌无效";
  std::string upstream_base() const;

  const ClaudeProxyOptions options_;
  mutable std::shared_mutex config_mu_;
  Config config_;
  // The marker is read once per change, not on each request's head and body.
  mutable TakeoverTokenCache takeover_token_;
  LocalServer server_;
};

}  // namespace brinvel::proxies
