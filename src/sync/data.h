#pragma once
// Export and import of the workbench's data through the sync file. One
// collection routine (build_sync_export) and one apply routine
// (apply_sync_payload) serve the local file, WebDAV and sharing alike.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api_profiles/profiles.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "sync/format.h"

namespace brinvel::sync {

enum class SyncImportMode { Overwrite, Merge };

// Narrows the exported API profiles (sharing only): an absent list lets every
// profile through, an empty one none.
struct ApiProfileFilter {
  std::optional<std::vector<std::string>> toolIds;
  std::optional<std::vector<std::string>> ids;
  static constexpr auto fields =
      std::make_tuple(field("toolIds", &ApiProfileFilter::toolIds), field("ids", &ApiProfileFilter::ids));
};

struct SyncImportResult {
  std::uint32_t settings_count = 0;
  std::uint32_t api_profiles_count = 0;
  std::uint32_t snippets_count = 0;
  std::uint32_t sessions_count = 0;
  std::uint32_t memories_count = 0;
  bool claude_config_restored = false;
  bool claude_settings_restored = false;
  bool claude_credentials_restored = false;
  // What the import left out: settings it may not set, and members of
  // Claude Code's files a share may not bring ("settings.json: hooks").
  std::vector<std::string> settings_skipped;
  // The sync file was not sealed with a sync password: only what a share may
  // carry was applied, and the file sealed with one restores the rest.
  bool unsealed = false;
  static constexpr auto fields = std::make_tuple(
      field("settings_count", &SyncImportResult::settings_count),
      field("api_profiles_count", &SyncImportResult::api_profiles_count),
      field("snippets_count", &SyncImportResult::snippets_count),
      field("sessions_count", &SyncImportResult::sessions_count),
      field("memories_count", &SyncImportResult::memories_count),
      field("claude_config_restored", &SyncImportResult::claude_config_restored),
      field("claude_settings_restored", &SyncImportResult::claude_settings_restored),
      field("claude_credentials_restored", &SyncImportResult::claude_credentials_restored),
      field("settings_skipped", &SyncImportResult::settings_skipped),
      field("unsealed", &SyncImportResult::unsealed));
};

struct SyncPreview {
  std::uint32_t settings_count = 0;
  std::uint32_t api_profiles_count = 0;
  std::uint32_t snippets_count = 0;
  std::uint32_t sessions_count = 0;
  std::uint32_t memories_count = 0;
  bool has_claude_config = false;
  bool has_claude_settings = false;
  bool has_claude_credentials = false;
  static constexpr auto fields = std::make_tuple(
      field("settings_count", &SyncPreview::settings_count),
      field("api_profiles_count", &SyncPreview::api_profiles_count),
      field("snippets_count", &SyncPreview::snippets_count), field("sessions_count", &SyncPreview::sessions_count),
      field("memories_count", &SyncPreview::memories_count),
      field("has_claude_config", &SyncPreview::has_claude_config),
      field("has_claude_settings", &SyncPreview::has_claude_settings),
      field("has_claude_credentials", &SyncPreview::has_claude_credentials));
};

// Where an imported document comes from. The user's own sync file or WebDAV
// folder, sealed with the sync password, carries every setting but the
// machine-local ones; a share text someone else wrote, or a sync file nobody
// sealed, carries only the settings declared shareable
// (database/setting_catalogue.h), of Claude Code's files only the members
// declared in sync/share_members.h (merged member by member into the user's
// files, never a login), profiles that route nothing and rows without ids
// or arguments to start an agent with.
enum class ImportOrigin { OwnData, SomeoneElse };

// A sync file's text is the user's own only when it is sealed with the sync
// password: anyone who can write the folder or the file can write a plain one.
ImportOrigin origin_of_sync_text(const std::string& text);

// Whether an import from `origin` may set the setting.
bool importable_setting(std::string_view key, ImportOrigin origin);

// Collects the sections of the scope; the first failing query ends it.
// Missing or unreadable Claude Code files leave their section out.
Result<SyncExportData> build_sync_export(const db::Database& db, const SyncScope& scope,
                                         const std::optional<ApiProfileFilter>& filter,
                                         const std::string& app_version);

// The file's whole content: the pretty JSON, sealed under the password when
// one is given and not empty.
Result<std::string> render_sync_file(const SyncExportData& doc, const std::optional<std::string>& password);

// True when the plain file would carry credentials in clear.
bool carries_secrets(const SyncDataPayload& data);

// Writes the export to `path`. The directory must exist. The file is created
// 0600, and an existing one is narrowed to 0600 when its plain content carries
// credentials.
Status<> export_sync_data(const db::Database& db, const SyncScope& scope, const std::string& path,
                          const std::optional<std::string>& password, const std::string& app_version);

// Writes the present sections. The database part runs in one transaction: a
// failure midway leaves every table as it was. The three Claude Code files
// are written afterwards, each on its own; a failure only clears its flag.
// With a target workspace every imported profile is stored in it. What the
// origin may not set is left out and named in the answer; an overwrite
// replaces only the settings the origin may set.
Result<SyncImportResult> apply_sync_payload(const db::Database& db, const SyncDataPayload& data,
                                            SyncImportMode mode, const std::optional<std::string>& target_workspace,
                                            ImportOrigin origin = ImportOrigin::OwnData);

// What an import from `origin` takes of the document, and what it leaves out
// (named as in settings_skipped): the one filter of every road in.
SyncDataPayload importable_part(const SyncDataPayload& data, ImportOrigin origin, std::vector<std::string>& left_out);

Result<SyncImportResult> import_sync_data(const db::Database& db, const std::string& path, SyncImportMode mode,
                                          const std::optional<std::string>& password);

// Counts of this machine's data; never fails (a failing count is 0).
SyncPreview get_sync_preview(const db::Database& db);

}  // namespace brinvel::sync

namespace brinvel::json_detail {
template <>
struct Decoder<sync::SyncImportMode> {
  static Result<sync::SyncImportMode> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    auto s = v.get<std::string>();
    if (s == "overwrite") return sync::SyncImportMode::Overwrite;
    if (s == "merge") return sync::SyncImportMode::Merge;
    return err("unknown variant `" + s + "`, expected `overwrite` or `merge`");
  }
};
}  // namespace brinvel::json_detail
