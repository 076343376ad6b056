/*
 * Reads and writes the rows of api_profiles and works out which kind of credential a profile's key
 * is sent as. Reads go through one shared SELECT and row decoder, with `first` cutting the list
 * down to an optional row. A NULL workspace counts as 'local' throughout. Activation clears and
 * sets the flag in one transaction, and an edited key is passed through the secrets layer before
 * it reaches its row.
 */
#include "api_profiles/store.h"

#include "agents/agent.h"
#include "base/text.h"
#include "database/secrets.h"

namespace brinvel::api_profiles {
namespace {

// Ends in a space because the callers' WHERE text is appended directly.
const std::string kSelect = std::string("SELECT id, name, provider, api_key, base_url, is_active, tool_id, model, "
                                        "use_proxy, key_auth_type, auth_type, oauth_payload, "
                                        "COALESCE(workspace_id, 'local') as workspace_id, created_at, updated_at "
                                        "FROM api_profiles ");

// The GLM provider's international API host takes a bearer token; its
// mainland host, like every other endpoint, takes an API key.
constexpr const char* kGlmInternationalHost = "api.z.ai";

// `where` becomes part of the SQL text as it stands, so it must be fixed text from the code;
// values go in `args`, bound to ?1, ?2 and so on in the order given.
template <class... A>
Result<std::vector<ApiProfile>> query(const db::Database& db, const std::string& where, const A&... args) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st, guard->prepare(kSelect + where));
  TRY(st.bind_all(args...));
  std::vector<ApiProfile> out;
  TRY_ASSIGN(auto columns, db::RecordColumns<ApiProfile>::of(st));
  for (;;) {
    TRY_ASSIGN(bool more, st.step());
    if (!more) break;
    TRY_ASSIGN(ApiProfile p, db::api_profile_from_row(columns, st));
    out.push_back(std::move(p));
  }
  return out;
}

// Takes the whole Result so that a failed query passes through as an error, while an empty list
// becomes an empty optional: "not found" and "could not read" stay distinct for the caller.
Result<std::optional<ApiProfile>> first(Result<std::vector<ApiProfile>> rows) {
  TRY_ASSIGN(auto list, std::move(rows));
  if (list.empty()) return std::optional<ApiProfile>{};
  return std::optional<ApiProfile>(std::move(list.front()));
}

}  // namespace

Result<std::vector<ApiProfile>> list_profiles_for_tool(const db::Database& db, const std::string& workspace_id,
                                                       const std::string& tool_id) {
  return query(db, "WHERE tool_id = ?1 AND COALESCE(workspace_id, 'local') = ?2 ORDER BY created_at ASC", tool_id,
               workspace_id);
}

Result<std::vector<ApiProfile>> list_claude_code_profiles_local(const db::Database& db) {
  return list_profiles_for_tool(db, "local", std::string(agents::kClaude.id));
}

Result<std::optional<ApiProfile>> get_api_profile_by_id(const db::Database& db, const std::string& id) {
  return first(query(db, "WHERE id = ?1", id));
}

Result<std::optional<ApiProfile>> find_active_profile(const db::Database& db, const std::string& workspace_id,
                                                      const std::string& tool_id) {
  return first(
      query(db, "WHERE is_active = 1 AND tool_id = ?1 AND COALESCE(workspace_id, 'local') = ?2", tool_id, workspace_id));
}

Result<std::optional<ApiProfile>> active_claude_code_profile(const db::Database& db) {
  return find_active_profile(db, "local", std::string(agents::kClaude.id));
}

Status<> set_active_api_profile(const db::Database& db, const std::string& workspace_id, const std::string& tool_id,
                                const std::optional<std::string>& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Both updates share one transaction, so other readers do not see the moment in which no profile
  // is active. The clearing has to come first, or it would also undo the new flag.
  TRY_ASSIGN(auto tx, db::Transaction::begin(*guard));
  TRY(guard->execute("UPDATE api_profiles SET is_active = 0 WHERE tool_id = ?1 AND COALESCE(workspace_id, 'local') = ?2",
                     tool_id, workspace_id));
  // Without an id the clearing alone is committed and no profile is active. With one, the row is
  // matched by id only, so the caller must pass a profile of this same agent and workspace.
  if (id) {
    TRY(guard->execute("UPDATE api_profiles SET is_active = 1, updated_at = datetime('now', 'localtime') WHERE id = ?1",
                       *id));
  }
  return tx.commit();
}

Status<> activate_claude_code_profile_local(const db::Database& db, const std::optional<std::string>& id) {
  return set_active_api_profile(db, "local", std::string(agents::kClaude.id), id);
}

// Writes the editable fields only: the active flag, agent, workspace, auth_type and OAuth payload
// keep their stored values. The key is converted first, so a failure there returns before the row
// is touched. False means that no row has this id.
Result<bool> update_profile_fields_row(const db::Database& db, const ApiProfile& p) {
  TRY_ASSIGN(std::string sealed, db::encrypt_secret_or_plain(p.api_key));
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(std::int64_t changed,
             guard->execute("UPDATE api_profiles SET name=?1, provider=?2, api_key=?3, base_url=?4, model=?5, "
                            "use_proxy=?6, key_auth_type=?7, updated_at=datetime('now','localtime') WHERE id=?8",
                            p.name, p.provider, sealed, p.base_url, p.model, p.use_proxy, p.key_auth_type, p.id));
  return changed > 0;
}

Result<bool> delete_api_profile_row(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(std::int64_t changed, guard->execute("DELETE FROM api_profiles WHERE id = ?1", id));
  return changed > 0;
}

// Absent or unknown text becomes "auto", which effective_key_auth_type later resolves from the
// provider and address.
std::string normalize_key_auth_type(const std::optional<std::string>& text) {
  if (text && (*text == "api_key" || *text == "auth_token")) return *text;
  return "auto";
}

std::string effective_key_auth_type(const ApiProfile& p) {
  // An explicit choice wins over the guess below. With "auto", provider "deepseek" gives
  // "auth_token" whatever its address, and so does any provider whose base address contains the
  // international host; the rest get "api_key".
  if (p.key_auth_type == "api_key" || p.key_auth_type == "auth_token") return p.key_auth_type;
  std::string base(text::trim(p.base_url));
  if (p.provider == "deepseek" || base.find(kGlmInternationalHost) != std::string::npos) return "auth_token";
  return "api_key";
}

}  // namespace brinvel::api_profiles
