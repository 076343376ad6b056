#include "ssh/hosts.h"

#include "base/text.h"
#include "base/uuid.h"
#include "database/sqlite.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kColumns =
    "id, alias, hostname, port, username, auth_method, private_key_path, known_host_fingerprint, "
    "remote_claude_path, remote_claude_version, remote_home_dir, detected_tools, use_tmux, last_connected_at, "
    "created_at, updated_at, proxy_url, use_local_proxy, tool_paths";

Result<RemoteHost> remote_host_from_row(const db::Statement& st) {
  RemoteHost h;
  TRY_ASSIGN(h.id, st.text(0));
  TRY_ASSIGN(h.alias, st.text(1));
  TRY_ASSIGN(h.hostname, st.text(2));
  TRY_ASSIGN(auto port, st.int64(3));
  h.port = static_cast<std::uint16_t>(port);  // narrowed as stored: the row was written by us
  TRY_ASSIGN(h.username, st.text(4));
  TRY_ASSIGN(h.auth_method, st.text(5));
  TRY_ASSIGN(h.private_key_path, st.opt_text(6));
  TRY_ASSIGN(h.known_host_fingerprint, st.opt_text(7));
  TRY_ASSIGN(h.remote_claude_path, st.opt_text(8));
  TRY_ASSIGN(h.remote_claude_version, st.opt_text(9));
  TRY_ASSIGN(h.remote_home_dir, st.opt_text(10));
  TRY_ASSIGN(h.detected_tools, st.opt_text(11));
  TRY_ASSIGN(auto tmux, st.int64(12));
  h.use_tmux = tmux != 0;
  TRY_ASSIGN(h.last_connected_at, st.opt_text(13));
  TRY_ASSIGN(h.created_at, st.text(14));
  TRY_ASSIGN(h.updated_at, st.text(15));
  TRY_ASSIGN(h.proxy_url, st.opt_text(16));
  // Columns added by later migrations read leniently: a row written by other
  // means may hold anything there.
  auto local = st.opt_int64(17);
  h.use_local_proxy = local.ok() && local->has_value() && **local != 0;
  auto paths = st.opt_text(18);
  if (paths.ok()) h.tool_paths = std::move(*paths);
  return h;
}

std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t(text::trim(*v));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool is_auth_method(const std::string& method) {
  return method == "key" || method == "agent" || method == "password";
}

Result<std::vector<RemoteHost>> db_list_remote_hosts(const db::Database& db) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st,
             guard->prepare(std::string("SELECT ") + kColumns + " FROM remote_hosts ORDER BY alias ASC"));
  std::vector<RemoteHost> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(auto h, remote_host_from_row(st));
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::optional<RemoteHost>> db_get_remote_host(const db::Database& db, const std::string& id) {
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY_ASSIGN(db::Statement st, guard->prepare(std::string("SELECT ") + kColumns + " FROM remote_hosts WHERE id = ?1"));
  TRY(st.bind(1, id));
  TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<RemoteHost>{};
  TRY_ASSIGN(auto h, remote_host_from_row(st));
  return std::optional<RemoteHost>{std::move(h)};
}

Result<std::string> create_remote_host(const db::Database& db, const CreateRemoteHostInput& in) {
  if (!is_auth_method(in.authMethod)) return err("无效的 auth_method: " + in.authMethod);
  const std::string id = uuid::new_v4();
  const bool local = in.useLocalProxy.value_or(false);
  const std::optional<std::string> proxy = local ? std::nullopt : trimmed_or_none(in.proxyUrl);
  TRY_ASSIGN(auto guard, db::lock_conn(db.conn));
  TRY(guard->execute("INSERT INTO remote_hosts (id, alias, hostname, port, username, auth_method, private_key_path, "
                     "proxy_url, use_local_proxy) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     id, in.alias, in.hostname, static_cast<std::int64_t>(in.port), in.username, in.authMethod,
                     in.privateKeyPath, proxy, local));
  return id;
}

Status<> set_remote_host_proxy_mode(const db::Database& db, const std::string& id, const std::string& mode,
                                    const std::optional<std::string>& proxy_url) {
  if (mode != "direct" && mode != "url" && mode != "local") return err("无效的代理模式: " + mode);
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
