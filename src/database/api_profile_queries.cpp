/*
 * Reads and writes rows of api_profiles through db.conn, holding its lock for the length of each
 * query. Reads pass through api_profile_row_mapper, so callers get opened keys, while the field
 * update seals the key before it touches the table. Choosing the active profile takes two updates,
 * which run as one transaction so that a tool and workspace are not left half switched.
 */
#include "database/api_profile_queries.h"

#include "database/secrets.h"

namespace brinvel::db {

Result<std::vector<ApiProfile>> list_profiles_for_tool(const Database& db, const std::string& workspace_id,
                                                       const std::string& tool_id) {
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  // The shared column list keeps the query in step with the mapper, which finds its columns by
  // name.
  TRY_ASSIGN(Statement st, guard->prepare(std::string("SELECT ") + kApiProfileColumns +
                                          " FROM api_profiles WHERE tool_id = ?1 AND "
                                          "COALESCE(workspace_id, 'local') = ?2 ORDER BY created_at ASC"));
  TRY(st.bind_all(tool_id, workspace_id));
  std::vector<ApiProfile> out;
  for (;;) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TRY_ASSIGN(ApiProfile p, api_profile_row_mapper(st));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<ApiProfile>> get_api_profile_by_id(const Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  TRY_ASSIGN(Statement st,
             guard->prepare(std::string("SELECT ") + kApiProfileColumns + " FROM api_profiles WHERE id = ?1"));
  TRY(st.bind_all(id));
  TRY_ASSIGN(bool row, st.step());
  // An unknown id gives an empty optional, not an error; errors are left for a failing database or
  // mapping.
  if (!row) return std::optional<ApiProfile>{};
  TRY_ASSIGN(ApiProfile p, api_profile_row_mapper(st));
  return std::optional<ApiProfile>(std::move(p));
}

Status<> set_active_api_profile(const Database& db, const std::string& workspace_id, const std::string& tool_id,
                                const std::optional<std::string>& id) {
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  TRY_ASSIGN(auto tx, Transaction::begin(*guard));
  // Clearing comes first: run after the other update, it would switch the chosen profile off
  // again.
  TRY(guard->execute(
      "UPDATE api_profiles SET is_active = 0 WHERE tool_id = ?1 AND COALESCE(workspace_id, 'local') = ?2", tool_id,
      workspace_id));
  // Without an id the transaction only clears, which leaves the pair with no active profile.
  if (id) {
    TRY(guard->execute(
        "UPDATE api_profiles SET is_active = 1, updated_at = datetime('now', 'localtime') WHERE id = ?1", *id));
  }
  return tx.commit();
}

Result<bool> update_profile_fields_row(const Database& db, const std::string& id, const ProfileFields& f) {
  // Sealing first keeps the lock short, and a failure returns with the row untouched.
  TRY_ASSIGN(std::string stored_key, encrypt_secret_or_plain(f.api_key));
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  TRY_ASSIGN(auto changed,
             guard->execute("UPDATE api_profiles SET name = ?1, provider = ?2, api_key = ?3, base_url = ?4, model = ?5, "
                            "use_proxy = ?6, key_auth_type = ?7, updated_at = datetime('now', 'localtime') WHERE id = ?8",
                            f.name, f.provider, stored_key, f.base_url, f.model, f.use_proxy, f.key_auth_type, id));
  return changed > 0;
}

Result<bool> delete_api_profile_row(const Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, lock_conn(db.conn));
  // Only the row goes; no other profile is made active in its place here.
  TRY_ASSIGN(auto changed, guard->execute("DELETE FROM api_profiles WHERE id = ?1", id));
  return changed > 0;
}

}  // namespace brinvel::db
