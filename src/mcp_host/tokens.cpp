/*
 * Creates, lists, deletes and checks the access tokens of table mcp_tokens. Creation hands the
 * plain token to the caller and stores its digest; a check hashes the presented token the same way
 * and lets SQL compare the digests. Token rows are read through token_rows, which adds the two
 * list columns the record types leave out. Functions that use the database lock the connection
 * themselves, so none calls another while holding the guard.
 */
#include "mcp_host/tokens.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/uuid.h"
#include "database/record_row.h"

namespace brinvel::mcp_host {

namespace {

// McpTokenInfo marks its two lists no_column(), so they are named by hand here. token_rows finds
// them by these names, so a rename has to reach both places.
const std::string& select_tokens() {
  static const std::string sql =
      "SELECT " + db::record_column_list<McpTokenInfo>() + ", scope_workspace_ids, ip_allowlist FROM mcp_tokens";
  return sql;
}

// A stored list column; text that is not an array of strings reads as none so
// that one damaged row never hides the others.
// A list column that cannot be read limits to nothing: a damaged scope or
// allow-list must never turn a limited token into an unlimited one.
OptList parse_list_column(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = Json::parse(*text, nullptr, false);
  // The JSON text null counts as no list at all, just as a missing column value does.
  if (!v.is_discarded() && v.is_null()) return std::nullopt;
  if (v.is_discarded() || !v.is_array()) return std::vector<std::string>{};
  std::vector<std::string> out;
  for (auto& e : v) {
    // One element of another type voids the whole list: ["a", 1] gives an empty list, not ["a"].
    if (!e.is_string()) return std::vector<std::string>{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The inverse of parse_list_column: an absent list gives no text, so it reads back as absent and
// not as an empty list.
std::optional<std::string> list_column(const OptList& list) {
  if (!list) return std::nullopt;
  return Json(*list).dump();
}

// The rows of a token query as T (a token or a match), the two list columns
// read by parse_list_column; the columns are found once per statement.
template <class T>
Result<std::vector<T>> token_rows(db::Statement& st) {
  TRY_ASSIGN(auto columns, db::RecordColumns<T>::of(st));
  TRY_ASSIGN(int scope_col, db::column_index(st, "scope_workspace_ids"));
  TRY_ASSIGN(int ips_col, db::column_index(st, "ip_allowlist"));
  std::vector<T> out;
  while (true) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(T t, columns.read(st));
    TRY_ASSIGN(auto scope, st.opt_text(scope_col));
    TRY_ASSIGN(auto ips, st.opt_text(ips_col));
    // T needs both list members under these names; columns.read does not fill them.
    t.scope_workspace_ids = parse_list_column(scope);
    t.ip_allowlist = parse_list_column(ips);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<std::string> new_plain_token() {
  unsigned char bytes[32];
  // RAND_bytes returns 1 on success; after any other answer the buffer must not become a token.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return err("随机数生成失败");
  return encoding::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Creation and lookup both go through this function. A change here would leave every stored digest
// without a match.
std::string sha256_token_digest(const std::string& token) { return hash::sha256_hex(token); }

OptList normalize_token_list(const OptList& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (auto& e : *list) {
    auto t = text::trim(e);
    if (!t.empty()) out.emplace_back(t);
  }
  // std::unique drops only equal neighbours, so the sort has to come first: " b", "a", "b" becomes
  // "a", "b".
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) return std::nullopt;
  return out;
}

Result<CreatedMcpToken> db_create_mcp_token(const db::Database& db, const std::string& name, const OptList& scope,
                                            const OptList& ip_allowlist) {
  // " ci " is stored as "ci", and a name of blanks is refused before a token is made.
  std::string trimmed(text::trim(name));
  if (trimmed.empty()) return AppError::invalid_input("token 名称不能为空");
  CreatedMcpToken c;
  c.name = trimmed;
  // The normalised lists are both stored and returned, so the caller sees what the row holds.
  c.scope_workspace_ids = normalize_token_list(scope);
  c.ip_allowlist = normalize_token_list(ip_allowlist);
  TRY_ASSIGN(c.token, new_plain_token());
  std::string digest = sha256_token_digest(c.token);
  c.id = uuid::new_v4();
  {
    // The block gives the guard back before it is taken again below.
    TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
    TRY(guard->execute(
        "INSERT INTO mcp_tokens (id, name, token_hash, scope_workspace_ids, ip_allowlist) VALUES (?1, ?2, ?3, ?4, ?5)",
        c.id, c.name, digest, list_column(c.scope_workspace_ids), list_column(c.ip_allowlist)));
  }
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // The insert does not set created_at; the table supplies it, so it is read back by the new id.
  TRY_ASSIGN(auto created, guard->query_text("SELECT created_at FROM mcp_tokens WHERE id = ?1", c.id));
  if (!created) return AppError::database("Query returned no rows");
  c.created_at = *created;
  return c;
}

Result<std::vector<McpTokenInfo>> db_list_mcp_tokens(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(auto st, guard->prepare(select_tokens() + " ORDER BY created_at DESC"));
  return token_rows<McpTokenInfo>(st);
}

Status<> db_delete_mcp_token(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("DELETE FROM mcp_tokens WHERE id = ?1", id));
  return ok_unit();
}

Result<std::uint64_t> db_delete_mcp_tokens_named(const db::Database& db, const std::string& name) {
  TRY_ASSIGN(auto all, db_list_mcp_tokens(db));
  std::uint64_t deleted = 0;
  for (auto& t : all) {
    // The comparison is exact, while creation trims names: " ci " here does not find the token
    // stored as "ci".
    if (t.revoked || t.name != name) continue;
    // Listing has released its guard by now, so each deletion can lock for itself. The first
    // failure ends the loop; rows deleted before it stay deleted.
    TRY(db_delete_mcp_token(db, t.id));
    ++deleted;
  }
  return deleted;
}

Result<std::optional<McpTokenMatch>> mcp_token_lookup(const db::Database& db, const std::string& token) {
  std::string digest = sha256_token_digest(token);
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // The query must select id and name as well as the lists, since token_rows fills a McpTokenMatch
  // from them.
  TRY_ASSIGN(auto st, guard->prepare(
                          "SELECT id, name, scope_workspace_ids, ip_allowlist FROM mcp_tokens "
                          "WHERE token_hash = ?1 AND revoked = 0"));
  TRY(st.bind(1, digest));
  TRY_ASSIGN(auto rows, token_rows<McpTokenMatch>(st));
  if (rows.empty()) return std::optional<McpTokenMatch>{};
  return std::optional<McpTokenMatch>(std::move(rows.front()));
}

Result<std::optional<McpTokenMatch>> mcp_token_authenticate(const db::Database& db, const std::string& token) {
  TRY_ASSIGN(auto match, mcp_token_lookup(db, token));
  if (match) {
    // The lookup's guard is gone once it returns, so the connection can be locked again. The stamp
    // is local time in SQLite's "YYYY-MM-DD HH:MM:SS" form.
    if (auto guard = db::lock_conn(db.conn); guard.ok())
      (void)(*guard)->execute("UPDATE mcp_tokens SET last_used_at = datetime('now', 'localtime') WHERE id = ?1",
                              match->id);
  }
  return match;
}

}  // namespace brinvel::mcp_host
