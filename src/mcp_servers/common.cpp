/*
 * Holds the building blocks the agents' lists share: turning JSON entries into rows, building and
 * checking entries, and converting between JSON and plain maps or lists. Checks return an error
 * text meant for the user and change nothing. Reading is lenient and skips values of the wrong
 * type, while the checks on what is about to be saved refuse it. The functions keep no state, so
 * they can be called in any order.
 */
#include "mcp_servers/common.h"

#include <algorithm>

#include "base/json_access.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

McpServerInfo server_info_of(const std::string& name, const Json& e, const std::string& scope, bool disabled) {
  McpServerInfo i;
  i.name = name;
  read_shared_members(i, e);
  i.disabled = disabled;
  i.scope = scope;
  // A written "type" is taken as it stands. Without one the command decides, so an entry with
  // neither command nor url reads as "http" here, where codebuddy_server_info says "stdio".
  if (e.contains("type") && e["type"].is_string()) i.server_type = e["type"].get<std::string>();
  else i.server_type = i.command.empty() ? "http" : "stdio";
  return i;
}

Json stdio_entry(const std::string& command, const Strings& args, const StringMap& env, bool always_env) {
  Json e = Json::object();
  e["command"] = command;
  e["args"] = json_of(args);
  // `always_env` writes an empty "env" object too; otherwise the key is left out.
  if (always_env || !env.empty()) e["env"] = json_of(env);
  return e;
}

// Works on an existing entry and leaves its other keys alone; an emptied environment removes the
// old "env" instead of keeping stale values.
void put_stdio_fields(Json& e, const std::string& command, const Strings& args, const StringMap& env) {
  e["command"] = command;
  e["args"] = json_of(args);
  if (env.empty()) e.erase("env");
  else e["env"] = json_of(env);
}

// Missing fields are fine, wrong types are not: {} passes, {"args":[1]} does not.
bool stdio_fields_well_formed(const Json& e) {
  if (!e.is_object()) return false;
  if (e.contains("command") && !e["command"].is_string()) return false;
  if (e.contains("args")) {
    if (!e["args"].is_array()) return false;
    for (auto& a : e["args"])
      if (!a.is_string()) return false;
  }
  if (e.contains("env")) {
    if (!e["env"].is_object()) return false;
    for (auto& [k, v] : e["env"].items())
      if (!v.is_string()) return false;
  }
  return true;
}

Json compact_stdio_entry(const std::string& command, const Strings& args, const StringMap& env) {
  Json e = stdio_entry(command, args, env, false);
  if (args.empty()) e.erase("args");
  return e;
}

Json http_entry(const std::string& type, const std::string& url, const StringMap& headers) {
  Json e = Json::object();
  e["type"] = type;
  e["url"] = url;
  if (!headers.empty()) e["headers"] = json_of(headers);
  return e;
}

Status<> fits_agents(const StringMap& env, const StringMap& headers) {
  auto holds = [](const std::string& s, std::string_view marks) { return s.find_first_of(marks) != std::string::npos; };
  // The lengths are given because a view built from the bare literal would end at the first NUL
  // and lose that character.
  static constexpr std::string_view kNul("\0", 1), kNulOrEquals("=\0", 2), kBreakOrNul("\r\n\0", 3);
  for (const auto& [name, value] : env) {
    // A name such as "A=B" would reach the server as A with a value starting "B=".
    if (name.empty() || holds(name, kNulOrEquals))
      return err("环境变量名「" + text::nul_shown(name) + "」不能为空，也不能含 = 或 NUL：启动服务器时会在第一个 = 处拆开，未保存");
    if (holds(value, kNul)) return err("环境变量 " + name + " 的值含 NUL，服务器无法以它启动，未保存");
  }
  static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    // Spelled-out ASCII ranges do not depend on the locale. "X-Api-Key" passes; "X Key" fails on
    // the space, and an empty name is refused.
    const bool token = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             kTokenMarks.find(c) != std::string_view::npos;
    });
    if (!token) return err("请求头名「" + text::nul_shown(name) + "」不是合法的请求头名（只能含字母、数字和 !#$%&'*+-.^_`|~），未保存");
    // A line break would end the header early and let the rest of the value pass for another
    // header.
    if (holds(value, kBreakOrNul)) return err("请求头「" + name + "」的值含换行或 NUL，不能作为请求头发送，未保存");
  }
  return ok_unit();
}

Status<> fits_agents(const ServerSpec& server) {
  if (auto* s = std::get_if<StdioServer>(&server)) return fits_agents(s->env, {});
  return fits_agents({}, std::get<HttpServer>(server).headers);
}

Status<> check_entry(const ServerSpec& server, bool replacing) {
  // An entry filed under "" cannot be addressed by the interface.
  if (name_of(server).empty()) return err("Server 名称不能为空");
  if (auto* s = std::get_if<StdioServer>(&server)) {
    // An empty command is refused only for a new entry; a url is required in both cases.
    if (!replacing && s->command.empty()) return err("命令不能为空");
    return ok_unit();
  }
  if (std::get<HttpServer>(server).url.empty()) return err("URL 不能为空");
  return ok_unit();
}

Json shared_entry(const ServerSpec& server, bool replacing) {
  // When replacing, "env" is written even if empty.
  if (auto* s = std::get_if<StdioServer>(&server)) return stdio_entry(s->command, s->args, s->env, replacing);
  const auto& h = std::get<HttpServer>(server);
  return http_entry(h.server_type, h.url, h.headers);
}

std::string exists_msg(const std::string& name) { return "Server \"" + name + "\" 已存在"; }
std::string missing_msg(const std::string& name) { return "Server \"" + name + "\" 不存在"; }

bool blank(const std::string& s) { return text::trim(s).empty(); }
bool blank(const OptText& s) { return !s || blank(*s); }

Result<OptText> project_of_scope(const std::string& scope, const OptText& project) {
  // Any other scope drops the project, even one that was given.
  if (scope != "project") return OptText{};
  if (blank(project)) return err("项目级 MCP 需要提供项目路径");
  TRY(fs::check_project_path(*project));
  return project;
}

std::string project_file_on_host(const std::string& project, const std::string& relative) {
  std::string p = project;
  while (!p.empty() && p.back() == '/') p.pop_back();
  // With the trailing slashes gone, "/srv/app//" gives "/srv/app/.mcp.json", and "/" gives
  // "/.mcp.json".
  return p + "/" + relative;
}

// Members that are not strings are left out: {"a":"x","b":1} gives only a.
StringMap string_members(const Json& v) {
  StringMap out;
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  return out;
}

Strings string_elements(const Json& v) {
  Strings out;
  if (v.is_array())
    for (auto& e : v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Json json_of(const StringMap& m) {
  // Starting from an object makes an empty map {} rather than null; the list version starts from
  // an array for the same reason.
  Json o = Json::object();
  for (auto& [k, v] : m) o[k] = v;
  return o;
}

Json json_of(const Strings& v) {
  Json a = Json::array();
  for (auto& s : v) a.push_back(s);
  return a;
}

Result<remote::RemoteExec> host_exec(const RemoteShells& hosts, const std::string& host, const std::string& command) {
  // Without a shell for the host the error returns here and the command is not run.
  TRY_ASSIGN(auto shell, remote::remote_shell_for(hosts, host));
  return shell->exec(command);
}

}  // namespace brinvel::mcp_servers
