#pragma once
// Pi's MCP servers. Pi has no MCP client of its own: a bridge extension
// installed in its extensions directory serves the servers listed in
// pi-mcp-servers.json of the Pi agent directory ({"servers": [...]}). One
// record for stdio and remote servers, no scopes; every saved change of the
// list also rewrites the bridge extension in that workspace, so a server
// added on a machine where the bridge was never installed still reaches Pi.
// The list runs on the list engine; the rows take Pi's own record.
#include "mcp_servers/list_engine.h"

namespace brinvel::mcp_servers {

struct PiMcpServerInfo {
  std::string name, command;
  Strings args;
  StringMap env;
  bool disabled = false;
  std::string server_type = "stdio", url;
  StringMap headers;
  static constexpr auto fields = std::make_tuple(
      field("name", &PiMcpServerInfo::name), field("command", &PiMcpServerInfo::command),
      field("args", &PiMcpServerInfo::args), field("env", &PiMcpServerInfo::env),
      field("disabled", &PiMcpServerInfo::disabled), field("serverType", &PiMcpServerInfo::server_type),
      field("url", &PiMcpServerInfo::url), field("headers", &PiMcpServerInfo::headers));
  bool operator==(const PiMcpServerInfo&) const = default;
};

// Reading rules of a record: "name" required; other members may be absent
// (defaults above) but never of another type, null included.
Result<PiMcpServerInfo> read_pi_server(const Json& v);

struct PiMcpImportResult {
  Strings imported, skipped;
  // Per server not imported: its name and the failure's words.
  std::vector<FailureText> errors;
  static constexpr auto fields =
      std::make_tuple(field("imported", &PiMcpImportResult::imported), field("skipped", &PiMcpImportResult::skipped),
                      field("errors", &PiMcpImportResult::errors));
};

// First failure of: blank name, name outside [A-Za-z0-9_-], the member the
// kind needs (a command; an http(s) url), an unknown kind.
Status<> validate_pi_mcp_server(const PiMcpServerInfo& s);

// The list's table: the servers an array of whole records in file order,
// saved as Pi reads them, and the bridge rewritten after each change but a removal.
const McpListTable& pi_mcp_list();

Result<std::vector<PiMcpServerInfo>> list_pi_mcp_servers(const RemoteShells& hosts, const OptText& ws);
Status<> add_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const PiMcpServerInfo& server);
Status<> update_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& original,
                              const PiMcpServerInfo& server);
Status<> toggle_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name, bool disabled);
Status<> remove_pi_mcp_server(const RemoteShells& hosts, const OptText& ws, const std::string& name);
Result<PiMcpImportResult> import_pi_mcp_servers(const RemoteShells& hosts, const OptText& ws,
                                                const std::vector<PiMcpServerInfo>& servers);
// The remote expression for a host; this machine's path, or "" without a home.
std::string get_pi_mcp_config_path(const OptText& ws);

}  // namespace brinvel::mcp_servers

namespace brinvel::json_detail {
template <>
struct Decoder<mcp_servers::PiMcpServerInfo> {
  static Result<mcp_servers::PiMcpServerInfo> run(const Json& v) { return mcp_servers::read_pi_server(v); }
};
}  // namespace brinvel::json_detail
