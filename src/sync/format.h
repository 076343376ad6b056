#pragma once
// The sync file: one JSON document carrying a snapshot of the workbench's own
// data (settings, API profiles, snippets, sessions, project memories and three
// files of Claude Code) with a manifest of what was asked for, by which
// version, on which machine and when. Readers are strict: a document that
// breaks a rule is refused whole, so an import never applies half a file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/api_profiles.h"
#include "memories/store.h"
#include "sessions/records.h"

namespace brinvel::sync {

inline constexpr const char* kSyncFileName = "brinvel-sync.json";

struct SyncScope {
  bool settings = false;
  bool api_profiles = false;
  bool snippets = false;
  bool sessions = false;
  bool project_memories = false;
  bool claude_config = false;
  bool claude_settings = false;
  bool claude_credentials = false;
  static constexpr auto fields = std::make_tuple(
      field("settings", &SyncScope::settings), field("api_profiles", &SyncScope::api_profiles),
      field("snippets", &SyncScope::snippets), field("sessions", &SyncScope::sessions),
      field("project_memories", &SyncScope::project_memories), field("claude_config", &SyncScope::claude_config),
      field("claude_settings", &SyncScope::claude_settings),
      field("claude_credentials", &SyncScope::claude_credentials));
};

struct SyncManifest {
  std::uint32_t version = 1;
  std::string app_version;
  std::string device_name;
  std::string exported_at;
  SyncScope scope;
  static constexpr auto fields = std::make_tuple(
      field("version", &SyncManifest::version), field("app_version", &SyncManifest::app_version),
      field("device_name", &SyncManifest::device_name), field("exported_at", &SyncManifest::exported_at),
      field("scope", &SyncManifest::scope));
};

// The memory store owns the record; the sync carries it as it is.
using ProjectMemory = memories::ProjectMemory;

// Every section is optional: absent means "not carried", which an import
// treats as "leave the local data of that kind alone".
struct SyncDataPayload {
  std::optional<std::vector<std::pair<std::string, std::string>>> settings;
  std::optional<std::vector<db::ApiProfile>> api_profiles;
  std::optional<std::vector<sessions::Snippet>> snippets;
  std::optional<std::vector<sessions::Session>> sessions;
  std::optional<std::vector<ProjectMemory>> project_memories;
  std::optional<Json> claude_config_json;
  std::optional<Json> claude_settings_json;
  std::optional<Json> claude_credentials_json;
};

struct SyncExportData {
  SyncManifest manifest;
  SyncDataPayload data;
};

// The document as JSON: absent sections left out, never null; records with
// every member, null for the ones without a value.
Json payload_to_json(const SyncDataPayload& data);
Json sync_export_to_value(const SyncExportData& doc);
// Pretty JSON, two-space indent, no final line break.
std::string sync_export_to_json(const SyncExportData& doc);

// Reads an already parsed value under the document's rules (types, required
// members, defaults). The message names the place and the broken rule.
Result<SyncExportData> sync_export_from_value(const Json& value);
Result<SyncManifest> manifest_from_value(const Json& value);
Result<SyncDataPayload> payload_from_value(const Json& value);
// Parses the text first, refusing a member given twice in one object.
Result<SyncExportData> deserialize_sync_export_data(std::string_view text);

// The folder address, "/" and the file name, joined as they are.
std::string webdav_sync_file_url(std::string_view folder);

// Opens (with the password) and reads a sync file's text. Envelope failures
// keep their codes ("NEED_PASSWORD", "INVALID_INPUT"); a document that breaks
// the format is refused with `parse_prefix` followed by the reason.
Result<SyncExportData> read_sync_text(const std::string& text, const std::optional<std::string>& password,
                                      const std::string& parse_prefix);

}  // namespace brinvel::sync
