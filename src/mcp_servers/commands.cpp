// The MCP rows: the workbench's access tokens and the agents' MCP server
// lists. Bodies call mcp_servers.
#include "agents/agent.h"
#include "mcp_servers/module.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/claude.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/codex.h"
#include "mcp_servers/gemini.h"
#include "mcp_servers/grok.h"
#include "mcp_servers/kimi.h"
#include "mcp_servers/pi.h"
#include "mcp_host/tokens.h"

namespace brinvel::commands {

namespace {

namespace ms = mcp_servers;
using platform::AppState;
using OptList = std::optional<std::vector<std::string>>;
using OptText = std::optional<std::string>;
using Pool = State<remote::RemoteShells>;
using RemoteHosts = remote::RemoteShells;
using Ws = Arg<OptText>;
using Text = Arg<std::string>;
using Scoped = ArgRecord<ms::McpScopedTarget>;
using Stdio = ArgRecord<ms::StdioServer>;
using Http = ArgRecord<ms::HttpServer>;

// An agent's list as the rows reach it: the seven operations over records.
struct ListOps {
  std::function<Result<Json>(const RemoteHosts&, const ms::McpTarget&)> list;
  std::function<Status<>(const RemoteHosts&, const ms::McpTarget&, const ms::ServerSpec&)> add;
  // The text is the name the entry has now; the new name travels inside the ServerSpec, so a
  // rename is an update where the two differ.
  std::function<Status<>(const RemoteHosts&, const ms::McpTarget&, const std::string&, const ms::ServerSpec&)> update;
  // The flag is true to switch the server off.
  std::function<Status<>(const RemoteHosts&, const ms::McpTarget&, const std::string&, bool)> toggle;
  std::function<Status<>(const RemoteHosts&, const ms::McpTarget&, const std::string&)> remove;
};

// Wraps a function that answers a typed list so that it fits ListOps::list; an error is passed on
// before any conversion.
template <class F>
auto as_json(F f) {
  return [f](const RemoteHosts& h, const ms::McpTarget& t) -> Result<Json> {
    TRY_ASSIGN(auto l, f(h, t));
    return Json(l);
  };
}

// Binds the engine's functions to one table. The lambdas hold the table by reference and are
// copied into the registered rows, so the table must live as long as the rows do; a function-local
// static such as codebuddy_mcp_list's meets this.
ListOps engine_ops(const ms::McpListTable& table) {
  // Positional: the lambdas must stand in the order of the ListOps fields.
  return ListOps{
      [&table](const RemoteHosts& h, const ms::McpTarget& t) { return ms::list_answer(h, table, t); },
      [&table](const RemoteHosts& h, const ms::McpTarget& t, const ms::ServerSpec& s) {
        return ms::add_server(h, table, t, s);
      },
      [&table](const RemoteHosts& h, const ms::McpTarget& t, const std::string& o, const ms::ServerSpec& s) {
        return ms::update_server(h, table, t, o, s);
      },
      [&table](const RemoteHosts& h, const ms::McpTarget& t, const std::string& n, bool d) {
        return ms::toggle_server(h, table, t, n, d);
      },
      [&table](const RemoteHosts& h, const ms::McpTarget& t, const std::string& n) {
        return ms::remove_server(h, table, t, n);
      }};
}

// The seven rows "{verb}_{agent}[_http]_mcp_server(s)" of an agent. `At`
// is the record of the rows that read or change an existing entry, `New` of
// the rows that add one (which name its level), `Edit` of the rows that
// rewrite one.
template <class At, class New, class Edit>
void register_list_rows(CommandTable& t, const std::string& prefix, const std::string& http_prefix,
                        const ListOps& ops) {
  auto name = [](const std::string& s) { return s.c_str(); };
  // Two prefixes are needed because agents place "http" differently: "gemini_" with "http_gemini_"
  // gives add_http_gemini_mcp_server, "kimi_" with "kimi_http_" gives add_kimi_http_mcp_server.
  // List, remove and toggle have no HTTP form, since a name finds an entry of either kind.
  const std::string list = "list_" + prefix + "mcp_servers", add = "add_" + prefix + "mcp_server",
                    add_http = "add_" + http_prefix + "mcp_server", update = "update_" + prefix + "mcp_server",
                    update_http = "update_" + http_prefix + "mcp_server", remove = "remove_" + prefix + "mcp_server",
                    toggle = "toggle_" + prefix + "mcp_server";
  // Each handler keeps its own copy of `ops`, which is gone from the caller once registration
  // ends. The record goes straight to an operation that takes a McpTarget, so At, New and Edit
  // must all convert to it.
  t.add(name(list), Kind::Task, params(Pool{"pool"}, ArgRecord<At>{}),
        [ops](RemoteHosts& h, At w) { return ops.list(h, w); });
  // Stdio and HTTP servers have separate rows because their argument records differ; both end in
  // the same operation, where the record becomes a ServerSpec.
  t.add(name(add), Kind::Task, params(Pool{"pool"}, ArgRecord<New>{}, Stdio{}),
        [ops](RemoteHosts& h, New w, ms::StdioServer s) { return ops.add(h, w, s); });
  t.add(name(add_http), Kind::Task, params(Pool{"pool"}, ArgRecord<New>{}, Http{}),
        [ops](RemoteHosts& h, New w, ms::HttpServer s) { return ops.add(h, w, s); });
  // "originalName" picks the entry to rewrite, while the server record holds the name it shall
  // have afterwards.
  t.add(
      name(update), Kind::Task, params(Pool{"pool"}, ArgRecord<Edit>{}, Text{"originalName"}, Stdio{}),
      [ops](RemoteHosts& h, Edit w, std::string original, ms::StdioServer s) { return ops.update(h, w, original, s); });
  // The row fixes the new kind only. Called for a stdio entry it passes on an HttpServer all the
  // same, and the table's reshape has to turn the entry over, as codebuddy_reshape does by
  // dropping the stdio keys.
  t.add(
      name(update_http), Kind::Task, params(Pool{"pool"}, ArgRecord<Edit>{}, Text{"originalName"}, Http{}),
      [ops](RemoteHosts& h, Edit w, std::string original, ms::HttpServer s) { return ops.update(h, w, original, s); });
  t.add(name(remove), Kind::Task, params(Pool{"pool"}, ArgRecord<Edit>{}, Text{"name"}),
        [ops](RemoteHosts& h, Edit w, std::string n) { return ops.remove(h, w, n); });
  // "disabled" is the wanted state, not a flip, so a repeated call asks for the same result.
  t.add(name(toggle), Kind::Task, params(Pool{"pool"}, ArgRecord<Edit>{}, Text{"name"}, Arg<bool>{"disabled"}),
        [ops](RemoteHosts& h, Edit w, std::string n, bool disabled) { return ops.toggle(h, w, n, disabled); });
}

// Claude Code's rows name the level in every change: both levels live in one file.
void register_claude_rows(CommandTable& t) {
  // The empty prefix gives the plain names, such as list_mcp_servers and add_mcp_server; the HTTP
  // rows are add_http_mcp_server and update_http_mcp_server.
  register_list_rows<ms::McpPlace, ms::McpScopedTarget, ms::McpScopedTarget>(
      t, "", "http_",
      engine_ops(ms::claude_mcp_list()));
}

// The rows of an agent with one list name the workspace only.
struct WorkspaceOnly {
  // Optional, so a call may leave the workspace out; the absence is passed on as it is.
  std::optional<platform::WorkspaceRef> workspace_id;
  static constexpr auto fields = std::make_tuple(field("workspaceId", &WorkspaceOnly::workspace_id));
  // Lets the record stand wherever ListOps takes a target. The other two members are left empty,
  // so these rows can name no level or project.
  operator ms::McpTarget() const { return ms::McpTarget{workspace_id, std::nullopt, std::nullopt}; }
};

void register_gemini_rows(CommandTable& t) {
  // The same record serves all three roles, as there is no level to name when adding or editing.
  register_list_rows<WorkspaceOnly, WorkspaceOnly, WorkspaceOnly>(
      t, "gemini_", "http_gemini_",
      engine_ops(ms::gemini_mcp_list()));
}

// Grok CLI keeps its own list: a change may name a level, the CLI decides the rest.
void register_grok_rows(CommandTable& t) {
  // These operations are Grok's own functions, not the list engine's. Only the listing needs
  // as_json; the others already answer a Status.
  register_list_rows<ms::McpPlace, ms::McpTarget, ms::McpTarget>(
      t, "grok_", "grok_http_",
      ListOps{as_json(ms::list_grok_mcp_servers), ms::add_grok_mcp_server, ms::update_grok_mcp_server,
              ms::toggle_grok_mcp_server, ms::remove_grok_mcp_server});
}

// The agents on the list engine: a new entry names its level, an edited one stays where it is.
void register_engine_rows(CommandTable& t, const std::string& agent, const ms::McpListTable& table) {
  // For "kimi" this yields names such as update_kimi_mcp_server and update_kimi_http_mcp_server.
  register_list_rows<ms::McpPlace, ms::McpScopedTarget, ms::McpPlace>(t, agent + "_", agent + "_http_",
                                                                      engine_ops(table));
}

// Codex keeps its one list in config.toml.
void register_codex_rows(CommandTable& t) {
  // Here "http" comes before the agent, as with Gemini: add_http_codex_mcp_server.
  register_list_rows<WorkspaceOnly, WorkspaceOnly, WorkspaceOnly>(t, "codex_", "http_codex_",
                                                                   engine_ops(ms::codex_mcp_list()));
}

// These two handle the config as one text, beside the entry-by-entry rows the same agent gets from
// register_engine_rows. They take neither pool nor workspace, so a caller cannot direct them to a
// host.
void register_antigravity_file_rows(CommandTable& t) {
  t.add("read_antigravity_mcp_config", Kind::Inline, params(), [] { return ms::read_antigravity_mcp_config(); });
  t.add("write_antigravity_mcp_config", Kind::Inline, params(Text{"content"}),
        [](std::string content) { return ms::write_antigravity_mcp_config(content); });
}

// Pi describes a server by one record for every kind, so there is one add and one update row
// instead of a stdio and HTTP pair, and the workspace arrives as plain optional text.
void register_pi_rows(CommandTable& t) {
  using Server = ms::PiMcpServerInfo;
  t.add("list_pi_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}),
        [](RemoteHosts& h, OptText ws) { return ms::list_pi_mcp_servers(h, ws); });
  t.add("add_pi_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<Server>{"server"}),
        [](RemoteHosts& h, OptText ws, Server server) { return ms::add_pi_mcp_server(h, ws, server); });
  t.add("update_pi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Arg<Server>{"server"}),
        [](RemoteHosts& h, OptText ws, std::string original, Server server) {
          return ms::update_pi_mcp_server(h, ws, original, server);
        });
  t.add("remove_pi_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}),
        [](RemoteHosts& h, OptText ws, std::string name) { return ms::remove_pi_mcp_server(h, ws, name); });
  t.add("toggle_pi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}),
        [](RemoteHosts& h, OptText ws, std::string name, bool disabled) {
          return ms::toggle_pi_mcp_server(h, ws, name, disabled);
        });
  // Takes no pool, unlike the other Pi rows, and is Inline for that; throughout these rows
  // Kind::Task goes with the pool.
  t.add("get_pi_mcp_config_path", Kind::Inline, params(Ws{"workspaceId"}),
        [](OptText ws) { return ms::get_pi_mcp_config_path(ws); });
  // Hands over the whole batch in one call, so what happens to names already present is decided in
  // import_pi_mcp_servers.
  t.add("import_pi_mcp_servers", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Arg<std::vector<Server>>{"servers"}),
        [](RemoteHosts& h, OptText ws, std::vector<Server> servers) {
          return ms::import_pi_mcp_servers(h, ws, servers);
        });
}

}  // namespace

// All agents share one command table, and only the prefixes keep their row names apart; a new
// agent needs a prefix of its own.
void register_mcp_servers_commands(CommandTable& t) {
  register_claude_rows(t);
  register_gemini_rows(t);
  register_engine_rows(t, "kimi", ms::kimi_mcp_list());
  register_grok_rows(t);
  // The agent's id becomes part of the row names, so changing the id renames the commands the
  // interface calls.
  register_engine_rows(t, std::string(agents::kCodeBuddy.id), ms::codebuddy_mcp_list());
  register_engine_rows(t, std::string(agents::kAntigravity.id), ms::antigravity_mcp_list());
  register_antigravity_file_rows(t);
  register_pi_rows(t);
  register_codex_rows(t);
  // The token rows work on the application's database rather than on agents' files. Both lists are
  // optional and are passed on unchanged, so an absent list stays distinct from an empty one.
  t.add("create_mcp_token", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<OptList>{"scopeWorkspaceIds"},
               Arg<OptList>{"ipAllowlist"}),
        [](AppState& s, std::string name, OptList scope, OptList ips) {
          return mcp_host::db_create_mcp_token(s.db, name, scope, ips);
        });
  t.add("list_mcp_tokens", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return mcp_host::db_list_mcp_tokens(s.db); });
  // Deletes by id, not by the name given at creation.
  t.add("delete_mcp_token", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return mcp_host::db_delete_mcp_token(s.db, id); });
}

}  // namespace brinvel::commands
