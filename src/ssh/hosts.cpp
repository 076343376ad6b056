/*
 * Reads and writes the saved hosts in `remote_hosts` with short SQL statements, each run under the
 * database's connection lock. Reads build their column list from the field tuple of `RemoteHost`,
 * so the SELECT and the decoding follow one definition, while writes name their columns by hand. A
 * new host and a change of proxy mode first have their method or mode checked, before the lock is
 * taken. The outcome of a finished connect comes back later as an update of the same row.
 */
#include "ssh/hosts.h"

#include "base/text.h"
#include "base/uuid.h"
#include "database/record_row.h"

namespace brinvel::ssh {

namespace {

// Every column of a host, as its fields name them.
std::string select_hosts(const char* tail) { return "SELECT " + db::record_column_list<RemoteHost>() + " FROM remote_hosts " + tail; }

// None, or a text with nothing left after trimming, gives none and so NULL in the column; " a "
// gives "a".
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// The match is exact and case-sensitive: "key" passes, "Key" does not.
bool is_auth_method(const std::string& method) {
  return method == "key" || method == "agent" || method == "password";
}

Result<std::vector<RemoteHost>> db_list_remote_hosts(const db::Database& db) {
  // Declared before the statement, so the statement is destroyed first, while the lock is still
  // held.
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare(select_hosts("ORDER BY alias ASC")));
  return db::read_records<RemoteHost>(st);
}

// An id without a row is an ok result holding none; an error means the lock or the query failed.
Result<std::optional<RemoteHost>> db_get_remote_host(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st, guard->prepare(select_hosts("WHERE id = ?1")));
  TRY(st.bind(1, id));
  return db::read_first_record<RemoteHost>(st);
}

Result<std::string> create_remote_host(const db::Database& db, const CreateRemoteHostInput& in) {
  if (!is_auth_method(in.authMethod)) return err("无效的 auth_method: " + in.authMethod);
  const std::string id = uuid::new_v4();
  // The local proxy wins over a URL: with useLocalProxy true and a proxyUrl given, the row gets a
  // NULL proxy_url and the flag set. An absent flag counts as false.
  const bool local = in.useLocalProxy.value_or(false);
  const std::optional<std::string> proxy = local ? std::nullopt : trimmed_or_none(in.proxyUrl);
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Columns left out here, such as use_tmux and the timestamps, take the table's own defaults.
  TRY(guard->execute("INSERT INTO remote_hosts (id, alias, hostname, port, username, auth_method, private_key_path, "
                     "proxy_url, use_local_proxy) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     id, in.alias, in.hostname, static_cast<std::int64_t>(in.port), in.username, in.authMethod,
                     in.privateKeyPath, proxy, local));
  return id;
}

Status<> set_remote_host_proxy_mode(const db::Database& db, const std::string& id, const std::string& mode,
                                    const std::optional<std::string>& proxy_url) {
  if (mode != "direct" && mode != "url" && mode != "local") return err("无效的代理模式: " + mode);
  // Both proxy columns are rewritten on every change, so no earlier choice lingers: "local" clears
  // the URL and "direct" clears both. "url" with a blank URL ends up storing the same as "direct".
  const std::optional<std::string> proxy = mode == "url" ? trimmed_or_none(proxy_url) : std::nullopt;
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("UPDATE remote_hosts SET proxy_url = ?2, use_local_proxy = ?3, updated_at = datetime('now', "
                     "'localtime') WHERE id = ?1",
                     id, proxy, mode == "local"));
  return ok_unit();
}

Status<> set_remote_host_use_tmux(const db::Database& db, const std::string& id, bool use_tmux) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("UPDATE remote_hosts SET use_tmux = ?2, updated_at = datetime('now', 'localtime') WHERE id = ?1",
                     id, use_tmux));
  return ok_unit();
}

Status<> record_connect(const db::Database& db, const std::string& id, const ConnectRecord& rec) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  // Only the fingerprint survives a none, through COALESCE. The other values are overwritten as
  // they come, so a connect that found no claude path sets the stored one to NULL.
  TRY(guard->execute(
      "UPDATE remote_hosts SET remote_claude_path = ?2, remote_claude_version = ?3, remote_home_dir = ?4, "
      "detected_tools = ?5, known_host_fingerprint = COALESCE(?6, known_host_fingerprint), last_connected_at = "
      "datetime('now', 'localtime'), updated_at = datetime('now', 'localtime') WHERE id = ?1",
      id, rec.claude_path, rec.claude_version, rec.home_dir, rec.detected_tools, rec.new_fingerprint));
  return ok_unit();
}

Status<> delete_remote_host_row(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("DELETE FROM remote_hosts WHERE id = ?1", id));
  return ok_unit();
}

}  // namespace brinvel::ssh
