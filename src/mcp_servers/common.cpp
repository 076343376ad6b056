#include "mcp_servers/common.h"

#include <algorithm>

#include "base/json_access.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"

namespace brinvel::mcp_servers {

McpServerInfoCamel camel(McpServerInfo i) {
  return McpServerInfoCamel{std::move(i.name), std::move(i.command), std::move(i.args),   std::move(i.env),
                            i.disabled,        std::move(i.scope),   std::move(i.server_type),
                            std::move(i.url),  std::move(i.headers)};
}

McpServerInfo server_info_of(const std::string& name, const Json& e, const std::string& scope, bool disabled) {
  McpServerInfo i;
  i.name = name;
  if (e.contains("command") && e["command"].is_string()) i.command = e["command"].get<std::string>();
  if (e.contains("args")) i.args = string_elements(e["args"]);
  if (e.contains("env")) i.env = string_members(e["env"]);
  i.disabled = disabled;
  i.scope = scope;
  if (e.contains("type") && e["type"].is_string()) i.server_type = e["type"].get<std::string>();
  else i.server_type = i.command.empty() ? "http" : "stdio";
  if (e.contains("url") && e["url"].is_string()) i.url = e["url"].get<std::string>();
  if (e.contains("headers")) i.headers = string_members(e["headers"]);
  return i;
}

Json stdio_entry(const std::string& command, const Strings& args, const StringMap& env, bool always_env) {
  Json e = Json::object();
  e["command"] = command;
  e["args"] = json_of(args);
  if (always_env || !env.empty()) e["env"] = json_of(env);
  return e;
}

void put_stdio_fields(Json& e, const std::string& command, const Strings& args, const StringMap& env) {
  e["command"] = command;
  e["args"] = json_of(args);
  if (env.empty()) e.erase("env");
  else e["env"] = json_of(env);
}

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

bool blank(const std::string& s) { return text::trim(s).empty(); }
bool blank(const OptText& s) { return !s || blank(*s); }

Result<OptText> project_of_scope(const std::string& scope, const OptText& project) {
  if (scope != "project") return OptText{};
  if (blank(project)) return err("项目级 MCP 需要提供项目路径");
  return project;
}

Where where_of(const OptText& workspace_id) {
  if (!workspace_id) return {};
  return Where{remote::remote_host_of(*workspace_id)};
}

Result<Json> parse_document(const std::string& raw, const std::string& label) {
  return parse_settings_document(raw, "解析 " + label + " 失败: ");
}

std::string document_text(const Json& doc, bool final_newline) {
  std::string s = sorted_keys(doc).dump(2, ' ', false, Json::error_handler_t::replace);
  if (final_newline) s.push_back('\n');
  return s;
}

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
  TRY_ASSIGN(auto shell, remote::remote_shell_for(hosts, host));
  return shell->exec(command);
}

namespace {

// The host's shell expands only our own fixed expressions; a user's path is
// one single-quoted word ("$HOME" at its start stays expandable).
std::string remote_word(const AgentFile& f) {
  if (f.remote_is_expression) return "\"" + f.remote + "\"";
  return remote::remote_path_word(f.remote);
}

Result<std::optional<std::string>> remote_read(remote::RemoteShell& shell, const AgentFile& f) {
  return shell.read_word_if_present(remote_word(f), f.remote);
}

// A temporary beside the target moved over it: the target is whole or
// untouched. A new file is private; an existing one keeps its mode.
Status<> remote_write(remote::RemoteShell& shell, const AgentFile& f, const std::string& text) {
  const std::string word = remote_word(f);
  const std::string backup = f.remote_backup ? "{ [ ! -f \"$p\" ] || cp -p \"$p\" \"$p.bak\"; } && " : "";
  const std::string script = "umask 077; p=" + word +
                             "; mkdir -p \"$(dirname \"$p\")\" && t=\"$p.brinvel-tmp.$$\" && cat > \"$t\" && "
                             "{ [ ! -e \"$p\" ] || chmod \"$(stat -c %a \"$p\" 2>/dev/null || echo 600)\" \"$t\"; } && " +
                             backup + "mv -f \"$t\" \"$p\" || { rm -f \"$t\"; exit 1; }";
  TRY_ASSIGN(auto r, shell.exec(script, text));
  if (r.status == -1) return err("远程写入 " + f.remote + " 未收到退出码：SSH 连接在写入过程中断开，文件未写入");
  if (r.status != 0)
    return err("远程写入失败 (exit=" + std::to_string(r.status) + ")：" + std::string(text::trim(r.err)));
  return ok_unit();
}

Result<Json> parse_existing(const std::optional<std::string>& text, const AgentFile& f) {
  if (!text) return Json::object();
  if (!f.parse_failure.empty()) return parse_settings_document(*text, f.parse_failure);
  return parse_document(*text, f.label);
}

}  // namespace

Result<std::optional<std::string>> read_text(const RemoteShells& hosts, const Where& w, const AgentFile& f) {
  if (w.remote()) {
    TRY_ASSIGN(auto shell, remote::remote_shell_for(hosts, *w.host));
    return remote_read(*shell, f);
  }
  std::error_code ec;
  if (!stdfs::exists(f.local, ec)) return std::optional<std::string>{};
  auto text = fs::read_file(f.local);
  if (!text.ok()) return err("读取 " + f.label + " 失败: " + text.error().text());
  return std::optional<std::string>(std::move(*text));
}

Result<Json> read_document(const RemoteShells& hosts, const Where& w, const AgentFile& f) {
  TRY_ASSIGN(auto text, read_text(hosts, w, f));
  return parse_existing(text, f);
}

Result<Json> read_document(remote::RemoteShell& shell, const AgentFile& f) {
  TRY_ASSIGN(auto text, remote_read(shell, f));
  return parse_existing(text, f);
}

Status<> write_text(remote::RemoteShell& shell, const AgentFile& f, const std::string& text) {
  return remote_write(shell, f, text);
}

Status<> edit_text(const RemoteShells& hosts, const Where& w, const AgentFile& f, const TextEdit& edit) {
  if (w.remote()) {
    TRY_ASSIGN(auto shell, remote::remote_shell_for(hosts, *w.host));
    TRY_ASSIGN(auto text, remote_read(*shell, f));
    TRY_ASSIGN(auto next, edit(text));
    return remote_write(*shell, f, next);
  }
  fs::UpdateOptions options;
  options.write.new_file_mode = 0600;
  auto written = fs::update_file(
      f.local,
      [&](const std::optional<std::string>& current) -> Result<std::optional<std::string>> {
        TRY_ASSIGN(auto next, edit(current));
        return std::optional<std::string>(std::move(next));
      },
      options);
  if (!written.ok()) return written.error();
  return ok_unit();
}

Status<> edit_document(const RemoteShells& hosts, const Where& w, const AgentFile& f, const DocumentEdit& edit) {
  return edit_text(hosts, w, f, [&](const std::optional<std::string>& current) -> Result<std::string> {
    TRY_ASSIGN(Json doc, parse_existing(current, f));
    TRY(edit(doc));
    return document_text(doc, f.final_newline);
  });
}

}  // namespace brinvel::mcp_servers
