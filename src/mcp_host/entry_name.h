#pragma once
// The name under which the workbench's MCP server is entered in a client's
// configuration, and whether a build is a development build (whose entry is
// kept apart, so that both can be installed side by side).
#include <string>

namespace brinvel::mcp_host {

bool is_dev_identifier(const std::string& identifier);
// "brinvel", or "brinvel-dev" for a development build's identifier.
std::string mcp_entry_name(const std::string& identifier);

}  // namespace brinvel::mcp_host
