// The Grok CLI rows: profiles and their switch, account logins, auth status
// and the quota. Bodies call agent_config.
#include "agent_config/grok_accounts.h"
#include "agent_config/grok_config.h"
#include "agent_config/grok_quota.h"
#include "remote/shell.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Binds each command name and its argument names to one agent_config function. The lambdas only
// unpack the database from AppState and pass arguments on, so checks and error texts belong to the
// called functions.
void register_grok_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
  using Hosts = remote::RemoteShells;
  using OptText = std::optional<std::string>;
  using Text = std::string;

  // Needs no state, because the answer comes from files and environment variables alone.
  t.add("get_grok_auth_status", Kind::Inline, params(), [] { return ac::get_grok_auth_status(); });
  t.add("get_grok_quota", Kind::Task, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_grok_quota(s.db); });
  t.add("list_grok_api_profiles", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::list_grok_api_profiles(s.db, ws); });
  // Stores the row and returns its new id; config.toml changes only when the profile is switched
  // to.
  t.add("create_grok_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"name"}, Arg<Text>{"baseUrl"}, Arg<Text>{"apiKey"},
               Arg<Text>{"model"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Text name, Text base, Text key, Text model, OptText ws) {
          return ac::create_grok_api_profile(s.db, name, base, key, model, ws);
        });
  // Editing the active local profile also rewrites config.toml, which includes a request for the
  // endpoint's model list that may wait up to 15 seconds.
  t.add("update_grok_api_profile", Kind::Task,
        params(State<AppState>{"state"}, Arg<Text>{"id"}, Arg<Text>{"name"}, Arg<Text>{"baseUrl"},
               Arg<Text>{"apiKey"}, Arg<Text>{"model"}),
        [](AppState& s, Text id, Text name, Text base, Text key, Text model) {
          return ac::update_grok_api_profile(s.db, id, name, base, key, model);
        });
  t.add("delete_grok_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<Text>{"id"}),
        [](AppState& s, Text id) { return ac::delete_grok_api_profile(s.db, id); });
  // An absent id turns the profile off and removes the managed block. The pool is needed to reach
  // the files of a remote workspace.
  t.add("switch_grok_api_profile", Kind::Task,
        params(State<AppState>{"state"}, State<Hosts>{"pool"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Hosts& hosts, OptText id, OptText ws) {
          return ac::switch_grok_api_profile(s.db, &hosts, id, ws);
        });
  t.add("import_grok_oauth_as_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<Text>{"name"}),
        [](AppState& s, Text name) { return ac::import_grok_oauth_as_profile(s.db, name); });
  // Without a profileId this describes the login now in auth.json.
  t.add("get_grok_account_info", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"profileId"}),
        [](AppState& s, OptText id) { return ac::get_grok_account_info(s.db, id); });
  // First step of adding an account. It must be followed by finalize_grok_new_login once the user
  // has logged in, or by abort_grok_new_login to bring the previous login back.
  t.add("prepare_grok_new_login", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::prepare_grok_new_login(s.db); });
  t.add("finalize_grok_new_login", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"name"}),
        [](AppState& s, OptText name) { return ac::finalize_grok_new_login(s.db, name); });
  // Works on the two login files only, so it takes no database.
  t.add("abort_grok_new_login", Kind::Inline, params(), [] { return ac::abort_grok_new_login(); });
}

}  // namespace brinvel::commands
