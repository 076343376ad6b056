/*
 * Turns each list operation into words for `grok mcp`, runs them, and reads the result. Adds and
 * updates get their words from grok_add_words, which refuses bad input before anything runs.
 * grok_mcp_exec then picks a shell line on a connected host or a direct process on this machine,
 * both under kGrokTimeLimit. Changes are judged by the exit status alone, while a listing is
 * parsed as JSON by grok_mcp_list_servers. No configuration file is read or written here.
 */
#include "mcp_servers/grok.h"
#include "agents/paths.h"

#include <cstdlib>

#include "base/casefold.h"
#include "base/env.h"
#include "base/process.h"
#include "base/text.h"
#include "providers/enhanced_path.h"

namespace brinvel::mcp_servers {

namespace {

std::string trimmed(const std::string& s) { return std::string(text::trim(s)); }

std::string scope_flag(const OptText& scope) { return scope && text::fold_ascii(*scope) == "project" ? "project" : "user"; }

// Quoting keeps a word with spaces or shell characters in one piece: {"remove", "my srv"} becomes
// mcp 'remove' 'my srv'.
std::string joined_words(const Strings& words) {
  std::string s = "mcp";
  for (auto& w : words) s += " " + remote::shell_single_quote(w);
  return s;
}

Result<std::string> run_remote(const RemoteShells& hosts, const std::string& host, const Strings& words,
                               const OptText& project_path) {
  const std::string mcp = joined_words(words);
  // The && means grok does not run at all when the project directory cannot be entered. A local
  // run differs: it goes ahead without the directory.
  std::string line;
  if (!blank(project_path)) line = "cd " + remote::remote_path_word(*project_path) + " && ";
  // The host's own `timeout` bounds the run; exit 124 is its verdict.
  line += "timeout " + std::to_string(kGrokTimeLimit.count()) + " 'grok' " + mcp;
  TRY_ASSIGN(auto r, host_exec(hosts, host, line));
  if (r.status == 124)
    return err("远端命令超时（" + std::to_string(kGrokTimeLimit.count()) + "s）: grok " + mcp);
  if (r.status == 0) return r.out;
  // Standard error is preferred for the message; standard output stands in when the former is
  // blank.
  std::string detail = trimmed(r.err).empty() ? trimmed(r.out) : trimmed(r.err);
  return err("远端 grok mcp 执行失败（exit=" + std::to_string(r.status) + "）: " + detail);
}

// Drops the output of a successful run; a failure keeps its message.
Status<> run_change(const RemoteShells& hosts, const McpTarget& target, const Strings& words) {
  TRY(grok_mcp_exec(hosts, target.where(), words, target.project_path));
  return ok_unit();
}

// A word the form gives that lands where grok's parser reads options (a
// server's name or URL, an environment or header name): one that starts with
// "-" would be taken as an option of `grok mcp` (another scope, another
// transport, its help) instead of the name, so it is refused before any run.
enum class GrokWord { Name, EnvName, HeaderName, Url };
// An empty word passes, since blank names and URLs are refused by the callers with their own
// messages.
Status<> not_option_like(const std::string& word, GrokWord what) {
  if (word.empty() || word.front() != '-') return ok_unit();
  switch (what) {
    case GrokWord::Name: return err("名称「" + word + "」以 - 开头，grok 会把它当成选项，未执行");
    case GrokWord::EnvName: return err("环境变量名「" + word + "」以 - 开头，grok 会把它当成选项，未执行");
    case GrokWord::HeaderName: return err("请求头名「" + word + "」以 - 开头，grok 会把它当成选项，未执行");
    // Url leaves the switch for the return below, which also gives the function a result after the
    // switch.
    case GrokWord::Url: break;
  }
  return err("URL「" + word + "」以 - 开头，grok 会把它当成选项，未执行");
}

// A server's name: not blank, and no option.
Result<std::string> server_name(const std::string& name) {
  // Trimming comes first so that the word tested is the word sent: " -x" would otherwise pass the
  // check and arrive as "-x".
  const std::string n = trimmed(name);
  if (n.empty()) return err("名称不能为空");
  TRY(not_option_like(n, GrokWord::Name));
  return n;
}

Result<Strings> remove_words(const std::string& name) {
  TRY_ASSIGN(auto n, server_name(name));
  return Strings{"remove", n};
}


}  // namespace

Result<std::string> run_grok_mcp_local(const Strings& words, const OptText& cwd) {
  const std::string path = providers::build_enhanced_path();
  // Grok's own installation first, then the process's own PATH (the enhanced
  // one is computed once per process), then the enhanced one.
  std::optional<std::string> installed;
  if (auto own = agents::grok_installed_program()) installed = own->string();
  const std::string own_path = process::effective_env("PATH").value_or("");
  const auto found = agents::find_program(agents::kGrok, installed, own_path + ":" + path).program;
  // When nothing is found the bare executable name is still tried, and a failure to start is
  // reported from the run itself.
  const std::string program = found ? found->string() : std::string(agents::kGrok.executable);
  Strings args = {"mcp"};
  args.insert(args.end(), words.begin(), words.end());
  // The words go as an argument vector with no shell between, so they are not quoted as on a host.
  process::Command cmd(program, args);
  // The child gets the enhanced PATH even when grok was found elsewhere, so programs it starts are
  // looked up there as well.
  cmd.env["PATH"] = path;
  std::error_code ec;
  // The error_code overload reports a bad path as false instead of throwing; cwd is then left
  // unset.
  if (!blank(cwd) && stdfs::is_directory(*cwd, ec)) cmd.cwd = stdfs::path(*cwd);
  process::RunOptions options;
  options.timeout = kGrokTimeLimit;
  auto r = process::run(cmd, options);
  // This branch is for a run that could not start or finish in time. A run that ended with a
  // failing status is handled further down.
  if (!r.ok()) {
    if (r.error().kind == process::RunFailure::TimedOut)
      return err("grok mcp 执行失败: 超过 " + std::to_string(kGrokTimeLimit.count()) + " 秒未结束");
    return err("执行 grok mcp 失败（是否已安装 Grok CLI？）: " + r.error().message);
  }
  if (r->status.success()) return text::lossy_utf8(r->out);
  std::string e = trimmed(text::lossy_utf8(r->err));
  return err("grok mcp 执行失败: " + (e.empty() ? trimmed(text::lossy_utf8(r->out)) : e));
}

Result<std::string> grok_mcp_exec(const RemoteShells& hosts, const Where& w, const Strings& words,
                                  const OptText& project_path) {
  if (w.is_remote()) return run_remote(hosts, w.host(), words, project_path);
  return run_grok_mcp_local(words, project_path);
}

// Checks the types of an element's members before filling its record, so one bad element gives an
// error and no partial list.
Result<std::vector<McpServerInfo>> grok_mcp_list_servers(const std::string& listing) {
  auto read = parse_json(text::trim(listing));
  if (!read.ok()) return err("解析 MCP 列表失败: " + read.error().text());
  Json arr = std::move(read).value();
  if (!arr.is_array()) return err("解析 MCP 列表失败: 不是 JSON 数组");
  std::vector<McpServerInfo> out;
  auto fail = [](const std::string& why) { return err("解析 MCP 列表失败: " + why); };
  for (auto& e : arr) {
    if (!e.is_object()) return fail("元素不是对象");
    // A null member counts as absent, so "url": null is accepted and reads as no url.
    auto has = [&](const char* k) { return e.contains(k) && !e[k].is_null(); };
    if (!has("name") || !e["name"].is_string()) return fail("缺少 name");
    McpServerInfo i;
    i.name = e["name"].get<std::string>();
    for (const char* k : {"scope", "command", "url", "type"})
      if (has(k) && !e[k].is_string()) return fail(std::string(k) + " 不是字符串");
    if (has("enabled") && !e["enabled"].is_boolean()) return fail("enabled 不是布尔值");
    for (const char* k : {"env", "headers"})
      if (has(k)) {
        if (!e[k].is_object()) return fail(std::string(k) + " 不是对象");
        for (auto& [mk, mv] : e[k].items())
          if (!mv.is_string()) return fail(std::string(k) + " 的值不是字符串");
      }
    if (has("args")) {
      if (!e["args"].is_array()) return fail("args 不是数组");
      for (auto& a : e["args"])
        if (!a.is_string()) return fail("args 的元素不是字符串");
    }
    i.command = has("command") ? e["command"].get<std::string>() : "";
    // string_elements and string_members skip values that are not text, but the checks above have
    // already refused those, so nothing is lost silently.
    i.args = has("args") ? string_elements(e["args"]) : Strings{};
    i.env = has("env") ? string_members(e["env"]) : StringMap{};
    // A server is on unless "enabled" is false; an element without the key is on.
    i.disabled = has("enabled") && !e["enabled"].get<bool>();
    i.scope = has("scope") ? e["scope"].get<std::string>() : "user";
    i.url = has("url") ? e["url"].get<std::string>() : "";
    i.headers = has("headers") ? string_members(e["headers"]) : StringMap{};
    // A type that is not blank is kept exactly as written. Otherwise it is derived: an element
    // with a url gives "http", one without gives "stdio", even if both a url and a command are
    // present in the first case.
    if (has("type") && !trimmed(e["type"].get<std::string>()).empty()) i.server_type = e["type"].get<std::string>();
    else i.server_type = has("url") ? "http" : "stdio";
    out.push_back(std::move(i));
  }
  return out;
}

// Builds the words in the order options, name, then command or URL. A stdio server "fs" with
// command "npx", args ["-y","pkg"] and env A=1 gives add --scope user -e A=1 fs -- npx -y pkg when
// no scope is set.
Result<Strings> grok_add_words(const ServerSpec& server, const OptText& scope) {
  if (auto* s = std::get_if<StdioServer>(&server)) {
    if (trimmed(s->name).empty() || trimmed(s->command).empty()) return err("名称和命令不能为空");
    TRY_ASSIGN(auto name, server_name(s->name));
    Strings w = {"add", "--scope", scope_flag(scope)};
    TRY(fits_agents(server));
    // The env is an ordered map, so the same server gives the same words each time.
    for (auto& [k, v] : s->env) {
      TRY(not_option_like(k, GrokWord::EnvName));
      w.push_back("-e");
      w.push_back(k + "=" + v);
    }
    w.push_back(name);
    // The "--" ends grok's own options, which is why the command and its arguments may start with
    // "-" and are not tested with not_option_like.
    w.push_back("--");
    w.push_back(trimmed(s->command));
    w.insert(w.end(), s->args.begin(), s->args.end());
    return w;
  }
  const auto& h = std::get<HttpServer>(server);
  if (trimmed(h.name).empty() || trimmed(h.url).empty()) return err("名称和 URL 不能为空");
  TRY_ASSIGN(auto name, server_name(h.name));
  // No "--" comes before the URL, so it is tested like the name, in the trimmed form that is sent.
  TRY(not_option_like(trimmed(h.url), GrokWord::Url));
  // "SSE" in any case selects sse; any other type is sent as http.
  Strings w = {"add", "--transport", text::fold_ascii(h.server_type) == "sse" ? "sse" : "http", "--scope",
               scope_flag(scope)};
  TRY(fits_agents(server));
  for (auto& [k, v] : h.headers) {
    TRY(not_option_like(k, GrokWord::HeaderName));
    w.push_back("--header");
    w.push_back(k + ": " + v);
  }
  w.push_back(name);
  w.push_back(trimmed(h.url));
  return w;
}

Result<std::vector<McpServerInfo>> list_grok_mcp_servers(const RemoteShells& hosts, const McpTarget& target) {
  TRY_ASSIGN(auto out, grok_mcp_exec(hosts, target.where(), {"list", "--json"}, target.project_path));
  // Blank output is taken as an empty list; the JSON parser would report it as an error.
  if (text::trim(out).empty()) return std::vector<McpServerInfo>{};
  return grok_mcp_list_servers(out);
}

Status<> add_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const ServerSpec& server) {
  TRY_ASSIGN(auto w, grok_add_words(server, target.scope));
  return run_change(hosts, target, w);
}

Status<> update_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& original,
                                const ServerSpec& server) {
  TRY_ASSIGN(auto w, grok_add_words(server, target.scope));
  // Names are compared trimmed, as they are sent, so "a" and " a " are the same server and no
  // removal follows.
  const bool renamed = trimmed(original) != trimmed(name_of(server));
  // The old name is checked before the new entry is added, so a refusal leaves both lists as they were.
  Strings rm;
  if (renamed) {
    TRY_ASSIGN(rm, remove_words(original));
  }
  // The add runs before the removal, so when it fails the function returns with the old entry not
  // yet touched.
  TRY(run_change(hosts, target, w));
  if (!renamed) return ok_unit();
  return run_change(hosts, target, rm);
}

Status<> toggle_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name,
                                bool disabled) {
  // The name gets the same trimming and option check as in an add, so both address the server by
  // the same word.
  TRY_ASSIGN(auto n, server_name(name));
  return run_change(hosts, target, {disabled ? "disable" : "enable", n});
}

Status<> remove_grok_mcp_server(const RemoteShells& hosts, const McpTarget& target, const std::string& name) {
  TRY_ASSIGN(auto w, remove_words(name));
  return run_change(hosts, target, w);
}

}  // namespace brinvel::mcp_servers
