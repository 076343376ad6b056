#pragma once
// Which clients have the workbench's entry and whether that entry can work:
// the companion and endpoint file of this instance, the port the MCP host
// listens on, and a token that is still stored. Read only; never fails.
#include <optional>
#include <string>
#include <vector>

#include "client_integration/entry.h"

namespace brinvel::client_integration {

// One client's registration reduced to what the check needs.
struct ParsedMcpEntry {
  std::string kind = "unknown";  // "stdio", "http" or "unknown"
  OptText command, url, token, endpoint;
};
ParsedMcpEntry parse_entry(const Json& entry);
// From a server record of a client's list (command, url, env, headers).
ParsedMcpEntry build_mcp_client_entry(const std::string& command, const std::string& url,
                                      const std::map<std::string, std::string>& env,
                                      const std::map<std::string, std::string>& headers);

struct ClientCheck {
  std::string kind;
  bool connected = false;
  std::optional<std::string> transport;
  std::vector<std::string> problems;
  std::string tokenState = "unknown";
  static constexpr auto fields =
      std::make_tuple(field("kind", &ClientCheck::kind), field("connected", &ClientCheck::connected),
                      field("transport", &ClientCheck::transport), field("problems", &ClientCheck::problems),
                      field("tokenState", &ClientCheck::tokenState));
};

struct IntegrationStatus {
  bool claudeCode = false, codex = false, cursor = false, cline = false, zed = false, opencode = false, grok = false,
       kimi = false, codebuddy = false, pi = false;
  std::vector<ClientCheck> checks;
  static constexpr auto fields = std::make_tuple(
      field("claudeCode", &IntegrationStatus::claudeCode), field("codex", &IntegrationStatus::codex),
      field("cursor", &IntegrationStatus::cursor), field("cline", &IntegrationStatus::cline),
      field("zed", &IntegrationStatus::zed), field("opencode", &IntegrationStatus::opencode),
      field("grok", &IntegrationStatus::grok), field("kimi", &IntegrationStatus::kimi),
      field("codebuddy", &IntegrationStatus::codebuddy), field("pi", &IntegrationStatus::pi),
      field("checks", &IntegrationStatus::checks));
};

// What the check compares against.
struct CheckContext {
  std::optional<std::string> sidecar;       // this instance's companion, when found
  std::string endpoint_file;                // this instance's endpoint file
  std::optional<std::uint16_t> port;        // the MCP host's port while it serves
  std::optional<std::string> install_token; // the MCP host's own token
  bool default_instance = true;             // prod flavour and no instance number
};

ClientCheck check_entry(const db::Database& db, const std::string& kind, const std::optional<ParsedMcpEntry>& entry,
                        const CheckContext& c);

IntegrationStatus integration_status(const InstanceContext& ctx);

struct SidecarInfo {
  std::string path;
  bool exists = false;
  std::string flavor, entryName, claudeConfigDir, codexHome;
  static constexpr auto fields = std::make_tuple(
      field("path", &SidecarInfo::path), field("exists", &SidecarInfo::exists), field("flavor", &SidecarInfo::flavor),
      field("entryName", &SidecarInfo::entryName), field("claudeConfigDir", &SidecarInfo::claudeConfigDir),
      field("codexHome", &SidecarInfo::codexHome));
};
SidecarInfo resolve_sidecar_info(const InstanceContext& ctx);

}  // namespace brinvel::client_integration
