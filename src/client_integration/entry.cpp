/*
 * Holds the shared groundwork for connecting clients: finding the companion binary, replacing and
 * deleting access tokens by name, choosing Claude Code's configuration file, and editing one entry
 * two keys deep in a JSON file. The JSON edits go through the remote document functions with an
 * empty host list and a local path, so local files get the same handling as remote ones. Removal
 * reads first and starts an edit only when the entry is present. Lookups used for information
 * treat an unreadable file as having no entry, whereas edits return the error.
 */
#include "client_integration/entry.h"
#include "agents/paths.h"

#include <unistd.h>

#include <mutex>
#include <system_error>

#include "app/instance.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "codex_app_server/service.h"
#include "mcp_host/tokens.h"
#include "remote/agent_file.h"

namespace brinvel::client_integration {

namespace {

// A function-local static is built once, on first use, even with several threads, so the returned
// reference stays valid for the rest of the program.
const remote::RemoteShells& no_hosts() {
  static const remote::RemoteShells hosts;
  return hosts;
}

// The label is the bare file name: a path ending in ".cursor/mcp.json" is labelled "mcp.json".
remote::AgentFile agent_file(const stdfs::path& path) {
  remote::AgentFile f;
  f.local = path;
  f.label = path.filename().string();
  f.final_newline = false;
  return f;
}

}  // namespace

// Knows just two names: "brinvel-dev" gives "brinvel", and anything else gives "brinvel-dev".
std::string other_flavour_entry_name(const std::string& entry_name) {
  return entry_name == "brinvel-dev" ? "brinvel" : "brinvel-dev";
}

// Looks for the plain name beside the executable first, then for a name with a suffix in
// "binaries".
std::optional<stdfs::path> find_mcp_sidecar_binary(bool dev, const stdfs::path& exe_dir) {
  // An empty directory would turn the names below into relative paths, and the search would depend
  // on the working directory.
  if (exe_dir.empty()) return std::nullopt;
  std::error_code ec;
  auto direct = exe_dir / (dev ? "brinvel-mcp-dev" : "brinvel-mcp");
  if (stdfs::exists(direct, ec)) return direct;
  auto bins = exe_dir / "binaries";
  if (!stdfs::is_directory(bins, ec)) return std::nullopt;
  stdfs::directory_iterator it(bins, ec), end;
  // The increment reports failure through ec instead of throwing, and an error ends the search as
  // if nothing matched. Directory order is unspecified, so with several matches any of them may be
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    // The release prefix is also a prefix of the dev names: "brinvel-mcp-dev-x86_64" starts with
    // "brinvel-mcp-" too. Without the second test a release instance could pick up the dev
    // companion.
    bool match = dev ? name.starts_with("brinvel-mcp-dev-")
                     : name.starts_with("brinvel-mcp-") && !name.starts_with("brinvel-mcp-dev-");
    if (match) return it->path();
  }
  return std::nullopt;
}

// On Linux this link points to the running program. If it cannot be read the result is an empty
// path, which find_mcp_sidecar_binary answers with "not found".
stdfs::path current_exe_dir() {
  std::error_code ec;
  auto exe = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : exe.parent_path();
}

Result<stdfs::path> resolve_mcp_sidecar(const InstanceContext& ctx) {
  bool dev = is_dev_identifier(ctx.identifier);
  if (auto found = find_mcp_sidecar_binary(dev, ctx.exe_dir)) return *found;
  return err(std::string("未找到 ") + (dev ? "brinvel-mcp-dev" : "brinvel-mcp") +
             " sidecar 二进制（dev 模式请先跑 `node scripts/build-brinvel-mcp " + (dev ? "--dev" : "") + "`）");
}

stdfs::path mcp_rpc_endpoint_file_path(const stdfs::path& data_dir, std::optional<std::uint32_t> instance) {
  return app::mcp_endpoint_file(data_dir, instance);
}

// A requested name is trimmed, and a blank one falls back to the default: "  Work " becomes
// "Work", "   " becomes the default name.
Result<IntegrationToken> ensure_integration_token(const db::Database& db, const OptText& requested,
                                                  const std::string& default_name, const OptList& scope,
                                                  const OptList& ip_allowlist) {
  std::string name = default_name;
  if (requested) {
    auto trimmed = std::string(text::trim(*requested));
    if (!trimmed.empty()) name = trimmed;
  }
  // Deleting has to come before creating, since it goes by name and would otherwise take the new
  // token along. It also leaves the name with a single token, which is what lets a disconnect find
  // it by name.
  TRY_ASSIGN(auto replaced, mcp_host::db_delete_mcp_tokens_named(db, name));
  TRY_ASSIGN(auto created, mcp_host::db_create_mcp_token(db, name, scope, ip_allowlist));
  return IntegrationToken{created.token, created.id, created.name, replaced};
}

// Counts only the deletions that succeed: of three tokens with this name, one of which cannot be
// deleted, it returns 2. Zero can mean that none matched or that the list could not be read.
std::uint64_t delete_integration_tokens(const db::Database& db, const std::string& name) {
  auto tokens = mcp_host::db_list_mcp_tokens(db);
  if (!tokens.ok()) return 0;
  std::uint64_t deleted = 0;
  for (const auto& t : *tokens)
    if (t.name == name && mcp_host::db_delete_mcp_token(db, t.id).ok()) ++deleted;
  return deleted;
}

Result<stdfs::path> home_dir_or_error() {
  auto home = env::home_dir();
  if (!home) return err("找不到用户主目录");
  return *home;
}

// An empty variable counts as unset, and the home directory is used.
Result<stdfs::path> claude_integration_dir() {
  // The entry goes where the Claude Code this instance starts will look, even
  // before that directory exists: agents::claude_json_path answers where an
  // existing file is, which is another question.
  if (auto dir = process::effective_env(agents::kClaude.home_var); dir && !dir->empty()) return stdfs::path(*dir);
  return home_dir_or_error();
}

// Also serves as the check of scope and project path before a token is made. The directory matters
// only for "user"; "project" ignores it and uses the project's own path, which must be given and
// pass the check.
Result<stdfs::path> claude_mcp_config_file(const stdfs::path& dir, const std::string& scope,
                                           const OptText& project_path) {
  if (scope == "user") return dir / ".claude.json";
  if (scope == "project") {
    if (!project_path) return AppError::invalid_input("project 作用域必须传 project_path");
    TRY(fs::check_project_path(*project_path));
    return stdfs::path(*project_path) / ".mcp.json";
  }
  return AppError::invalid_input("未知作用域 " + scope);
}

Result<Json> read_json_object_file(const stdfs::path& path) {
  return remote::read_document(no_hosts(), remote::Where{}, agent_file(path));
}

// Makes room for the value by replacing whatever is not an object on the way. With "mcp" and "a",
// {"x":1} becomes {"x":1,"mcp":{"a":value}}, while {"mcp":5} loses the 5. Sibling keys at both
// levels stay.
void set_json_path(Json& doc, const std::string& key1, const std::string& key2, Json value) {
  if (!doc.is_object()) doc = Json::object();
  auto& level = doc[key1];
  if (!level.is_object()) level = Json::object();
  level[key2] = std::move(value);
}

Result<std::string> upsert_json_entry(const stdfs::path& path, const std::string& key1, const std::string& key2,
                                      Json value) {
  TRY(remote::edit_document(no_hosts(), remote::Where{}, agent_file(path), [&](Json& doc) -> Status<> {
    set_json_path(doc, key1, key2, value);
    return ok_unit();
  }));
  return path.string();
}

Result<std::pair<std::string, bool>> remove_json_mcp_entry(const stdfs::path& path, const std::string& key1,
                                                           const std::string& key2) {
  using Out = std::pair<std::string, bool>;
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return Out{path.string(), false};
  bool removed = false;
  // Read first so that a file without the entry is left exactly as it is.
  TRY_ASSIGN(auto doc, read_json_object_file(path));
  auto has = [&](const Json& d) {
    return d.is_object() && d.contains(key1) && d.at(key1).is_object() && d.at(key1).contains(key2);
  };
  if (!has(doc)) return Out{path.string(), false};
  TRY(remote::edit_document(no_hosts(), remote::Where{}, agent_file(path), [&](Json& d) -> Status<> {
    // Tests again on the document being edited, which may differ from the one read above. Erasing
    // only after this test also avoids creating an empty object under key1.
    removed = has(d);
    if (removed) d[key1].erase(key2);
    return ok_unit();
  }));
  return Out{path.string(), removed};
}

// A missing file, one that cannot be read and a missing key all give an empty result. An entry
// stored as null is still a value, so json_path_exists returns true for it.
std::optional<Json> json_path_value(const stdfs::path& path, const std::string& key1, const std::string& key2) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return std::nullopt;
  auto doc = read_json_object_file(path);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  auto l1 = doc->find(key1);
  if (l1 == doc->end() || !l1->is_object()) return std::nullopt;
  auto l2 = l1->find(key2);
  if (l2 == l1->end()) return std::nullopt;
  return *l2;
}

bool json_path_exists(const stdfs::path& path, const std::string& key1, const std::string& key2) {
  return json_path_value(path, key1, key2).has_value();
}

// The entry for clients that start the companion themselves: the token and the endpoint file's
// path reach it as environment variables, not as arguments.
Json stdio_mcp_entry(const std::string& companion, const std::string& token, const std::string& endpoint_file) {
  Json env = Json::object();
  env["BRINVEL_RPC_ENDPOINT"] = endpoint_file;
  env["BRINVEL_TOKEN"] = token;
  Json e = Json::object();
  e["command"] = companion;
  e["env"] = env;
  return e;
}

Result<std::string> upsert_claude_stdio_entry(const stdfs::path& dir, const std::string& companion,
                                              const std::string& token, const std::string& entry_name,
                                              const std::string& scope, const OptText& project_path,
                                              const std::string& endpoint_file) {
  TRY_ASSIGN(auto file, claude_mcp_config_file(dir, scope, project_path));
  return upsert_json_entry(file, "mcpServers", entry_name, stdio_mcp_entry(companion, token, endpoint_file));
}

Result<std::pair<std::string, bool>> remove_claude_mcp_entry(const stdfs::path& dir, const std::string& entry_name,
                                                             const std::string& scope, const OptText& project_path) {
  TRY_ASSIGN(auto file, claude_mcp_config_file(dir, scope, project_path));
  return remove_json_mcp_entry(file, "mcpServers", entry_name);
}

}  // namespace brinvel::client_integration
