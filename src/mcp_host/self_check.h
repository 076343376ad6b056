#pragma once
// The self-check behind the interface's MCP page: the host is exercised the
// way an outside client would — a wrong token must be refused, the real one
// must reach the tool run, an MCP handshake must open (and close) a session —
// and the endpoint file is compared with the running host and repaired.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/mcp_endpoint.h"
#include "base/json.h"
#include "database/database.h"
#include "mcp_host/audit.h"
#include "mcp_host/endpoint_file.h"

namespace brinvel::mcp_host {

// A token no host ever issues: the auth gate must answer it with 401.
inline constexpr const char* kSelfCheckWrongToken = "topp-hkolz-oxgzufeuxrrc-bneys-orqqa";

struct SelfCheckItem {
  std::string id, label;
  bool ok = false;
  // What was found; a failure's words when the item failed.
  FailureText detail = "";
  std::optional<std::int64_t> latencyMs;
  static constexpr auto fields =
      std::make_tuple(field("id", &SelfCheckItem::id), field("label", &SelfCheckItem::label),
                      field("ok", &SelfCheckItem::ok), field("detail", &SelfCheckItem::detail),
                      field("latencyMs", &SelfCheckItem::latencyMs));
};

struct McpSelfCheck {
  std::string verdict;
  std::vector<SelfCheckItem> items;
  std::uint64_t httpSessionsOnline = 0;
  std::vector<RecentSource> recentSources;
  std::vector<OrphanEndpointFile> orphanEndpointFiles;
  std::vector<std::string> orphanEndpointFilesDeleted;
  bool endpointFileRewritten = false;
  std::uint64_t totalMs = 0;
  static constexpr auto fields = std::make_tuple(
      field("verdict", &McpSelfCheck::verdict), field("items", &McpSelfCheck::items),
      field("httpSessionsOnline", &McpSelfCheck::httpSessionsOnline),
      field("recentSources", &McpSelfCheck::recentSources),
      field("orphanEndpointFiles", &McpSelfCheck::orphanEndpointFiles),
      field("orphanEndpointFilesDeleted", &McpSelfCheck::orphanEndpointFilesDeleted),
      field("endpointFileRewritten", &McpSelfCheck::endpointFileRewritten), field("totalMs", &McpSelfCheck::totalMs));
};

class McpHealth;

struct SelfCheckInput {
  std::filesystem::path data_dir;
  std::optional<std::uint32_t> instance;
  const db::Database* db = nullptr;
  // What this program's host publishes; null: nothing.
  const app::McpEndpoint* published = nullptr;
  const McpHealth* health = nullptr;
};
McpSelfCheck mcp_probe(const SelfCheckInput& in);

// "ok", "degraded" or "down" for the items made.
std::string self_check_verdict(const std::vector<SelfCheckItem>& items, bool endpoint_file_rewritten);

}  // namespace brinvel::mcp_host
