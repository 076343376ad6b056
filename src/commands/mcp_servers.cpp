// The MCP rows: the workbench's access tokens and the agents' MCP server
// lists. Bodies call mcp_servers.
#include "commands/modules.h"
#include "mcp_servers/antigravity.h"
#include "mcp_servers/claude.h"
#include "mcp_servers/codebuddy.h"
#include "mcp_servers/gemini.h"
#include "mcp_servers/grok.h"
#include "mcp_servers/kimi.h"
#include "mcp_servers/pi.h"
#include "mcp_servers/tokens.h"

namespace brinvel::commands {

namespace {

namespace ms = mcp_servers;
using platform::AppState;
using OptList = std::optional<std::vector<std::string>>;
using OptText = std::optional<std::string>;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;
using Pool = State<api_profiles::RemoteShells>;
using Hosts = api_profiles::RemoteShells;
using Ws = Arg<OptText>;
using Text = Arg<std::string>;

void register_claude_rows(CommandTable& t) {
  t.add("list_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_mcp_servers(h, ws, project); });
  t.add("add_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
           std::string scope, OptText project) {
          return ms::add_mcp_server(h, ws, name, command, args, env, scope, project);
        });
  t.add("add_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           std::string scope, OptText project) {
          return ms::add_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  t.add("update_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, std::string scope, OptText project) {
          return ms::update_http_mcp_server(h, ws, original, name, type, url, headers, scope, project);
        });
  t.add("update_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, std::string scope, OptText project) {
          return ms::update_mcp_server(h, ws, original, name, command, args, env, scope, project);
        });
  t.add("remove_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string scope, OptText project) {
          return ms::remove_mcp_server(h, ws, name, scope, project);
        });
  t.add("toggle_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, Text{"scope"},
               Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, std::string scope, OptText project) {
          return ms::toggle_mcp_server(h, ws, name, disabled, scope, project);
        });
}

void register_gemini_rows(CommandTable& t) {
  t.add("list_gemini_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}),
        [](Hosts& h, OptText ws) { return ms::list_gemini_mcp_servers(h, ws); });
  t.add("add_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env) {
          return ms::add_gemini_mcp_server(h, ws, name, command, args, env);
        });
  t.add("update_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env) { return ms::update_gemini_mcp_server(h, ws, original, name, command, args, env); });
  t.add("remove_gemini_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}),
        [](Hosts& h, OptText ws, std::string name) { return ms::remove_gemini_mcp_server(h, ws, name); });
  t.add("toggle_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled) {
          return ms::toggle_gemini_mcp_server(h, ws, name, disabled);
        });
  t.add("add_http_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers) {
          return ms::add_http_gemini_mcp_server(h, ws, name, type, url, headers);
        });
  t.add("update_http_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers) { return ms::update_http_gemini_mcp_server(h, ws, original, name, type, url, headers); });
}

void register_kimi_rows(CommandTable& t) {
  t.add("list_kimi_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_kimi_mcp_servers(h, ws, project); });
  t.add("add_kimi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
           std::string scope, OptText project) {
          return ms::add_kimi_mcp_server(h, ws, name, command, args, env, scope, project);
        });
  t.add("update_kimi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, OptText project) {
          return ms::update_kimi_mcp_server(h, ws, original, name, command, args, env, project);
        });
  t.add("add_kimi_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           std::string scope, OptText project) {
          return ms::add_kimi_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  t.add("update_kimi_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, OptText project) {
          return ms::update_kimi_http_mcp_server(h, ws, original, name, type, url, headers, project);
        });
  t.add("remove_kimi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, OptText project) {
          return ms::remove_kimi_mcp_server(h, ws, name, project);
        });
  t.add("toggle_kimi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, OptText project) {
          return ms::toggle_kimi_mcp_server(h, ws, name, disabled, project);
        });
}

void register_grok_rows(CommandTable& t) {
  using P = Arg<OptText>;
  t.add("list_grok_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_grok_mcp_servers(h, ws, project); });
  t.add("add_grok_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env, OptText scope,
           OptText project) { return ms::add_grok_mcp_server(h, ws, name, command, args, env, scope, project); });
  t.add("update_grok_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, OptText scope, OptText project) {
          return ms::update_grok_mcp_server(h, ws, original, name, command, args, env, scope, project);
        });
  t.add("add_grok_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           OptText scope, OptText project) {
          return ms::add_grok_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  t.add("update_grok_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, OptText scope, OptText project) {
          return ms::update_grok_http_mcp_server(h, ws, original, name, type, url, headers, scope, project);
        });
  t.add("remove_grok_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, OptText project) {
          return ms::remove_grok_mcp_server(h, ws, name, project);
        });
  t.add("toggle_grok_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, OptText project) {
          return ms::toggle_grok_mcp_server(h, ws, name, disabled, project);
        });
}

void register_codebuddy_rows(CommandTable& t) {
  using P = Arg<OptText>;
  t.add("list_codebuddy_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_codebuddy_mcp_servers(h, ws, project); });
  t.add("add_codebuddy_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
           std::string scope, OptText project) {
          return ms::add_codebuddy_mcp_server(h, ws, name, command, args, env, scope, project);
        });
  t.add("update_codebuddy_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, OptText project) {
          return ms::update_codebuddy_mcp_server(h, ws, original, name, command, args, env, project);
        });
  t.add("add_codebuddy_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           std::string scope, OptText project) {
          return ms::add_codebuddy_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  t.add("update_codebuddy_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, OptText project) {
          return ms::update_codebuddy_http_mcp_server(h, ws, original, name, type, url, headers, project);
        });
  t.add("remove_codebuddy_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, OptText project) {
          return ms::remove_codebuddy_mcp_server(h, ws, name, project);
        });
  t.add("toggle_codebuddy_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, OptText project) {
          return ms::toggle_codebuddy_mcp_server(h, ws, name, disabled, project);
        });
}

void register_antigravity_rows(CommandTable& t) {
  using P = Arg<OptText>;
  t.add("list_antigravity_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_antigravity_mcp_servers(h, ws, project); });
  t.add("add_antigravity_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
           std::string scope, OptText project) {
          return ms::add_antigravity_mcp_server(h, ws, name, command, args, env, scope, project);
        });
  t.add("update_antigravity_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, OptText project) {
          return ms::update_antigravity_mcp_server(h, ws, original, name, command, args, env, project);
        });
  // serverType is part of the rows' wire form but Antigravity's entry has no transport key.
  t.add("add_antigravity_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string, std::string url, StringMap headers,
           std::string scope, OptText project) {
          return ms::add_antigravity_http_mcp_server(h, ws, name, url, headers, scope, project);
        });
  t.add("update_antigravity_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string, std::string url,
           StringMap headers, OptText project) {
          return ms::update_antigravity_http_mcp_server(h, ws, original, name, url, headers, project);
        });
  t.add("remove_antigravity_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, OptText project) {
          return ms::remove_antigravity_mcp_server(h, ws, name, project);
        });
  t.add("toggle_antigravity_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, OptText project) {
          return ms::toggle_antigravity_mcp_server(h, ws, name, disabled, project);
        });
  t.add("read_antigravity_mcp_config", Kind::Inline, params(), [] { return ms::read_antigravity_mcp_config(); });
  t.add("write_antigravity_mcp_config", Kind::Inline, params(Text{"content"}),
        [](std::string content) { return ms::write_antigravity_mcp_config(content); });
}

void register_pi_rows(CommandTable& t) {
  using Server = ms::PiMcpServerInfo;
  t.add("list_pi_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}),
        [](Hosts& h, OptText ws) { return ms::list_pi_mcp_servers(h, ws); });
  t.add("add_pi_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<Server>{"server"}),
        [](Hosts& h, OptText ws, Server server) {
          return ms::add_pi_mcp_server(h, ws, server);
        });
  t.add("update_pi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Arg<Server>{"server"}),
        [](Hosts& h, OptText ws, std::string original, Server server) {
          return ms::update_pi_mcp_server(h, ws, original, server);
        });
  t.add("remove_pi_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}),
        [](Hosts& h, OptText ws, std::string name) { return ms::remove_pi_mcp_server(h, ws, name); });
  t.add("toggle_pi_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled) {
          return ms::toggle_pi_mcp_server(h, ws, name, disabled);
        });
  t.add("get_pi_mcp_config_path", Kind::Inline, params(Ws{"workspaceId"}),
        [](OptText ws) { return ms::get_pi_mcp_config_path(ws); });
  t.add("import_pi_mcp_servers", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Arg<std::vector<Server>>{"servers"}),
        [](Hosts& h, OptText ws, std::vector<Server> servers) {
          return ms::import_pi_mcp_servers(h, ws, servers);
        });
}

}  // namespace

void register_mcp_servers_commands(CommandTable& t) {
  register_claude_rows(t);
  register_gemini_rows(t);
  register_kimi_rows(t);
  register_grok_rows(t);
  register_codebuddy_rows(t);
  register_antigravity_rows(t);
  register_pi_rows(t);
  t.add("create_mcp_token", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<OptList>{"scopeWorkspaceIds"},
               Arg<OptList>{"ipAllowlist"}),
        [](AppState& s, std::string name, OptList scope, OptList ips) {
          return ms::db_create_mcp_token(s.db, name, scope, ips);
        });
  t.add("list_mcp_tokens", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ms::db_list_mcp_tokens(s.db); });
  t.add("delete_mcp_token", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ms::db_delete_mcp_token(s.db, id); });
}

}  // namespace brinvel::commands
