/*
 * Tells the list engine how Antigravity keeps its MCP servers: which file belongs to a level, and
 * how an entry is read, built, changed and switched off. The engine reaches these functions
 * through the table of antigravity_mcp_list. Beside it, two functions read and replace the user
 * file on this machine as plain text, without the table. Both ways of writing make the
 * configuration directory first.
 */
#include "mcp_servers/antigravity.h"

#include "agents/remote_files.h"
#include "base/env.h"
#include "base/file_read.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

namespace {

constexpr const char* kLabel = "mcp_config.json";

Result<AgentFile> file_of(const ListSite& site, Level level) {
  AgentFile f{.local = {}, .remote = {}, .remote_is_expression = false, .label = kLabel, .final_newline = true};
  // The level is asked before the site: a project file gets its local and its remote path at once,
  // while a user file gets only the one its site needs.
  if (level == Level::Project) {
    const std::string project = site.project.value_or("");
    TRY(fs::check_project_path(project));
    f.local = stdfs::path(project) / ".agents" / "mcp_config.json";
    f.remote = project_file_on_host(project, ".agents/mcp_config.json");
  } else if (site.where.is_remote()) {
    f.remote = std::string(agents::kAntigravityRemoteConfigDir) + "/mcp_config.json";
    f.remote_is_expression = true;
  } else {
    TRY_ASSIGN(f.local, antigravity_mcp_config_path());
  }
  return f;
}

Status<> ensure_config_dir() {
  TRY_ASSIGN(auto dir, antigravity_config_dir());
  std::error_code ec;
  // A plain file in the directory's place gets a message of its own. create_directories sets ec
  // anew, so an error from these two probes does not reach the test below.
  if (stdfs::exists(dir, ec) && !stdfs::is_directory(dir, ec))
    return err("Antigravity 配置目录被同名文件占用：" + dir.string());
  stdfs::create_directories(dir, ec);
  if (ec) return err("创建 Antigravity 配置目录失败（" + dir.string() + "）：" + AppError::io_message(ec));
  return ok_unit();
}

// Antigravity does not make its folders before it writes: an edit does.
Status<> prepare(const ListSite& site, Level level, const AgentFile& f) {
  // Folders are made only on this machine; for a remote site nothing is done here.
  if (site.where.is_remote()) return ok_unit();
  if (level == Level::User) return ensure_config_dir();
  std::error_code ec;
  stdfs::create_directories(f.local.parent_path(), ec);
  if (ec) return err("创建目录失败（" + f.local.parent_path().string() + "）: " + AppError::io_message(ec));
  return ok_unit();
}

// A new remote entry is written with "serverUrl", not the older "httpUrl". Without headers it is
// just {"serverUrl": url}.
Json new_entry(const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) return compact_stdio_entry(s->command, s->args, s->env);
  // The entry has no transport key: Antigravity tells the kinds apart itself.
  const auto& h = std::get<HttpServer>(server);
  Json e = Json::object();
  e["serverUrl"] = h.url;
  if (!h.headers.empty()) e["headers"] = json_of(h.headers);
  return e;
}

// Changes the entry in place, so that members the form does not know survive. Only the keys of the
// other kind are removed; erasing a missing key does nothing.
void reshape(Json& e, const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    for (auto k : {"serverUrl", "httpUrl", "headers", "authProviderType", "oauth"}) e.erase(k);
    put_stdio_fields(e, s->command, s->args, s->env);
    return;
  }
  const auto& h = std::get<HttpServer>(server);
  // "oauth" and "authProviderType" stay, since they belong to a remote entry. The old address key
  // goes: {"httpUrl": "a"} updated to "b" becomes {"serverUrl": "b"}.
  for (auto k : {"command", "args", "env", "httpUrl"}) e.erase(k);
  e["serverUrl"] = h.url;
  // Empty headers remove the member, so old headers do not outlive the update.
  if (h.headers.empty()) e.erase("headers");
  else e["headers"] = json_of(h.headers);
}

// The switch is a member of the entry itself, at either level; antigravity_server_info reads it
// back.
Status<> toggle(const ListSite& site, Level level, const std::string& name, bool disabled) {
  return toggle_entry_key(antigravity_mcp_list(), site, level, name, "disabled", true, disabled);
}

}  // namespace

// The table is built on the first call and lives as long as the program, so the reference may be
// kept.
const McpListTable& antigravity_mcp_list() {
  static const McpListTable table{.file = file_of,
                                  .read = antigravity_server_info,
                                  .new_entry = new_entry,
                                  .reshape = reshape,
                                  .toggle = toggle,
                                  .prepare = prepare};
  return table;
}

Result<stdfs::path> antigravity_config_dir() {
  auto home = env::home_dir();
  if (!home) return err("无法获取用户主目录");
  return *home / ".gemini" / "config";
}

Result<stdfs::path> antigravity_mcp_config_path() {
  TRY_ASSIGN(auto dir, antigravity_config_dir());
  return dir / "mcp_config.json";
}

// Reads leniently: an entry that is not an object still gives a row with its name and scope.
McpServerInfoCamel antigravity_server_info(const std::string& name, const Json& e, const std::string& scope) {
  McpServerInfoCamel i;
  i.name = name;
  i.scope = scope;
  if (e.is_object()) {
    read_shared_members(i, e, false);
    // Only the boolean true switches off; the text "true" leaves the server on.
    i.disabled = e.contains("disabled") && e["disabled"].is_boolean() && e["disabled"].get<bool>();
    // "serverUrl" wins whenever present, even when it is not text.
    const char* key = e.contains("serverUrl") ? "serverUrl" : "httpUrl";
    if (e.contains(key) && e[key].is_string()) i.url = e[key].get<std::string>();
  }
  // The command decides the kind, so it must have been read by now. An entry with both a command
  // and an address counts as "stdio".
  i.server_type = i.command.empty() ? "http" : "stdio";
  return i;
}

Result<std::string> read_antigravity_mcp_config() {
  TRY_ASSIGN(auto path, antigravity_mcp_config_path());
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return std::string();
  // Read as every agent's settings file is: a FIFO or an oversized file is
  // refused at once, naming it, instead of a hang or a whole read.
  auto text = fs::read_settings_file(path);
  // A file that is there but cannot be read is an error, not "", so an editor does not show it as
  // empty.
  if (!text.ok()) return err("读取 " + path.string() + " 失败: " + text.error().text());
  return std::move(*text);
}

Status<> write_antigravity_mcp_config(const std::string& content) {
  // Blank text skips the check and is written as it is. Otherwise parsing is only a test: the
  // user's own text is stored, with its spacing and key order.
  if (!blank(content)) {
    if (auto parsed = parse_json(content); !parsed.ok())
      return AppError::invalid_input("mcp_config.json 的内容" + parsed.error().message() + "，未写入");
  }
  // Comes after the check, so refused text leaves no new directory behind.
  TRY(ensure_config_dir());
  TRY_ASSIGN(auto path, antigravity_mcp_config_path());
  fs::UpdateOptions options;
  // A file created here is open to its owner only, as env values and headers can hold keys.
  options.write.new_file_mode = 0600;
  // The old content is ignored: the new text replaces the file whole.
  auto written = fs::update_file(
      path, [&](const std::optional<std::string>&) -> Result<std::optional<std::string>> { return {content}; },
      options);
  if (!written.ok()) return err("写入 mcp_config.json 失败: " + written.error().text());
  return ok_unit();
}

}  // namespace brinvel::mcp_servers
