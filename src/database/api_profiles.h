#pragma once
// API profile rows: the boundary where the sealed api_key column meets the
// plain key every user of a profile works with.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/record_row.h"

namespace brinvel::db {

struct ApiProfile {
  std::string id;
  std::string name;
  std::string provider;
  // Plain in memory, sealed in the table.
  std::string api_key;
  std::string base_url;
  bool is_active = false;
  std::string tool_id;
  std::string model;
  bool use_proxy = false;
  std::string key_auth_type = "auto";
  std::string auth_type = "api_key";
  std::optional<std::string> oauth_payload;
  std::string workspace_id = "local";
  std::string created_at;
  std::string updated_at;
  static constexpr auto fields = std::make_tuple(
      field("id", &ApiProfile::id), field("name", &ApiProfile::name), field("provider", &ApiProfile::provider),
      field("api_key", &ApiProfile::api_key), field("base_url", &ApiProfile::base_url),
      field("is_active", &ApiProfile::is_active), field("tool_id", &ApiProfile::tool_id),
      field("model", &ApiProfile::model), field("use_proxy", &ApiProfile::use_proxy).lenient(),
      field("key_auth_type", &ApiProfile::key_auth_type).defaulted().null_default(),
      field("auth_type", &ApiProfile::auth_type).defaulted().null_default(),
      field("oauth_payload", &ApiProfile::oauth_payload),
      field("workspace_id", &ApiProfile::workspace_id).defaulted().lenient().blank_default(),
      field("created_at", &ApiProfile::created_at), field("updated_at", &ApiProfile::updated_at));
};

// The 15 columns of a profile, as its fields name them.
inline constexpr const char* kApiProfileColumns =
    "id, name, provider, api_key, base_url, is_active, tool_id, model, use_proxy, key_auth_type, auth_type, "
    "oauth_payload, workspace_id, created_at, updated_at";

// One result row holding the columns the profile's fields name (found by
// name, whatever their order). A sealed key that cannot be opened reads as
// empty (logged), never failing the row.
Result<ApiProfile> api_profile_row_mapper(const Statement& row);
// The same with the columns found once for all the rows of a statement.
Result<ApiProfile> api_profile_from_row(const RecordColumns<ApiProfile>& columns, const Statement& row);

// Inserts or updates one profile with its key sealed. A key that cannot be
// sealed fails the write; nothing is stored in the clear.
Status<> upsert_api_profile(const Database& db, const ApiProfile& profile);

// The same write on a connection the caller already holds (inside its own
// transaction); `stored_key` is what goes into api_key (already sealed).
Status<> upsert_api_profile_in(const Connection& c, const ApiProfile& profile, const std::string& stored_key);

// Every profile, ordered by workspace_id, tool_id, created_at.
Result<std::vector<ApiProfile>> list_all_api_profiles(const SharedConnection& conn);

// The profiles of one tool in the workspace "local", keys opened, payloads as stored.
Result<std::vector<ApiProfile>> list_local_api_profiles(const SharedConnection& conn, const std::string& tool_id);

// A new row of the twelve columns a caller chooses; is_active and the times
// take the table's defaults. The key is sealed; the payload is stored as given.
Status<> insert_api_profile_row(const Database& db, const ApiProfile& profile);

// Rewrites name, provider, key (sealed), base URL, model, proxy switch, key
// and login kinds and the payload of the row with the profile's id.
Status<> update_api_profile_row(const Database& db, const ApiProfile& profile);

}  // namespace brinvel::db
