// brinvel-mcp: the workbench's MCP server on standard input and output. An
// agent starts it from its MCP configuration with BRINVEL_RPC_ENDPOINT (the
// path of the host's endpoint file) and BRINVEL_TOKEN (its access token); it
// answers the protocol itself and forwards every tool call to the running
// workbench's private endpoint.
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/env.h"
#include "client_integration/entry.h"
#include "mcp_host/companion.h"
#include "platform/paths.h"

using namespace brinvel;

int main() {
  std::ios::sync_with_stdio(false);
  auto endpoint = env::get_nonblank("BRINVEL_RPC_ENDPOINT");
  std::filesystem::path file;
  if (endpoint) {
    file = *endpoint;
  } else if (auto dir = platform::app_data_dir()) {
    file = client_integration::mcp_rpc_endpoint_file_path(*dir, std::nullopt);
  } else {
    std::fprintf(stderr, "[brinvel-mcp] BRINVEL_RPC_ENDPOINT 未设置，且找不到应用数据目录\n");
    return 2;
  }
  std::string token = env::get_nonblank("BRINVEL_TOKEN").value_or("");
  mcp_host::McpServer server{client_integration::mcp_entry_name(platform::kIdentifier),
                             std::make_shared<mcp_host::RpcForwardBackend>(file, token)};
  mcp_host::run_stdio_server(server, std::cin, std::cout);
  return 0;
}
