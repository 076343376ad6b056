#pragma once
// Every query and write of the api_profiles table beyond the rows the storage
// layer already offers: lists per workspace and tool, lookups, activation and
// the row updates of the profile commands. Workspaces compare through
// COALESCE(workspace_id, 'local'), so rows older than the column read as local.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::api_profiles {

using db::ApiProfile;

Result<std::vector<ApiProfile>> list_profiles_for_tool(const db::Database& db, const std::string& workspace_id,
                                                       const std::string& tool_id);
Result<std::vector<ApiProfile>> list_claude_code_profiles_local(const db::Database& db);
Result<std::optional<ApiProfile>> get_api_profile_by_id(const db::Database& db, const std::string& id);
Result<std::optional<ApiProfile>> find_active_profile(const db::Database& db, const std::string& workspace_id,
                                                      const std::string& tool_id);
Result<std::optional<ApiProfile>> active_claude_code_profile(const db::Database& db);

// One transaction: every profile of the pair inactive, then the given row
// active. The id is not compared with the pair; an unknown id is no error.
Status<> set_active_api_profile(const db::Database& db, const std::string& workspace_id, const std::string& tool_id,
                                const std::optional<std::string>& id);
Status<> activate_claude_code_profile_local(const db::Database& db, const std::optional<std::string>& id);

// Name, provider, key (sealed), base URL, model, proxy switch and key
// presentation; the login kind, payload, tool and workspace stay. true when a row changed.
Result<bool> update_profile_fields_row(const db::Database& db, const ApiProfile& p);
Result<bool> delete_api_profile_row(const db::Database& db, const std::string& id);

// "api_key" or "auth_token" when the text is exactly one of them, else "auto".
std::string normalize_key_auth_type(const std::optional<std::string>& text);
// How a key profile presents its key to Claude Code: "api_key" or "auth_token".
std::string effective_key_auth_type(const ApiProfile& p);

}  // namespace brinvel::api_profiles
