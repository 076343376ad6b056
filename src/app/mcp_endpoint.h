#pragma once
// What the running MCP host publishes for the rest of the program: the
// endpoint it serves while it serves, and its install token once it has one.
// The MCP host's module registers one as managed state and the host writes
// it; the integrations (entries written into agents' files, the status view,
// the remote forward) read it from the state of their own program, so two
// programs in one process never see each other's endpoint.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace brinvel::app {

// The endpoint the MCP host serves (RPC URL, port) while it serves.
struct Endpoint {
  std::string rpc_url;
  std::uint16_t port = 0;
};

class McpEndpoint {
 public:
  std::optional<Endpoint> endpoint() const;
  void publish_endpoint(std::optional<Endpoint> endpoint);
  // The install token once the host has started (it stays after a stop: the
  // token outlives the run and clients still hold it).
  std::optional<std::string> install_token() const;
  void publish_install_token(std::optional<std::string> token);

 private:
  mutable std::mutex mu_;
  std::optional<Endpoint> endpoint_;
  std::optional<std::string> install_token_;
};

}  // namespace brinvel::app
