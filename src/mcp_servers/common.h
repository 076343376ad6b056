#pragma once
// What every agent's MCP list shares: the record the interface shows and the
// shapes of its entries. Reading and editing an agent's file in a workspace
// is remote/agent_file.h.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcp_servers/requests.h"
#include "remote/agent_file.h"
#include "remote/shell.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel::mcp_servers {

namespace stdfs = std::filesystem;
using StringMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;
using OptText = std::optional<std::string>;
using remote::RemoteShells;

// One server as an agent's list reports it. The lists differ only in the key
// that carries its kind, so one record serves both spellings.
template <const char* KindKey>
struct ServerRecord {
  std::string name, command;
  Strings args;
  StringMap env;
  bool disabled = false;
  std::string scope = "user", server_type, url;
  StringMap headers;
  static constexpr auto fields = std::make_tuple(
      field("name", &ServerRecord::name), field("command", &ServerRecord::command),
      field("args", &ServerRecord::args), field("env", &ServerRecord::env),
      field("disabled", &ServerRecord::disabled), field("scope", &ServerRecord::scope),
      field(KindKey, &ServerRecord::server_type), field("url", &ServerRecord::url),
      field("headers", &ServerRecord::headers));
};
inline constexpr char kSnakeKindKey[] = "server_type";
inline constexpr char kCamelKindKey[] = "serverType";

// The record of Claude Code, Gemini and Grok.
using McpServerInfo = ServerRecord<kSnakeKindKey>;
// The same record with its kind in camel case (Kimi, CodeBuddy, Antigravity).
using McpServerInfoCamel = ServerRecord<kCamelKindKey>;

// A record in the other spelling of its kind key.
template <const char* To, const char* From>
ServerRecord<To> respelled(ServerRecord<From> i) {
  return ServerRecord<To>{std::move(i.name),  std::move(i.command),     std::move(i.args), std::move(i.env),
                          i.disabled,         std::move(i.scope),       std::move(i.server_type),
                          std::move(i.url),   std::move(i.headers)};
}
inline McpServerInfoCamel camel(McpServerInfo i) { return respelled<kCamelKindKey>(std::move(i)); }

// String-valued members of an object (others skipped); {} for anything else.
StringMap string_members(const Json& v);
// String elements of an array (others skipped).
Strings string_elements(const Json& v);

// The members every agent's entry spells alike, read into a record where
// present and of their type: command, args, env, and (with `with_url`) url; headers.
template <class Info>
void read_shared_members(Info& i, const Json& e, bool with_url = true) {
  if (!e.is_object()) return;
  if (e.contains("command") && e["command"].is_string()) i.command = e["command"].template get<std::string>();
  if (e.contains("args")) i.args = string_elements(e["args"]);
  if (e.contains("env")) i.env = string_members(e["env"]);
  if (with_url && e.contains("url") && e["url"].is_string()) i.url = e["url"].template get<std::string>();
  if (e.contains("headers")) i.headers = string_members(e["headers"]);
}

// A record from an entry by the shared kind rule: a string "type" as it is,
// else "stdio" for a non-empty command, else "http".
McpServerInfo server_info_of(const std::string& name, const Json& entry, const std::string& scope, bool disabled);

// An entry in the shape Claude Code and Gemini share: a stdio one always has
// "args" and has "env" when it is not empty or when asked (an edit that must
// replace the old env), a remote one has "type", "url" and "headers" when set.
Json stdio_entry(const std::string& command, const Strings& args, const StringMap& env, bool always_env);
// {command, args, env} with empty args and env left out (Kimi's and Antigravity's files).
Json compact_stdio_entry(const std::string& command, const Strings& args, const StringMap& env);
// An existing entry turned into a stdio one in place: command and args set,
// env set or removed when empty; the caller's other keys stay.
void put_stdio_fields(Json& e, const std::string& command, const Strings& args, const StringMap& env);
// An entry is an object whose command (if any) is text, args (if any) an
// array of texts and env (if any) an object of texts.
bool stdio_fields_well_formed(const Json& e);
Json http_entry(const std::string& type, const std::string& url, const StringMap& headers);
// Whether an agent can start the server as written, whichever agent's list
// holds it: an agent starts a stdio server with each variable handed on as
// NAME=VALUE, which the server reads up to the first "=" (and a NUL cuts or
// is refused), and sends a remote server's headers as HTTP fields, whose
// name is a token and whose value holds no line break. A name or value that
// would reach the server as another, or not at all, is refused in words
// before anything is saved or run.
Status<> fits_agents(const StringMap& env, const StringMap& headers);
Status<> fits_agents(const ServerSpec& server);
// The checks Claude Code's, Gemini's and Codex's rows share: a name, a
// command for a new stdio server, a url.
Status<> check_entry(const ServerSpec& server, bool replacing);
// The entry of a new server, or of one that replaces an entry (`replacing`:
// its old env must go), in that shape.
Json shared_entry(const ServerSpec& server, bool replacing);

// Empty or only white space; an absent text too.
// The refusals of a server name already taken or not there, for the files
// that key servers by name.
std::string exists_msg(const std::string& name);
std::string missing_msg(const std::string& name);

bool blank(const std::string& s);
bool blank(const OptText& s);

// The project whose file a scope names: none for "user", the project path for
// "project", which then must not be blank.
Result<OptText> project_of_scope(const std::string& scope, const OptText& project);

// The path of a file below a project on a host: the project path without its
// trailing slashes, then "/" and `relative`.
std::string project_file_on_host(const std::string& project, const std::string& relative);

// The workspace file reads and edits of remote/agent_file.h, under the names
// the lists have always used.
using remote::AgentFile;
using remote::document_text;
using remote::DocumentEdit;
using remote::edit_document;
using remote::edit_text;
using remote::parse_document;
using remote::read_document;
using remote::read_text;
using remote::TextEdit;
using remote::Where;
using remote::where_of;
using remote::write_text;

Json json_of(const StringMap& m);
Json json_of(const Strings& v);

// Runs a command on a host through its shell; the output on exit 0.
Result<remote::RemoteExec> host_exec(const RemoteShells& hosts, const std::string& host,
                                           const std::string& command);

// Sorted by name, byte by byte, stable (a user entry before a project entry of the same name).
template <class T>
void sort_by_name(std::vector<T>& v) {
  std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

}  // namespace brinvel::mcp_servers
