// The Kimi Code rows: auth status and default model, profiles and their
// switch, account logins and account data. Bodies call agent_config.
#include "agent_config/kimi_accounts.h"
#include "agent_config/kimi_config.h"
#include "agent_config/kimi_profiles.h"
#include "remote/shell.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

void register_kimi_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
  using Hosts = remote::RemoteShells;
  using OptText = std::optional<std::string>;
  using Text = std::string;

  t.add("get_kimi_auth_status", Kind::Inline, params(), [] { return ac::get_kimi_auth_status(); });
  t.add("set_kimi_default_model", Kind::Inline, params(Arg<Text>{"alias"}),
        [](Text alias) { return ac::set_kimi_default_model(alias); });
  t.add("list_kimi_api_profiles", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::list_kimi_api_profiles(s.db, ws); });
  t.add("create_kimi_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"name"}, Arg<Text>{"baseUrl"}, Arg<Text>{"apiKey"},
               Arg<Text>{"model"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Text name, Text base, Text key, Text model, OptText ws) {
          return ac::create_kimi_api_profile(s.db, name, base, key, model, ws);
        });
  t.add("update_kimi_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"id"}, Arg<Text>{"name"}, Arg<Text>{"baseUrl"},
               Arg<Text>{"apiKey"}, Arg<Text>{"model"}),
        [](AppState& s, Text id, Text name, Text base, Text key, Text model) {
          return ac::update_kimi_api_profile(s.db, id, name, base, key, model);
        });
  t.add("delete_kimi_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<Text>{"id"}),
        [](AppState& s, Text id) { return ac::delete_kimi_api_profile(s.db, id); });
  t.add("switch_kimi_api_profile", Kind::Task,
        params(State<AppState>{"state"}, State<Hosts>{"pool"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Hosts& hosts, OptText id, OptText ws) {
          return ac::switch_kimi_api_profile(s.db, &hosts, id, ws);
        });
  t.add("import_kimi_oauth_as_profile", Kind::Task, params(State<AppState>{"state"}, Arg<Text>{"name"}),
        [](AppState& s, Text name) { return ac::import_kimi_oauth_as_profile(s.db, name); });
  t.add("get_kimi_account_info", Kind::Task, params(State<AppState>{"state"}, Arg<OptText>{"profileId"}),
        [](AppState& s, OptText id) { return ac::get_kimi_account_info(s.db, id); });
  t.add("prepare_kimi_new_login", Kind::Task, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::prepare_kimi_new_login(s.db); });
  t.add("finalize_kimi_new_login", Kind::Task, params(State<AppState>{"state"}, Arg<OptText>{"name"}),
        [](AppState& s, OptText name) { return ac::finalize_kimi_new_login(s.db, name); });
  t.add("abort_kimi_new_login", Kind::Inline, params(), [] { return ac::abort_kimi_new_login(); });
}

}  // namespace brinvel::commands
