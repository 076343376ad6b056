/*
 * Creates, updates and deletes key profiles in the shared store, with the family supplying the
 * tool id and the label for error texts. Create and update read the row back by id, so callers get
 * what the store holds, not what they sent.
 */
#include "agent_config/profile_rows.h"

#include "base/uuid.h"
#include "database/api_profiles.h"

namespace brinvel::agent_config {

namespace {

std::string missing(const ProfileFamily& f, const std::string& id) {
  return std::string(f.label) + " 配置 '" + id + "' 不存在";
}

}  // namespace

Result<db::ApiProfile> create_family_profile(const db::Database& db, const ProfileFamily& family,
                                             const ProfileFields& fields, const std::string& workspace_id) {
  db::ApiProfile p;
  // The id is made here because the read-back below needs it.
  p.id = uuid::new_v4();
  p.name = fields.name;
  p.provider = fields.provider;
  p.api_key = fields.api_key;
  p.base_url = fields.base_url;
  p.model = fields.model;
  p.use_proxy = fields.use_proxy;
  p.tool_id = family.tool_id;
  p.key_auth_type = "auto";
  p.auth_type = "api_key";
  p.workspace_id = workspace_id;
  TRY(db::insert_api_profile_row(db, p));
  TRY_ASSIGN(auto back, api_profiles::get_api_profile_by_id(db, p.id));
  if (!back) return err("创建 " + std::string(family.label) + " 配置后无法查询到记录");
  return std::move(*back);
}

// Sets no tool or workspace on the row it passes; the family only words the errors.
Result<db::ApiProfile> update_family_profile(const db::Database& db, const ProfileFamily& family,
                                             const std::string& id, const ProfileFields& fields) {
  db::ApiProfile p;
  p.id = id;
  p.name = fields.name;
  p.provider = fields.provider;
  p.api_key = fields.api_key;
  p.base_url = fields.base_url;
  p.model = fields.model;
  p.use_proxy = fields.use_proxy;
  p.key_auth_type = "auto";
  TRY_ASSIGN(bool changed, api_profiles::update_profile_fields_row(db, p));
  // No changed row is reported as an unknown id.
  if (!changed) return err(missing(family, id));
  TRY_ASSIGN(auto back, api_profiles::get_api_profile_by_id(db, id));
  // Covers a row that vanished between the update and the read.
  if (!back) return err(missing(family, id));
  return std::move(*back);
}

// Deletes by id alone, without comparing the row's tool id to the family.
Status<> delete_family_profile(const db::Database& db, const ProfileFamily& family, const std::string& id) {
  TRY_ASSIGN(bool deleted, api_profiles::delete_api_profile_row(db, id));
  if (!deleted) return err(missing(family, id));
  return ok_unit();
}

}  // namespace brinvel::agent_config
