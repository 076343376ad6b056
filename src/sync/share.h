#pragma once
// Sharing API profiles and settings bundles as self-describing JSON texts
// ("ai.profile" for one profile, "ai.profile.bundle" for a sync export behind a
// kind and a version). Share texts are never sealed: they are meant to be
// pasted, and their keys travel in clear.
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "sync/data.h"

namespace brinvel::sync {

inline constexpr std::uint32_t kShareProtocolVersion = 1;

Result<std::string> export_ai_profile(const db::Database& db, const SyncScope& scope,
                                      const std::optional<ApiProfileFilter>& filter, const std::string& app_version);
Result<std::string> share_api_profile_one(const db::Database& db, const std::string& profile_id,
                                          const std::string& app_version);
// Reads a share text (either envelope, or a plain sync file's text).
Result<SyncExportData> parse_share_payload(std::string_view text);
Status<> check_envelope_version(std::uint32_t v);
// What an import of the text would take, as the sync document, with
// "leftOut" naming the settings and Claude Code members a share may not set.
Result<Json> share_settings_preview(std::string_view payload);
// Imports a share text: someone else's, so only what is declared shareable.
Result<SyncImportResult> share_settings_import(const db::Database& db, std::string_view payload,
                                               SyncImportMode mode, const std::optional<std::string>& target_ws);

}  // namespace brinvel::sync
