// OpenCode's rows: the credential pair of auth.json, the "opencode" profiles
// and switching, the sign-in status, the active model and session environment.
#include "agent_config/opencode.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Binds each command name to its argument names and a lambda whose parameters stand in the same
// order as the params list. The work is left to agent_config; what is decided here is the default
// for an optional argument that is absent.
void register_opencode_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;

  t.add("get_opencode_api_config", Kind::Inline, params(), [] { return ac::get_opencode_api_config(); });
  // Writes to auth.json directly, with no profile row involved. baseUrl and model are part of the
  // argument type but do not reach the file.
  t.add("set_opencode_api_config", Kind::Inline, params(Arg<ac::OpenCodeApiConfig>{"apiConfig"}),
        [](ac::OpenCodeApiConfig c) { return ac::write_opencode_auth_entry(c); });
  t.add("get_opencode_auth_status", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::get_opencode_auth_status(s.db, ws); });
  // May rewrite auth.json when the active profile is "_claude_reuse", so it is not a pure query.
  t.add("get_opencode_active_env", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_opencode_active_env(s.db); });
  // Takes no workspace, since the lookup behind it concerns the local one.
  t.add("get_opencode_active_model", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_opencode_active_model(s.db); });
  t.add("list_opencode_api_profiles", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) {
          return api_profiles::list_profiles_for_tool(s.db, ws.value_or("local"),
                                                      std::string(ac::kOpenCodeFamily.tool_id));
        });
  t.add("create_opencode_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"},
               Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"}, Arg<std::string>{"model"},
               Arg<OptBool>{"useProxy"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::string name, std::string provider, std::string key, std::string base, std::string model,
           OptBool proxy, OptText ws) {
          // The braces fill the fields by position, and the first five are all strings: a swapped
          // pair would still compile.
          return ac::create_family_profile(s.db, ac::kOpenCodeFamily,
                                           {name, provider, key, base, model, proxy.value_or(false)},
                                           ws.value_or("local"));
        });
  t.add("update_opencode_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"name"},
               Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"},
               Arg<std::string>{"model"}, Arg<OptBool>{"useProxy"}),
        [](AppState& s, std::string id, std::string name, std::string provider, std::string key, std::string base,
           std::string model, OptBool proxy) {
          // No workspace is passed; the stored row's own workspace decides whether files are
          // written.
          return ac::update_opencode_api_profile(s.db, id, {name, provider, key, base, model, proxy.value_or(false)});
        });
  t.add("delete_opencode_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ac::delete_family_profile(s.db, ac::kOpenCodeFamily, id); });
  // An absent id means that no profile is to be active. The workspace is passed on still optional,
  // as switch_opencode_api_profile supplies the default itself.
  t.add("switch_opencode_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText id, OptText ws) { return ac::switch_opencode_api_profile(s.db, id, ws); });
}

}  // namespace brinvel::commands
