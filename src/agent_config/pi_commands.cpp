// Pi's rows: the logins and keys of auth.json, the "pi" profiles and
// switching (locally or on a remote host), saved logins with the new-login
// flow, the import of other agents' key profiles, and Pi's launch environment.
#include "agent_config/pi.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Each row pairs argument names with a lambda by position. Many neighbours are plain text, so
// exchanging two of them, such as apiKey and baseUrl, still compiles and puts the values in the
// wrong fields.
void register_pi_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
    using OptText = std::optional<std::string>;
  using Text = std::string;

  t.add("get_pi_auth_status", Kind::Inline, params(), [] { return ac::get_pi_auth_status(); });
  // An absent workspaceId is passed on as an empty optional; no default is chosen at this level.
  t.add("list_pi_api_profiles", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::list_pi_api_profiles(s.db, ws); });
  t.add("create_pi_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"name"}, Arg<Text>{"provider"}, Arg<Text>{"apiKey"},
               Arg<Text>{"baseUrl"}, Arg<Text>{"model"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Text name, Text provider, Text key, Text base, Text model, OptText ws) {
          // The braces fill the fields by position, in the same order as the update row below.
          return ac::create_pi_api_profile(s.db, {name, provider, key, base, model}, ws);
        });
  // Takes no workspaceId, unlike create. The five fields are not optional either, so a caller has
  // no way to mark one as absent.
  t.add("update_pi_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"id"}, Arg<Text>{"name"}, Arg<Text>{"provider"},
               Arg<Text>{"apiKey"}, Arg<Text>{"baseUrl"}, Arg<Text>{"model"}),
        [](AppState& s, Text id, Text name, Text provider, Text key, Text base, Text model) {
          return ac::update_pi_api_profile(s.db, id, {name, provider, key, base, model});
        });
  t.add("delete_pi_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<Text>{"id"}),
        [](AppState& s, Text id) { return ac::delete_pi_api_profile(s.db, id); });
  // The one row here that gets the remote shells, and the one registered as a Task. The id is
  // optional, unlike for update and delete, and its absence is passed on to the switch.
  t.add("switch_pi_api_profile", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"id"},
               Arg<OptText>{"workspaceId"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText id, OptText ws) {
          // The address comes from a reference, so the switch never gets a null pool from this
          // row.
          return ac::switch_pi_api_profile(s.db, &hosts, id, ws);
        });
  // Provider comes before name here, the reverse of create; both are text, so a mix-up would
  // compile.
  t.add("import_pi_credential_as_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"provider"}, Arg<Text>{"name"}),
        [](AppState& s, Text provider, Text name) { return ac::import_pi_credential_profile(s.db, provider, name); });
  t.add("get_pi_active_profile_env", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_pi_active_profile_env(s.db); });
  t.add("has_ambient_proxy_env", Kind::Inline, params(), [] { return ac::has_ambient_proxy_env(); });
  // The four new-login rows keep nothing between calls: prepare, detect and finalize are each
  // given the provider anew, and abort takes no argument at all.
  t.add("prepare_pi_new_login", Kind::Inline, params(State<AppState>{"state"}, Arg<Text>{"provider"}),
        [](AppState& s, Text provider) { return ac::prepare_pi_new_login(s.db, provider); });
  t.add("abort_pi_new_login", Kind::Inline, params(), [] { return ac::abort_pi_new_login(); });
  t.add("detect_pi_new_login", Kind::Inline, params(Arg<Text>{"provider"}),
        [](Text provider) { return ac::detect_pi_new_login(provider); });
  t.add("finalize_pi_new_login", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"provider"}, Arg<Text>{"name"}),
        [](AppState& s, Text provider, Text name) { return ac::finalize_pi_new_login(s.db, provider, name); });
  t.add("list_pi_cross_import_candidates", Kind::Inline,
        params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::list_pi_cross_import_candidates(s.db, ws); });
  // The items are turned into typed values before the lambda runs, so it handles no JSON itself.
  t.add("import_pi_cross_profiles", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::vector<ac::PiCrossImportItem>>{"items"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::vector<ac::PiCrossImportItem> items, OptText ws) {
          return ac::import_pi_cross_profiles(s.db, items, ws);
        });
}

}  // namespace brinvel::commands
