#pragma once
// What the take-over and the commands need of the Claude proxy: start it with
// a model, an outbound proxy and the token its clients must present, stop it,
// and ask how it runs. The proxy's server implements it; tests stand in.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::proxies {

inline constexpr const char* kDefaultClaudeProxyModel = "gpt-5.6-terra";
inline constexpr std::uint16_t kClaudeProxyBasePort = 15800;

struct ClaudeProxyStatus {
  bool running = false;
  std::uint16_t port = kClaudeProxyBasePort;
  std::string model;
  static constexpr auto fields = std::make_tuple(field("running", &ClaudeProxyStatus::running),
                                                 field("port", &ClaudeProxyStatus::port),
                                                 field("model", &ClaudeProxyStatus::model));
};

class ClaudeProxyControl {
 public:
  virtual ~ClaudeProxyControl() = default;
  // Stores the model (blank: the default) and the outbound proxy, and starts
  // the server unless it runs; the port either way. `client_token`, when
  // given, replaces the token requests must carry.
  virtual Result<std::uint16_t> start(const std::string& model, const std::optional<std::string>& proxy_url,
                                      const std::optional<std::string>& client_token) = 0;
  virtual Status<> stop() = 0;
  virtual ClaudeProxyStatus status() const = 0;
};

}  // namespace brinvel::proxies
