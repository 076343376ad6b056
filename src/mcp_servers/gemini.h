#pragma once
// Gemini CLI's MCP servers: "mcpServers" of its settings.json, one level. A
// server is off by its name in "mcp.excluded" (the "disabled": true of
// earlier writes is read, and moves there at the next switch).
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

// The list's table for the list engine.
const McpListTable& gemini_mcp_list();

}  // namespace brinvel::mcp_servers
