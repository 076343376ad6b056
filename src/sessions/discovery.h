#pragma once
// Sessions that agents recorded outside the workbench: discovery in the
// agents' stores (this machine, or a host through the remote seam) and import
// into the session list.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "providers/registry.h"
#include "sessions/remote.h"

namespace brinvel::sessions {

struct ExternalSessionCandidate {
  std::string provider_id;
  std::string cli_session_id;
  std::string project_path;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  std::uint32_t message_count = 0;
  std::string file_path;
  // {"kind": "importable" | "exists" | "in_trash" | "unsupported", ...}
  Json status = Json::object();
  // Lines over the readers' bound passed over unread in its transcripts.
  std::uint32_t skipped_lines = 0;
  static constexpr auto fields = std::make_tuple(
      field("provider_id", &ExternalSessionCandidate::provider_id),
      field("cli_session_id", &ExternalSessionCandidate::cli_session_id),
      field("project_path", &ExternalSessionCandidate::project_path), field("title", &ExternalSessionCandidate::title),
      field("created_at", &ExternalSessionCandidate::created_at),
      field("updated_at", &ExternalSessionCandidate::updated_at),
      field("message_count", &ExternalSessionCandidate::message_count),
      field("file_path", &ExternalSessionCandidate::file_path), field("status", &ExternalSessionCandidate::status),
      field("skipped_lines", &ExternalSessionCandidate::skipped_lines));
};

struct ProviderScanResult {
  std::string provider_id;
  std::uint64_t scanned = 0;
  std::optional<FailureText> error;
  static constexpr auto fields = std::make_tuple(field("provider_id", &ProviderScanResult::provider_id),
                                                 field("scanned", &ProviderScanResult::scanned),
                                                 field("error", &ProviderScanResult::error));
};

struct DiscoverResult {
  std::vector<ExternalSessionCandidate> candidates;
  std::vector<ProviderScanResult> providers;
  static constexpr auto fields = std::make_tuple(field("candidates", &DiscoverResult::candidates),
                                                 field("providers", &DiscoverResult::providers));
};

struct KnownSession {
  std::string local_id;
  std::string local_title;
  bool deleted = false;
};
using SessionIndexMap = std::map<std::pair<std::string, std::string>, KnownSession>;

// (provider, agent session id) -> the workbench row; a live row wins over trashed ones.
Result<SessionIndexMap> external_session_index(const db::Database& db, const std::string& workspace_id);
// Recent projects of the workspace, then the project paths of the live sessions; each once.
std::vector<std::string> workspace_project_paths(const db::Database& db, const std::string& workspace_id);
void classify_external_sessions(const std::string& provider_id, const std::vector<providers::CliSession>& sessions,
                                const SessionIndexMap& index, std::vector<ExternalSessionCandidate>& out);

// Hands Claude Code's provider the library's reader of /clear chains, so that
// the provider's rows read, count, title and list a chain as the library does.
void give_provider_clear_chains(const db::Database& db, providers::ProviderRegistry& registry);

Result<DiscoverResult> local_discovery_body(const db::Database& db,
                                                         const providers::ProviderRegistry& registry,
                                                         const std::optional<std::string>& provider_filter);
// The host's agent stores; `remote` is the connected host's seam, null when it is not connected.
Result<DiscoverResult> remote_discovery(const db::Database& db, RemoteSessionLibrary* remote,
                                                     const std::string& host_id,
                                                     const std::optional<std::string>& provider_filter);

struct ImportExternalItem {
  std::string provider_id;
  std::string cli_session_id;
  std::string project_path;
  std::optional<std::string> title;
  std::string created_at;
  std::string updated_at;
  static constexpr auto fields = std::make_tuple(
      field("provider_id", &ImportExternalItem::provider_id),
      field("cli_session_id", &ImportExternalItem::cli_session_id),
      field("project_path", &ImportExternalItem::project_path).as<FolderPath>(), field("title", &ImportExternalItem::title),
      field("created_at", &ImportExternalItem::created_at), field("updated_at", &ImportExternalItem::updated_at));
};
// An object with these members, or an array of the six values in order.
Result<ImportExternalItem> parse_import_item(const Json& v);

struct ImportExternalResult {
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
  std::vector<FailureText> failed;
  std::vector<std::string> imported_ids;
  static constexpr auto fields = std::make_tuple(
      field("added", &ImportExternalResult::added), field("skipped", &ImportExternalResult::skipped),
      field("failed", &ImportExternalResult::failed), field("imported_ids", &ImportExternalResult::imported_ids));
};
Result<ImportExternalResult> import_external_sessions(const db::Database& db,
                                                                   const std::vector<ImportExternalItem>& items,
                                                                   const std::optional<std::string>& color,
                                                                   const std::optional<std::string>& workspace_id);

}  // namespace brinvel::sessions

namespace brinvel::json_detail {
template <>
struct Decoder<sessions::ImportExternalItem> {
  static Result<sessions::ImportExternalItem> run(const Json& v) { return sessions::parse_import_item(v); }
};
}  // namespace brinvel::json_detail
