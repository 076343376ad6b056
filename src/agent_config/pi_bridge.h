#pragma once
// Pi has no MCP client of its own: the workbench puts a bridge extension into
// Pi's extensions directory, which at Pi's start reads the workbench's own
// server list and the user's list beside it and registers every enabled
// server's tools as Pi tools.
#include <optional>
#include <string>

#include "remote/shell.h"
#include "base/result.h"

namespace brinvel::agent_config {

// The extension's fixed text (TypeScript that Pi loads without a build step).
const std::string& pi_bridge_extension_text();

// Writes the extension into the workspace ("local" or "remote:<host>").
Status<> ensure_pi_bridge_extension(const remote::RemoteShells* hosts, const std::string& workspace_id);

// Writes the extension and brinvel-mcp-bridge.json (the workbench's own
// server, 0600: it carries the access token) on this machine; answers the
// extension's path.
Result<std::string> write_pi_bridge_config(const std::string& sidecar_path, const std::string& token,
                                           const std::string& entry_name, const std::string& endpoint_file);

}  // namespace brinvel::agent_config
