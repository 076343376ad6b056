// Commands of the API profiles: the profile rows, switching Claude Code's
// profile, the environment conflicts, the connection tester, the model lists
// and the outbound proxy.
#include "api_profiles/claude_files.h"
#include "api_profiles/network_proxy.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "api_profiles/tester.h"
#include "commands/modules.h"
#include "database/api_profiles.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Binds each command name to a thin lambda that passes its arguments on to the profile functions.
// The entries of params line up by position with the lambda's parameters, so both lists must
// change together; the quoted names are what the caller sends. Switching, testing a profile,
// testing the proxy and the two model lookups are Task commands, and the others are Inline.
void register_api_profile_commands(CommandTable& t) {
  using platform::AppState;
  namespace ap = api_profiles;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;

  t.add("list_api_profiles", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ap::list_claude_code_profiles_local(s.db); });
  t.add("list_api_profiles_in_workspace", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool) { return ap::list_profiles_for_tool(s.db, ws, tool); });
  // Source and target are both plain strings, so swapping them in either list would still compile
  // and would reverse the direction of the copy.
  t.add("list_workspace_copy_candidates", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"sourceWorkspace"}, Arg<std::string>{"targetWorkspace"},
               Arg<std::string>{"toolId"}),
        [](AppState& s, std::string source, std::string target, std::string tool) {
          return ap::list_workspace_copy_candidates(s.db, source, target, tool);
        });
  t.add("copy_profiles_to_workspace", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::vector<ap::CopyItem>>{"items"}, Arg<std::string>{"targetWorkspace"}),
        [](AppState& s, std::vector<ap::CopyItem> items, std::string target) {
          return ap::copy_profiles_to_workspace(s.db, items, target);
        });
  // Takes no workspace or tool to filter by, and queries the database layer directly through the
  // connection instead of going through the profile functions.
  t.add("list_all_api_profiles_across_tools", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return db::list_all_api_profiles(s.db.conn); });
  t.add("get_workspace_active_env", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool) { return ap::get_workspace_active_env(s.db, ws, tool); });
  // The profile is a braced list filled by position: name, provider, key, base URL, model, proxy,
  // key type. The first four are all strings, so a wrong order would compile and store a key as a
  // URL, for example. The workspace is passed beside the list because it is not one of the
  // profile's fields.
  t.add("create_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"},
               Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"}, Arg<OptText>{"model"},
               Arg<OptBool>{"useProxy"}, Arg<OptText>{"keyAuthType"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::string name, std::string provider, std::string key, std::string base, OptText model,
           OptBool proxy, OptText key_auth, OptText ws) {
          return ap::create_api_profile(s.db, {name, provider, key, base, model, proxy, key_auth}, ws);
        });
  // Takes the same seven fields in the same order as create, after the id of the row. There is no
  // workspace argument, so an update cannot name another workspace.
  t.add("update_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"name"},
               Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"},
               Arg<OptText>{"model"}, Arg<OptBool>{"useProxy"}, Arg<OptText>{"keyAuthType"}),
        [](AppState& s, std::string id, std::string name, std::string provider, std::string key, std::string base,
           OptText model, OptBool proxy, OptText key_auth) {
          return ap::update_api_profile(s.db, id, {name, provider, key, base, model, proxy, key_auth});
        });
  t.add("delete_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ap::delete_api_profile(s.db, id); });
  // The id may be absent and is handed on as absent, not turned into an empty string. A missing
  // force counts as false, so a caller has to ask for a forced switch explicitly.
  t.add("switch_api_profile", Kind::Task,
        params(State<AppState>{"state"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}, Arg<OptBool>{"force"}),
        [](AppState& s, OptText id, OptText ws, OptBool force) {
          return ap::switch_api_profile(s.db, id, ws, force.value_or(false));
        });
  t.add("get_active_api_profile", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ap::active_claude_code_profile(s.db); });
  // These two environment commands take no application state, so they work without the profile
  // database.
  t.add("check_env_conflicts", Kind::Inline, params(), [] { return ap::check_env_conflicts(); });
  t.add("remove_env_var", Kind::Inline, params(Arg<std::string>{"key"}),
        [](std::string key) { return ap::remove_env_var(key); });
  // Receives the values themselves instead of a profile id, so settings can be tested before they
  // are saved. The key type is normalized here, before the tester sees it.
  t.add("test_api_profile", Kind::Task,
        params(Arg<std::string>{"toolId"}, Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"},
               Arg<std::string>{"baseUrl"}, Arg<OptText>{"model"}, Arg<OptText>{"keyAuthType"}),
        [](std::string tool, std::string provider, std::string key, std::string base, OptText model,
           OptText key_auth) {
          return ap::run_api_test({tool, provider, key, base, model, ap::normalize_key_auth_type(key_auth)});
        });
  // An absent key is passed on as an empty string, so the lookup can also be requested without
  // one.
  t.add("fetch_provider_models", Kind::Task,
        params(Arg<std::string>{"toolId"}, Arg<std::string>{"baseUrl"}, Arg<OptText>{"apiKey"}),
        [](std::string tool, std::string base, OptText key) {
          return ap::fetch_provider_models(tool, base, key.value_or(""));
        });
  // Has no toolId, so it asks for the model list of the given address directly, where
  // fetch_provider_models also passes the tool.
  t.add("detect_local_llm_models", Kind::Task, params(Arg<std::string>{"baseUrl"}, Arg<OptText>{"apiKey"}),
        [](std::string base, OptText key) { return ap::fetch_models_list(base, key.value_or("")); });

  t.add("test_proxy", Kind::Task, params(State<AppState>{"state"}), [](AppState& s) { return ap::test_proxy(s.db); })
      .coded();
  // The tool is required here, while get_official_login_proxy below accepts a call that names
  // none.
  t.add("get_proxy_env", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string tool) { return ap::get_proxy_env(s.db, tool); })
      .coded();
  t.add("get_official_login_proxy", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"toolId"}),
        [](AppState& s, OptText tool) { return ap::get_official_login_proxy(s.db, tool); });
}

}  // namespace brinvel::commands
