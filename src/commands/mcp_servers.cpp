// The MCP rows: the workbench's access tokens and the agents' MCP server
// lists. Bodies call mcp_servers.
#include "commands/modules.h"
#include "mcp_servers/tokens.h"

namespace brinvel::commands {

namespace {

namespace ms = mcp_servers;
using platform::AppState;
using OptList = std::optional<std::vector<std::string>>;

}  // namespace

void register_mcp_servers_commands(CommandTable& t) {
  t.add("create_mcp_token", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<OptList>{"scopeWorkspaceIds"},
               Arg<OptList>{"ipAllowlist"}),
        [](AppState& s, std::string name, OptList scope, OptList ips) {
          return ms::db_create_mcp_token(s.db, name, scope, ips);
        });
  t.add("list_mcp_tokens", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ms::db_list_mcp_tokens(s.db); });
  t.add("delete_mcp_token", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ms::db_delete_mcp_token(s.db, id); });
}

}  // namespace brinvel::commands
