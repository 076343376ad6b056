#pragma once
// The profile store's per-tool queries: one workspace's profiles of a tool,
// one profile by id, the activation of one profile (or none) for a tool, and
// the field update and deletion that the per-agent profile commands share.
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/api_profiles.h"
#include "database/database.h"

namespace brinvel::db {

// Oldest first; a row without a workspace counts as "local".
Result<std::vector<ApiProfile>> list_profiles_for_tool(const Database& db, const std::string& workspace_id,
                                                       const std::string& tool_id);

Result<std::optional<ApiProfile>> get_api_profile_by_id(const Database& db, const std::string& id);

// One transaction: every profile of the pair inactive, then the given one
// active. A failure rolls back, so the previous choice stays.
Status<> set_active_api_profile(const Database& db, const std::string& workspace_id, const std::string& tool_id,
                                const std::optional<std::string>& id);

struct ProfileFields {
  std::string name, provider, api_key, base_url, model;
  bool use_proxy = false;
  std::string key_auth_type = "auto";
};

// Name, provider, key (sealed), base URL, model, proxy switch and key kind;
// the login kind, payload, tool and workspace stay. False when no row has the id.
Result<bool> update_profile_fields_row(const Database& db, const std::string& id, const ProfileFields& f);

// False when no row had the id.
Result<bool> delete_api_profile_row(const Database& db, const std::string& id);

}  // namespace brinvel::db
