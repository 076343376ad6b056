/*
 * Moves API profiles between the api_profiles table and memory, sealing the key on the way in and
 * opening it on the way out. Most writes seal the key, lock the connection and run one statement;
 * upsert_api_profile_in does neither of the first two, as its caller already holds a connection
 * and a sealed key. Reads step a statement under the lock and turn each row into a profile through
 * the mapper.
 */
#include "database/api_profiles.h"

#include "base/log.h"
#include "database/secrets.h"

namespace brinvel::db {
namespace {

constexpr const char* kCryptoTarget = "brinvel_lib::services::local_crypto";

}  // namespace

Result<ApiProfile> api_profile_row_mapper(const Statement& row) {
  TRY_ASSIGN(auto columns, RecordColumns<ApiProfile>::of(row));
  return api_profile_from_row(columns, row);
}

Result<ApiProfile> api_profile_from_row(const RecordColumns<ApiProfile>& columns, const Statement& row) {
  TRY_ASSIGN(ApiProfile p, columns.read(row));
  // A value not recognised as sealed passes through as it stands, so a row holding a plain key
  // still reads.
  if (is_encrypted_value(p.api_key)) {
    auto plain = decrypt_secret(p.api_key);
    if (plain.ok()) {
      p.api_key = std::move(*plain);
    } else {
      // The field still holds the sealed text at this point, and a caller would take it for a
      // usable key. Clearing it instead of returning an error also keeps one bad key from hiding
      // the other profiles of a list.
      p.api_key.clear();
      log::warn(kCryptoTarget, "凭据解密失败（.secret_key 缺失或不匹配），该条置空: " + plain.error().text());
    }
  }
  return p;
}

Status<> upsert_api_profile(const Database& db, const ApiProfile& p) {
  // Sealing happens before the lock is taken; it needs no database.
  TRY_ASSIGN(std::string stored_key, encrypt_secret_or_plain(p.api_key));
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  return upsert_api_profile_in(*guard, p, stored_key);
}

Status<> upsert_api_profile_in(const Connection& c, const ApiProfile& p, const std::string& stored_key) {
  // An empty workspace is stored as "local", so the exact match in list_local_api_profiles finds
  // the row.
  std::string workspace = p.workspace_id.empty() ? "local" : p.workspace_id;
  // For a known id the row keeps its created_at, and updated_at takes the current local time
  // instead of p.updated_at. For a new id both times are stored as the profile gives them. Saving
  // one id twice with different created_at values therefore leaves the first in place.
  TRY(c.execute(
      "INSERT INTO api_profiles (id, name, provider, api_key, base_url, is_active, tool_id, model, use_proxy, "
      "key_auth_type, auth_type, oauth_payload, workspace_id, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, provider = excluded.provider, api_key = excluded.api_key, "
      "base_url = excluded.base_url, is_active = excluded.is_active, tool_id = excluded.tool_id, "
      "model = excluded.model, use_proxy = excluded.use_proxy, key_auth_type = excluded.key_auth_type, "
      "auth_type = excluded.auth_type, oauth_payload = excluded.oauth_payload, "
      "workspace_id = excluded.workspace_id, updated_at = datetime('now', 'localtime')",
      p.id, p.name, p.provider, stored_key, p.base_url, p.is_active, p.tool_id, p.model, p.use_proxy,
      p.key_auth_type, p.auth_type, p.oauth_payload, workspace, p.created_at, p.updated_at));
  return ok_unit();
}

Result<std::vector<ApiProfile>> list_all_api_profiles(const SharedConnection& conn) {
  TRY_ASSIGN(auto guard, lock_conn(conn));
  // This order keeps the profiles of one workspace and tool next to each other, oldest first.
  TRY_ASSIGN(Statement st, guard->prepare(std::string("SELECT ") + kApiProfileColumns +
                                          " FROM api_profiles ORDER BY workspace_id ASC, tool_id ASC, created_at ASC"));
  std::vector<ApiProfile> out;
  for (;;) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TRY_ASSIGN(ApiProfile p, api_profile_row_mapper(st));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<ApiProfile>> list_local_api_profiles(const SharedConnection& conn, const std::string& tool_id) {
  TRY_ASSIGN(auto guard, lock_conn(conn));
  TRY_ASSIGN(Statement st, guard->prepare(std::string("SELECT ") + kApiProfileColumns +
                                          " FROM api_profiles WHERE tool_id = ?1 AND workspace_id = 'local' "
                                          "ORDER BY created_at ASC"));
  TRY(st.bind_all(tool_id));
  // A tool without profiles gives an empty vector, not an error.
  std::vector<ApiProfile> out;
  for (;;) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TRY_ASSIGN(ApiProfile p, api_profile_row_mapper(st));
    out.push_back(std::move(p));
  }
  return out;
}

Status<> insert_api_profile_row(const Database& db, const ApiProfile& p) {
  // A sealing error returns here, before the lock and the INSERT, so no row appears.
  TRY_ASSIGN(std::string stored_key, encrypt_secret_or_plain(p.api_key));
  std::string workspace = p.workspace_id.empty() ? "local" : p.workspace_id;
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  // This is a plain INSERT: unlike the upsert, an id already in the table makes the call fail
  // instead of overwriting the row.
  TRY(guard->execute(
      "INSERT INTO api_profiles (id, name, provider, api_key, base_url, tool_id, model, use_proxy, key_auth_type, "
      "auth_type, oauth_payload, workspace_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      p.id, p.name, p.provider, stored_key, p.base_url, p.tool_id, p.model, p.use_proxy, p.key_auth_type,
      p.auth_type, p.oauth_payload, workspace));
  return ok_unit();
}

Status<> update_api_profile_row(const Database& db, const ApiProfile& p) {
  TRY_ASSIGN(std::string stored_key, encrypt_secret_or_plain(p.api_key));
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  // Tool, workspace and active flag are left out, so an edit can neither move a profile nor change
  // which one is active.
  TRY(guard->execute(
      "UPDATE api_profiles SET name = ?1, provider = ?2, api_key = ?3, base_url = ?4, model = ?5, use_proxy = ?6, "
      "key_auth_type = ?7, auth_type = ?8, oauth_payload = ?9, updated_at = datetime('now', 'localtime') "
      "WHERE id = ?10",
      p.name, p.provider, stored_key, p.base_url, p.model, p.use_proxy, p.key_auth_type, p.auth_type,
      p.oauth_payload, p.id));
  return ok_unit();
}

}  // namespace brinvel::db
