#pragma once
// What every agent's MCP list shares: the record the interface shows, the
// workspace rule (this machine or a connected host), and reading and editing
// an agent's JSON file there. An edit of a file that cannot be read or does
// not parse fails and leaves the file as it is: it is never taken for an
// empty document and written back. Writes replace the file atomically
// (private temporary, rename; a backup on this machine), a new file is
// created 0600 because entries carry tokens in env and headers, and an
// existing file keeps its mode.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

McpServerInfoCamel camel(McpServerInfo i);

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

// Empty or only white space; an absent text too.
bool blank(const std::string& s);
bool blank(const OptText& s);

// The project whose file a scope names: none for "user", the project path for
// "project", which then must not be blank.
Result<OptText> project_of_scope(const std::string& scope, const OptText& project);

// Where a workspace's files are: this machine (no host) or a host id.
struct Where {
  std::optional<std::string> host;
  bool remote() const { return host.has_value(); }
};
// "remote:<id>" names a host; absent or anything else is this machine.
Where where_of(const OptText& workspace_id);

// One agent file: its path on this machine and the path on a host. A remote
// path is a fixed expression of ours (it may use $HOME and ${VAR:-default},
// expanded by the host's shell) or a user path, which is single-quoted.
struct AgentFile {
  stdfs::path local;
  std::string remote;
  bool remote_is_expression = false;
  // Label in failure texts ("mcp.json", "gemini settings.json", ...).
  std::string label;
  // Claude Code's .claude.json is written without one, the others with it.
  bool final_newline = true;
  // A host's former file is copied to "<path>.bak" before it is replaced.
  bool remote_backup = false;
  // The start of the text of a document that does not parse; empty: "解析 {label} 失败: ".
  std::string parse_failure;
};

// Missing or blank: {}; a leading byte-order mark is skipped. Text that does
// not parse fails with "解析 {label} 失败: {}".
Result<Json> parse_document(const std::string& text, const std::string& label);

// The text of a file; nullopt while it does not exist.
Result<std::optional<std::string>> read_text(const RemoteShells& hosts, const Where& w, const AgentFile& f);

// The document of a file; a missing file reads as {}.
Result<Json> read_document(const RemoteShells& hosts, const Where& w, const AgentFile& f);

// The document of a file on a host whose shell the caller already holds.
Result<Json> read_document(remote::RemoteShell& shell, const AgentFile& f);
// Replaces a file on a host whose shell the caller holds with `text`, the way
// an edit writes it: for a caller that reads the document itself and writes
// it by a format of its own.
Status<> write_text(remote::RemoteShell& shell, const AgentFile& f, const std::string& text);

// Read-modify-write of a file. `edit` changes the document; its failure ends
// the edit with nothing written. On this machine the program's own writers of
// the path are serialised and a change by another writer between read and
// write makes the edit run again on the new content.
using DocumentEdit = std::function<Status<>(Json& doc)>;
Status<> edit_document(const RemoteShells& hosts, const Where& w, const AgentFile& f, const DocumentEdit& edit);
// The same read-modify-write at the level of the text, for an agent whose
// file is read by rules of its own: `edit` gets the current text (nullopt
// while the file does not exist) and answers the text to write.
using TextEdit = std::function<Result<std::string>(const std::optional<std::string>& current)>;
Status<> edit_text(const RemoteShells& hosts, const Where& w, const AgentFile& f, const TextEdit& edit);

// The text written: two-blank pretty JSON with every object's members in
// ascending byte order of their names, and a final line break when asked.

std::string document_text(const Json& doc, bool final_newline);

// String-valued members of an object (others skipped); {} for anything else.
StringMap string_members(const Json& v);
// String elements of an array (others skipped).
Strings string_elements(const Json& v);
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
