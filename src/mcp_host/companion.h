#pragma once
// The companion's side: brinvel-mcp serves MCP on standard input and output
// with the same handler as /mcp, and its backend forwards every call to the
// host's private endpoint /mcp-rpc, found afresh through the endpoint file on
// every call (the host's port may change at each of its starts).
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "mcp_host/protocol.h"

namespace brinvel::mcp_host {

namespace stdfs = std::filesystem;

struct EndpointInfo {
  std::string rpc_url, token;
};
// The endpoint file's "url" and "token"; a failure says what is wrong.
Result<EndpointInfo> read_endpoint_file(const stdfs::path& path);

class RpcForwardBackend : public McpBackend {
 public:
  // `token`: the token the agent was given; empty: the endpoint file's own.
  RpcForwardBackend(stdfs::path endpoint_file, std::string token, std::string source = "sidecar");
  Result<Json> call(const std::string& tool, const Json& args) override;

 private:
  stdfs::path endpoint_file_;
  std::string token_, source_;
};

}  // namespace brinvel::mcp_host
