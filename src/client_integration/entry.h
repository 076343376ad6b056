#pragma once
// What every client integration shares: the name under which the workbench
// is registered in a client's MCP configuration, the companion executable
// the client starts, the endpoint file through which the companion finds the
// running workbench, the endpoint the MCP host publishes, the shapes of an entry, the
// token of an integration and the JSON edits of client files.
//
// Client files carry the integration's token, so they are edited through the
// MCP lists' document editor: a file that cannot be read or does not parse is
// never taken for empty and written back, writes are atomic with a backup,
// and the file and its backup end up 0600 whatever mode an existing one had.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "app/mcp_endpoint.h"
#include "base/result.h"
#include "database/database.h"
#include "mcp_host/entry_name.h"

namespace brinvel::client_integration {

namespace stdfs = std::filesystem;
using OptText = std::optional<std::string>;
using OptList = std::optional<std::vector<std::string>>;

inline constexpr const char* kLogTarget = "brinvel_lib::commands::client_integration";

// The instance as the integrations see it.
struct InstanceContext {
  std::string identifier;             // the application identifier
  stdfs::path data_dir;               // shared by all instances
  std::optional<std::uint32_t> instance;  // none for the default instance
  stdfs::path exe_dir;                // where the companion is looked for
  db::Database db;
  // What the program's MCP host publishes, as it stood when the call began:
  // the endpoint while it serves, its install token once it has one.
  std::optional<app::Endpoint> endpoint;
  std::optional<std::string> install_token;
};

// The MCP host's entry name (mcp_host/entry_name.h).
using mcp_host::is_dev_identifier;
using mcp_host::mcp_entry_name;
std::string other_flavour_entry_name(const std::string& entry_name);

// The companion beside the executable, else a target-suffixed copy in "binaries".
std::optional<stdfs::path> find_mcp_sidecar_binary(bool dev, const stdfs::path& exe_dir);
Result<stdfs::path> resolve_mcp_sidecar(const InstanceContext& ctx);
// The directory of the running executable.
stdfs::path current_exe_dir();

// "mcp-rpc.json", or "mcp-rpc-instance-{n}.json", in the shared data directory.
stdfs::path mcp_rpc_endpoint_file_path(const stdfs::path& data_dir, std::optional<std::uint32_t> instance);

using app::Endpoint;

struct IntegrationToken {
  std::string token, id, name;
  std::uint64_t replaced = 0;
};
// Deletes the non-revoked tokens of the chosen name, then creates a new one.
Result<IntegrationToken> ensure_integration_token(const db::Database& db, const OptText& requested,
                                                  const std::string& default_name, const OptList& scope,
                                                  const OptList& ip_allowlist);
// Deletes every token of exactly that name, revoked or not; failures only lower the count.
std::uint64_t delete_integration_tokens(const db::Database& db, const std::string& name);

Result<stdfs::path> home_dir_or_error();
// CLAUDE_CONFIG_DIR as the workbench's agents see it, else the home directory.
Result<stdfs::path> claude_integration_dir();
// scope "user": .claude.json in the directory; "project": .mcp.json in the project.
Result<stdfs::path> claude_mcp_config_file(const stdfs::path& dir, const std::string& scope,
                                           const OptText& project_path);

// Missing or blank: {}; unreadable: Io; not JSON: Json.
Result<Json> read_json_object_file(const stdfs::path& path);
// Places `value` at key1 -> key2, making every level an object on the way.
void set_json_path(Json& doc, const std::string& key1, const std::string& key2, Json value);
// Read-modify-write: `doc[key1][key2] = value`. Answers the path as text.
Result<std::string> upsert_json_entry(const stdfs::path& path, const std::string& key1, const std::string& key2,
                                      Json value);
// (path, removed); a missing file, level or entry writes nothing.
Result<std::pair<std::string, bool>> remove_json_mcp_entry(const stdfs::path& path, const std::string& key1,
                                                           const std::string& key2);
// The file parses and holds key1 -> key2 (false on any failure).
bool json_path_exists(const stdfs::path& path, const std::string& key1, const std::string& key2);
// The value at key1 -> key2 when the file parses and holds one.
std::optional<Json> json_path_value(const stdfs::path& path, const std::string& key1, const std::string& key2);

// {command: C, env: {BRINVEL_TOKEN: T, BRINVEL_RPC_ENDPOINT: E}}
Json stdio_mcp_entry(const std::string& companion, const std::string& token, const std::string& endpoint_file);

Result<std::string> upsert_claude_stdio_entry(const stdfs::path& dir, const std::string& companion,
                                              const std::string& token, const std::string& entry_name,
                                              const std::string& scope, const OptText& project_path,
                                              const std::string& endpoint_file);
Result<std::pair<std::string, bool>> remove_claude_mcp_entry(const stdfs::path& dir, const std::string& entry_name,
                                                             const std::string& scope, const OptText& project_path);

}  // namespace brinvel::client_integration
