// Remote MCP access rows: the SSH pool's reverse forward to the local MCP
// endpoint, the host's token and its Claude Code registration.
#include "app/mcp_endpoint.h"
#include "client_integration/remote_mcp.h"
#include "client_integration/module.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "ssh/pool.h"

namespace brinvel::commands {

namespace {

namespace ci = client_integration;
using platform::AppState;

// The context refers to the database and the shells without owning them, so it must not outlive
// the command's call.
ci::RemoteMcpContext context_of(const AppState& s, const remote::RemoteShells& hosts) {
  return ci::RemoteMcpContext{s.db, hosts, platform::kIdentifier};
}

}  // namespace

void register_remote_mcp_commands(CommandTable& t) {
  using Shells = remote::RemoteShells;
  // The endpoint is read when the command runs, so a call after a rebind uses the new port. While
  // none is published, the call fails before any forward is asked for.
  t.add("ensure_remote_mcp", Kind::Task,
        params(State<AppState>{"state"}, State<ssh::SshConnectionPool>{"sshPool"}, State<Shells>{"pool"},
               State<app::McpEndpoint>{"mcpEndpoint"}, Arg<std::string>{"workspaceId"}),
        [](AppState& s, ssh::SshConnectionPool& pool, Shells& hosts, app::McpEndpoint& published, std::string ws) {
          // Wraps the pool so that the setup code depends only on a function. Capturing by
          // reference works because ensure_remote_mcp calls it before returning and does not keep
          // it.
          auto forward = [&pool](const std::string& host, const std::string& target) {
            return pool.ensure_mcp_forward(host, target);
          };
          return ci::ensure_remote_mcp(context_of(s, hosts), forward, published.endpoint(), ws);
        });
  // Needs neither the SSH pool nor the endpoint: revoking touches only the host's file and the
  // tokens, so it also works while no endpoint is published.
  t.add("revoke_remote_mcp", Kind::Task,
        params(State<AppState>{"state"}, State<Shells>{"pool"}, Arg<std::string>{"workspaceId"}),
        [](AppState& s, Shells& hosts, std::string ws) { return ci::revoke_remote_mcp(context_of(s, hosts), ws); });
}

}  // namespace brinvel::commands
