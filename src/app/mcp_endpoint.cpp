/*
 * Guards two optional values with one mutex, so that threads exchange whole copies and never a
 * half-written value; publishing nullopt withdraws what was published before.
 */
#include "app/mcp_endpoint.h"

namespace brinvel::app {

std::optional<Endpoint> McpEndpoint::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

void McpEndpoint::publish_endpoint(std::optional<Endpoint> endpoint) {
  std::lock_guard lock(mu_);
  endpoint_ = std::move(endpoint);
}

std::optional<std::string> McpEndpoint::install_token() const {
  std::lock_guard lock(mu_);
  return install_token_;
}

void McpEndpoint::publish_install_token(std::optional<std::string> token) {
  std::lock_guard lock(mu_);
  install_token_ = std::move(token);
}

}  // namespace brinvel::app
