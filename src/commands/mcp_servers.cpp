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
using Pool = State<remote::RemoteShells>;
using Hosts = remote::RemoteShells;
using Ws = Arg<OptText>;
using Text = Arg<std::string>;

// These rows get the pool of remote shells and an optional workspaceId, and run as tasks, so work
// on a host does not hold up the dispatching thread. Apart from the listing, each needs a scope,
// while projectPath may be missing and then arrives as an empty optional.
void register_claude_rows(CommandTable& t) {
  // The one row here without a scope: the caller names a workspace and perhaps a project, and gets
  // the list for them.
  t.add("list_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_mcp_servers(h, ws, project); });
  // For a server started by a command, described by args and env. The name and command are both
  // plain strings, so their order in params, lambda and call has to agree; the compiler will not
  // notice a swap.
  t.add("add_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
           std::string scope, OptText project) {
          return ms::add_mcp_server(h, ws, name, command, args, env, scope, project);
        });
  // For a server reached by URL: serverType and headers take the place of command, args and env.
  t.add("add_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           std::string scope, OptText project) {
          return ms::add_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  // originalName is the name the entry has now and name the one it should have. Renaming "docs" to
  // "manuals" sends "docs" first and "manuals" second; an edit without a rename sends the same
  // text twice.
  t.add("update_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, std::string scope, OptText project) {
          return ms::update_http_mcp_server(h, ws, original, name, type, url, headers, scope, project);
        });
  // As with the HTTP update, the old name goes before the new one. The scope is required here too,
  // unlike in the rows shared by the project-scoped agents.
  t.add("update_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, std::string scope, OptText project) {
          return ms::update_mcp_server(h, ws, original, name, command, args, env, scope, project);
        });
  // The name alone is not enough: the caller also has to say from which scope the entry goes.
  t.add("remove_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"scope"}, Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string scope, OptText project) {
          return ms::remove_mcp_server(h, ws, name, scope, project);
        });
  // The call carries the wanted state, not a request to flip it: true asks for disabled, false for
  // enabled. The page therefore has to know which state it wants.
  t.add("toggle_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, Text{"scope"},
               Arg<OptText>{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled, std::string scope, OptText project) {
          return ms::toggle_mcp_server(h, ws, name, disabled, scope, project);
        });
}

// Gemini's rows take neither scope nor projectPath; the workspace is the only choice of place.
// That is why they are written out here and do not use the shared template below.
void register_gemini_rows(CommandTable& t) {
  t.add("list_gemini_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}),
        [](Hosts& h, OptText ws) { return ms::list_gemini_mcp_servers(h, ws); });
  t.add("add_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env) {
          return ms::add_gemini_mcp_server(h, ws, name, command, args, env);
        });
  // Both names are required, even when only the command, args or env change.
  t.add("update_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env) { return ms::update_gemini_mcp_server(h, ws, original, name, command, args, env); });
  t.add("remove_gemini_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}),
        [](Hosts& h, OptText ws, std::string name) { return ms::remove_gemini_mcp_server(h, ws, name); });
  // As in the Claude row, disabled is the state to set, here without a scope.
  t.add("toggle_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}),
        [](Hosts& h, OptText ws, std::string name, bool disabled) {
          return ms::toggle_gemini_mcp_server(h, ws, name, disabled);
        });
  // The name puts "http" before the agent, "add_http_gemini_mcp_server", whereas the shared
  // template yields "add_kimi_http_mcp_server". Pages call rows by their exact text, so the two
  // patterns cannot be interchanged.
  t.add("add_http_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers) {
          return ms::add_http_gemini_mcp_server(h, ws, name, type, url, headers);
        });
  // Six texts and a header map pass by position; the old name comes first, then the new name, the
  // type and the URL.
  t.add("update_http_gemini_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers) { return ms::update_http_gemini_mcp_server(h, ws, original, name, type, url, headers); });
}

// The seven rows of an agent whose list has a user and a project part:
// "{verb}_{agent}_mcp_server(s)" with the same argument keys for each agent;
// a new entry takes a scope, an edited one stays where it is.
template <class List, class Add, class AddHttp, class Update, class UpdateHttp, class Remove, class Toggle>
void register_project_scoped_rows(CommandTable& t, const std::string& agent, List list, Add add, AddHttp add_http,
                                  Update update, UpdateHttp update_http, Remove remove, Toggle toggle) {
  using P = Arg<OptText>;
  // Joining works because agent is a std::string: "add_" with "kimi" and "_http_mcp_server" gives
  // "add_kimi_http_mcp_server". The helper holds agent by reference, which is enough as it is used
  // only while registering.
  auto row = [&](const char* verb, const char* noun) { return verb + agent + noun; };
  // The text behind c_str() lives only until this statement ends, so the table has to keep its own
  // copy of the name. The handler is captured by value because the row is called long after this
  // function has returned; a reference would dangle.
  t.add(row("list_", "_mcp_servers").c_str(), Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, P{"projectPath"}),
        [list](Hosts& h, OptText ws, OptText project) { return list(h, ws, project); });
  // scope is required text while projectPath is optional, so a call may name a scope and leave the
  // project out.
  t.add(row("add_", "_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, Text{"scope"}, P{"projectPath"}),
        [add](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env,
              std::string scope, OptText project) { return add(h, ws, name, command, args, env, scope, project); });
  // No scope is passed, so the handler has to find the entry from its old name and the optional
  // project. A handler with a scope parameter does not fit this slot.
  t.add(row("update_", "_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, P{"projectPath"}),
        [update](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
                 StringMap env, OptText project) {
          return update(h, ws, original, name, command, args, env, project);
        });
  // The noun carries the "http" part, which keeps this name apart from the command-based row that
  // uses the same verb.
  t.add(row("add_", "_http_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, Text{"scope"}, P{"projectPath"}),
        [add_http](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
                   std::string scope, OptText project) {
          return add_http(h, ws, name, type, url, headers, scope, project);
        });
  // The type is passed on to each agent's handler, even one that has no use for it; such an agent
  // supplies an adapter that drops it.
  t.add(row("update_", "_http_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"projectPath"}),
        [update_http](Hosts& h, OptText ws, std::string original, std::string name, std::string type,
                      std::string url, StringMap headers, OptText project) {
          return update_http(h, ws, original, name, type, url, headers, project);
        });
  // Unlike Claude's removal, this takes no scope, only the name and an optional project.
  t.add(row("remove_", "_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, P{"projectPath"}),
        [remove](Hosts& h, OptText ws, std::string name, OptText project) { return remove(h, ws, name, project); });
  // disabled is the wanted state, passed to the handler unchanged.
  t.add(row("toggle_", "_mcp_server").c_str(), Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Arg<bool>{"disabled"}, P{"projectPath"}),
        [toggle](Hosts& h, OptText ws, std::string name, bool disabled, OptText project) {
          return toggle(h, ws, name, disabled, project);
        });
}

// The handlers go by position: list, add, HTTP add, update, HTTP update, remove, toggle. The agent
// text only forms the command names, so the functions must belong to the same agent as the text.
// Each handler's type is deduced, so giving one of these functions an overload would stop this
// call from compiling.
void register_kimi_rows(CommandTable& t) {
  register_project_scoped_rows(t, "kimi", ms::list_kimi_mcp_servers, ms::add_kimi_mcp_server,
                               ms::add_kimi_http_mcp_server, ms::update_kimi_mcp_server,
                               ms::update_kimi_http_mcp_server, ms::remove_kimi_mcp_server,
                               ms::toggle_kimi_mcp_server);
}

// Grok does not fit the shared template: its scope is optional, and its updates take one as well.
// The rows are therefore written out, though their names follow the template's pattern.
void register_grok_rows(CommandTable& t) {
  using P = Arg<OptText>;
  t.add("list_grok_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, OptText project) { return ms::list_grok_mcp_servers(h, ws, project); });
  // P is the optional text argument, used here for scope as well as projectPath. A call without a
  // scope is still accepted, and the empty optional is passed on for the function to settle.
  t.add("add_grok_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"command"}, Arg<Strings>{"args"},
               Arg<StringMap>{"env"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string command, Strings args, StringMap env, OptText scope,
           OptText project) { return ms::add_grok_mcp_server(h, ws, name, command, args, env, scope, project); });
  // Here an edit may name a scope, which the template's update cannot pass on.
  t.add("update_grok_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"command"},
               Arg<Strings>{"args"}, Arg<StringMap>{"env"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string command, Strings args,
           StringMap env, OptText scope, OptText project) {
          return ms::update_grok_mcp_server(h, ws, original, name, command, args, env, scope, project);
        });
  // scope and projectPath have the same optional type and stand side by side, so swapping them
  // would compile and send each to the wrong parameter.
  t.add("add_grok_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string name, std::string type, std::string url, StringMap headers,
           OptText scope, OptText project) {
          return ms::add_grok_http_mcp_server(h, ws, name, type, url, headers, scope, project);
        });
  // The longest argument list of the Grok rows: old name, new name, type, URL, headers, then the
  // two optional texts. params, lambda and call must list them in the same order.
  t.add("update_grok_http_mcp_server", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Text{"originalName"}, Text{"name"}, Text{"serverType"}, Text{"url"},
               Arg<StringMap>{"headers"}, P{"scope"}, P{"projectPath"}),
        [](Hosts& h, OptText ws, std::string original, std::string name, std::string type, std::string url,
           StringMap headers, OptText scope, OptText project) {
          return ms::update_grok_http_mcp_server(h, ws, original, name, type, url, headers, scope, project);
        });
  // Removal takes no scope, although adding and updating accept one; the name and the optional
  // project are what the function has to go by.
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

// Codebuddy's functions match the template's signatures, HTTP type included, so they are passed
// directly, in the same positions as Kimi's.
void register_codebuddy_rows(CommandTable& t) {
  register_project_scoped_rows(t, "codebuddy", ms::list_codebuddy_mcp_servers, ms::add_codebuddy_mcp_server,
                               ms::add_codebuddy_http_mcp_server, ms::update_codebuddy_mcp_server,
                               ms::update_codebuddy_http_mcp_server, ms::remove_codebuddy_mcp_server,
                               ms::toggle_codebuddy_mcp_server);
}

// Five of the seven handlers are passed directly. The two HTTP ones need adapters, since the
// template hands over a serverType that the functions behind them do not take.
void register_antigravity_rows(CommandTable& t) {
  // serverType is part of the rows' wire form but Antigravity's entry has no transport key.
  auto add_http = [](const Hosts& h, const OptText& ws, const std::string& name, const std::string&,
                     const std::string& url, const StringMap& headers, const std::string& scope,
                     const OptText& project) {
    // The unnamed parameter holds the place of the type. A call with serverType "sse" is accepted,
    // but "sse" goes no further; name, URL and headers are passed on.
    return ms::add_antigravity_http_mcp_server(h, ws, name, url, headers, scope, project);
  };
  // The same adapter for edits, without a scope, because the template passes none when updating.
  // The template's rows copy these local lambdas, so they remain usable after this function
  // returns.
  auto update_http = [](const Hosts& h, const OptText& ws, const std::string& original, const std::string& name,
                        const std::string&, const std::string& url, const StringMap& headers,
                        const OptText& project) {
    return ms::update_antigravity_http_mcp_server(h, ws, original, name, url, headers, project);
  };
  // The adapters stand in the third and fifth positions, where the template expects the HTTP add
  // and the HTTP update.
  register_project_scoped_rows(t, "antigravity", ms::list_antigravity_mcp_servers, ms::add_antigravity_mcp_server,
                               add_http, ms::update_antigravity_mcp_server, update_http,
                               ms::remove_antigravity_mcp_server, ms::toggle_antigravity_mcp_server);
  // Reads the configuration as a whole. It takes no workspaceId and no pool, so the call cannot
  // name a remote workspace as the rows above can.
  t.add("read_antigravity_mcp_config", Kind::Inline, params(), [] { return ms::read_antigravity_mcp_config(); });
  // content is the whole new text, not a single entry, so a caller changing one part has to send
  // the rest along with it.
  t.add("write_antigravity_mcp_config", Kind::Inline, params(Text{"content"}),
        [](std::string content) { return ms::write_antigravity_mcp_config(content); });
}

// Pi's rows pass a server as one object and not as separate name, command and URL arguments. One
// add row and one update row therefore serve, with no HTTP variants, and a new server field needs
// no change to the argument lists here.
void register_pi_rows(CommandTable& t) {
  using Server = ms::PiMcpServerInfo;
  t.add("list_pi_mcp_servers", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}),
        [](Hosts& h, OptText ws) { return ms::list_pi_mcp_servers(h, ws); });
  t.add("add_pi_mcp_server", Kind::Task, params(Pool{"pool"}, Ws{"workspaceId"}, Arg<Server>{"server"}),
        [](Hosts& h, OptText ws, Server server) {
          return ms::add_pi_mcp_server(h, ws, server);
        });
  // originalName travels beside the object because the object describes the entry as it should
  // become, so the old name has to come separately.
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
  // Gets the workspaceId but not the pool, and runs inline: the path is worked out without a
  // remote shell at hand.
  t.add("get_pi_mcp_config_path", Kind::Inline, params(Ws{"workspaceId"}),
        [](OptText ws) { return ms::get_pi_mcp_config_path(ws); });
  // The whole list goes over in one call and gets one reply. Separate add calls would each be a
  // task of their own with its own reply, and the dispatcher sets no order among them.
  t.add("import_pi_mcp_servers", Kind::Task,
        params(Pool{"pool"}, Ws{"workspaceId"}, Arg<std::vector<Server>>{"servers"}),
        [](Hosts& h, OptText ws, std::vector<Server> servers) {
          return ms::import_pi_mcp_servers(h, ws, servers);
        });
}

}  // namespace

// The agents' rows have distinct names, so the order of these calls does not affect which row a
// command finds. The token rows differ from the rest: they use the application database, take no
// workspace and run inline.
void register_mcp_servers_commands(CommandTable& t) {
  register_claude_rows(t);
  register_gemini_rows(t);
  register_kimi_rows(t);
  register_grok_rows(t);
  register_codebuddy_rows(t);
  register_antigravity_rows(t);
  register_pi_rows(t);
  // Both lists are optional, and a missing list arrives as an empty optional, which is distinct
  // from a list with no items. They share one type, so the workspace scope has to stay before the
  // IP list in params, lambda and call.
  t.add("create_mcp_token", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<OptList>{"scopeWorkspaceIds"},
               Arg<OptList>{"ipAllowlist"}),
        [](AppState& s, std::string name, OptList scope, OptList ips) {
          return ms::db_create_mcp_token(s.db, name, scope, ips);
        });
  t.add("list_mcp_tokens", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ms::db_list_mcp_tokens(s.db); });
  // Tokens are identified by a text id, unlike the notification channels, whose ids are integers.
  t.add("delete_mcp_token", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ms::db_delete_mcp_token(s.db, id); });
}

}  // namespace brinvel::commands
