/*
 * Declares the stored host, the input that creates one, the result of a connect, and the database
 * functions that move them to and from rows. Each field tuple ties members to outside names:
 * snake_case columns for the stored host, camelCase keys for the creation input. A host is created
 * first, and the id returned then selects its row in the later reads, updates and deletion.
 */
#pragma once
// Saved SSH destinations: the rows of `remote_hosts` and the record the
// interface shows. Secrets never live here (see ssh/credentials.h).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::ssh {

// Its columns added by later migrations (use_local_proxy, tool_paths) read
// leniently: a row written by other means may hold anything there.
struct RemoteHost {
  std::string id;
  std::string alias;
  std::string hostname;
  std::uint16_t port = 22;
  std::string username;
  std::string auth_method;
  std::optional<std::string> private_key_path;
  // Replaced by record_connect only when the connect brings a new one; creation does not set it.
  std::optional<std::string> known_host_fingerprint;
  std::optional<std::string> remote_claude_path;
  std::optional<std::string> remote_claude_version;
  std::optional<std::string> remote_home_dir;
  std::optional<std::string> detected_tools;
  // This initial value is the struct's own; create_remote_host never writes the column, so a new
  // row follows the table's default.
  bool use_tmux = true;
  // The functions here never store a URL together with use_local_proxy = true. With neither set,
  // the mode is "direct".
  std::optional<std::string> proxy_url;
  bool use_local_proxy = false;
  // None of the functions declared here writes this column; they only read it.
  std::optional<std::string> tool_paths;
  std::optional<std::string> last_connected_at;
  std::string created_at;
  std::string updated_at;
  // The SELECT list is made from these names, so each must be a real column of `remote_hosts`; a
  // name without one makes both the list and the single read fail.
  static constexpr auto fields = std::make_tuple(
      field("id", &RemoteHost::id), field("alias", &RemoteHost::alias), field("hostname", &RemoteHost::hostname),
      field("port", &RemoteHost::port), field("username", &RemoteHost::username),
      field("auth_method", &RemoteHost::auth_method), field("private_key_path", &RemoteHost::private_key_path),
      field("known_host_fingerprint", &RemoteHost::known_host_fingerprint),
      field("remote_claude_path", &RemoteHost::remote_claude_path),
      field("remote_claude_version", &RemoteHost::remote_claude_version),
      field("remote_home_dir", &RemoteHost::remote_home_dir), field("detected_tools", &RemoteHost::detected_tools),
      field("use_tmux", &RemoteHost::use_tmux), field("proxy_url", &RemoteHost::proxy_url),
      field("use_local_proxy", &RemoteHost::use_local_proxy).lenient(),
      field("tool_paths", &RemoteHost::tool_paths).lenient(),
      field("last_connected_at", &RemoteHost::last_connected_at), field("created_at", &RemoteHost::created_at),
      field("updated_at", &RemoteHost::updated_at));
};

// What a caller supplies for a new host. The id is not part of it: create_remote_host generates
// one and returns it.
struct CreateRemoteHostInput {
  std::string alias;
  std::string hostname;
  std::uint16_t port = 22;
  std::string username;
  // Must satisfy is_auth_method, or creation fails before the database is touched.
  std::string authMethod;
  std::optional<std::string> privateKeyPath;
  std::optional<std::string> proxyUrl;
  // When true, proxyUrl is ignored; none means false.
  std::optional<bool> useLocalProxy;
  static constexpr const char* record_name = "CreateRemoteHostInput";
  // The private key path is the one field decoded through another type, which accepts a blank or a
  // home file path; the member itself stays a plain optional string.
  static constexpr auto fields = std::make_tuple(
      field("alias", &CreateRemoteHostInput::alias), field("hostname", &CreateRemoteHostInput::hostname),
      field("port", &CreateRemoteHostInput::port), field("username", &CreateRemoteHostInput::username),
      field("authMethod", &CreateRemoteHostInput::authMethod),
      field("privateKeyPath", &CreateRemoteHostInput::privateKeyPath).as<std::optional<BlankOr<HomeFilePath>>>(),
      field("proxyUrl", &CreateRemoteHostInput::proxyUrl), field("useLocalProxy", &CreateRemoteHostInput::useLocalProxy));
};

// What a finished connect learned, written back onto the row.
struct ConnectRecord {
  // None here clears what an earlier connect stored, so a caller must fill in everything it still
  // knows, not just what changed.
  std::optional<std::string> claude_path;
  std::optional<std::string> claude_version;
  std::string home_dir;
  std::optional<std::string> detected_tools;  // compact JSON
  std::optional<std::string> new_fingerprint;  // none keeps the stored one
};

// "key", "agent" or "password".
bool is_auth_method(const std::string& method);

// Ordered by alias, ascending.
Result<std::vector<RemoteHost>> db_list_remote_hosts(const db::Database& db);
Result<std::optional<RemoteHost>> db_get_remote_host(const db::Database& db, const std::string& id);
// Returns the new row's id. Alias, hostname and username are stored as given, without trimming.
Result<std::string> create_remote_host(const db::Database& db, const CreateRemoteHostInput& input);
// `mode` is "direct", "url" or "local", anything else is an error; `proxy_url` matters only for
// "url".
Status<> set_remote_host_proxy_mode(const db::Database& db, const std::string& id, const std::string& mode,
                                    const std::optional<std::string>& proxy_url);
Status<> set_remote_host_use_tmux(const db::Database& db, const std::string& id, bool use_tmux);
// Also sets last_connected_at and updated_at to the local time, so it belongs after a connect that
// succeeded.
Status<> record_connect(const db::Database& db, const std::string& id, const ConnectRecord& rec);
Status<> delete_remote_host_row(const db::Database& db, const std::string& id);

}  // namespace brinvel::ssh
