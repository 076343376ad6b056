#pragma once
// Codex's MCP servers: the tables under mcp_servers of config.toml in its
// home (the host's own CODEX_HOME on a host), one level. A server is off by
// "enabled = false" (the "disabled = true" of earlier writes is read, and
// goes at the next switch); an update writes the entry afresh and keeps it off.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// The list's table for the list engine.
const McpListTable& codex_mcp_list();

}  // namespace brinvel::mcp_servers
