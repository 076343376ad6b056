#pragma once
// The Codex proxy: a loopback HTTP server that takes Responses API requests
// from Codex at POST /v1/responses, sends them as Chat Completions requests to
// one upstream base URL, and answers in the Responses form (a JSON object or a
// live event stream). One per process; the instance number shifts its port so
// that instances do not collide.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/http_server.h"
#include "base/json.h"
#include "base/result.h"
#include "proxies/local_server.h"

namespace brinvel::proxies {

inline constexpr const char* kCodexProxyLog = "brinvel_lib::services::codex_proxy";
inline constexpr const char* kCodexProxyServerLog = "brinvel_lib::services::codex_proxy::server";
inline constexpr std::uint16_t kCodexProxyBasePort = 15700;

// 15700 plus the instance number, kept to 16 bits.
std::uint16_t codex_proxy_port(std::uint32_t port_offset);

struct CodexProxyStatus {
  bool running = false;
  std::uint16_t port = 0;
  std::optional<std::string> upstream;
  static constexpr auto fields =
      std::make_tuple(field("running", &CodexProxyStatus::running), field("port", &CodexProxyStatus::port),
                      field("upstream", &CodexProxyStatus::upstream));
};

struct CodexProxyLimits {
  std::chrono::milliseconds connect{15000};
  // Until the upstream's status line and headers; a slow local model may need long.
  std::chrono::milliseconds head{300000};
};

class CodexProxy {
 public:
  // port: where start() binds (codex_proxy_port(instance); 0 = any, for tests).
  explicit CodexProxy(std::uint16_t port, CodexProxyLimits limits = {});
  ~CodexProxy();

  // The configured port, or the bound one while running on "any".
  std::uint16_t port() const;
  // Stores the base URL (trimmed, trailing "/" removed) and starts the proxy.
  Result<std::uint16_t> set_upstream(const std::string& base_url);
  // Starts serving unless running; answers the port.
  Result<std::uint16_t> start();
  // Stops serving (idempotent); the upstream stays.
  void stop();
  CodexProxyStatus status() const;
  // Requests that failed lately, newest last (the proxies page shows them).
  std::vector<FailureText> last_errors() const;

 private:
  void handle(const http_server::Request& req, http_server::Responder& w);
  void handle_responses(const http_server::Request& req, http_server::Responder& w);
  void fail(http_server::Responder& w, int status, const FailureText& text);

  const CodexProxyLimits limits_;
  mutable std::shared_mutex upstream_mu_;
  std::optional<std::string> upstream_;
  LocalServer server_;
  mutable std::mutex errors_mu_;
  std::vector<FailureText> errors_;
};

// Sets the upstream and starts the proxy; answers its local address
// ("http://127.0.0.1:<port>").
Result<std::string> ensure_codex_proxy(CodexProxy& proxy, const std::string& base_url);

}  // namespace brinvel::proxies
