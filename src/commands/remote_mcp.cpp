// Remote MCP access rows: the SSH pool's reverse forward to the local MCP
// endpoint, the host's token and its Claude Code registration.
#include "client_integration/remote_mcp.h"
#include "commands/modules.h"
#include "platform/app_state.h"
#include "platform/lifecycle.h"
#include "platform/paths.h"
#include "ssh/pool.h"

namespace brinvel::commands {

namespace {

namespace ci = client_integration;
using platform::AppState;

ci::RemoteMcpContext context_of(const AppState& s, const api_profiles::RemoteShells& hosts) {
  return ci::RemoteMcpContext{s.db, hosts, platform::kIdentifier};
}

// The script tests drive remote MCP access before the MCP host serves in a
// headless run: they publish a loopback stand-in of their own as the endpoint.
// Offered only under a test driver (BRINVEL_TEST_AUTOMATION=1).
void register_endpoint_test_row(CommandTable& t) {
  t.add("debug_publish_mcp_endpoint", Kind::Inline, params(Arg<std::optional<std::uint16_t>>{"port"}),
        [](std::optional<std::uint16_t> port) {
          if (!port) return ci::publish_mcp_endpoint(std::nullopt);
          ci::publish_mcp_endpoint(ci::Endpoint{"http://127.0.0.1:" + std::to_string(*port) + "/rpc", *port});
        });
}

}  // namespace

void register_remote_mcp_commands(CommandTable& t) {
  using Shells = api_profiles::RemoteShells;
  t.add("ensure_remote_mcp", Kind::Task,
        params(State<AppState>{"state"}, State<ssh::SshConnectionPool>{"sshPool"}, State<Shells>{"pool"},
               Arg<std::string>{"workspaceId"}),
        [](AppState& s, ssh::SshConnectionPool& pool, Shells& hosts, std::string ws) {
          auto forward = [&pool](const std::string& host, const std::string& target) {
            return pool.ensure_mcp_forward(host, target);
          };
          return ci::ensure_remote_mcp(context_of(s, hosts), forward, ci::current_mcp_endpoint(), ws);
        });
  t.add("revoke_remote_mcp", Kind::Task,
        params(State<AppState>{"state"}, State<Shells>{"pool"}, Arg<std::string>{"workspaceId"}),
        [](AppState& s, Shells& hosts, std::string ws) { return ci::revoke_remote_mcp(context_of(s, hosts), ws); });
  if (platform::test_automation_enabled()) register_endpoint_test_row(t);
}

}  // namespace brinvel::commands
