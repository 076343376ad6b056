// The Antigravity rows: the CLI's settings.json, its keyring login as
// profiles, the switch, the adding of an account, auth status and account
// data. Bodies call agent_config.
#include "agent_config/antigravity_accounts.h"
#include "remote/shell.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// The rows that reach the keyring wait on the desktop's Secret Service (which
// may even ask the user to unlock it), so they run on the blocking pool.
void register_antigravity_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
  using Hosts = remote::RemoteShells;
  using OptText = std::optional<std::string>;
  using Text = std::string;

  // The workspace id goes down as it came, absent included: this row picks no default, unlike the
  // Gemini list and create rows, which fill in "local" themselves.
  t.add("read_antigravity_config", Kind::Task, params(State<Hosts>{"pool"}, Arg<OptText>{"workspaceId"}),
        [](Hosts& hosts, OptText ws) { return ac::read_antigravity_config(&hosts, ws); });
  t.add("write_antigravity_config", Kind::Task,
        params(State<Hosts>{"pool"}, Arg<OptText>{"workspaceId"}, Arg<Text>{"content"}),
        [](Hosts& hosts, OptText ws, Text content) { return ac::write_antigravity_config(&hosts, ws, content); });
  // No arguments: the answer is about the keyring's current login, so no profile or workspace can
  // be chosen here.
  t.add("get_antigravity_auth_status", Kind::Blocking, params(), [] { return ac::get_antigravity_auth_status(); });
  t.add("list_antigravity_api_profiles", Kind::Inline,
        params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::list_antigravity_api_profiles(s.db, ws); });
  t.add("import_antigravity_oauth_as_profile", Kind::Task,
        params(State<AppState>{"state"}, Arg<Text>{"name"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Text name, OptText ws) { return ac::import_antigravity_oauth_as_profile(s.db, name, ws); });
  // The id is optional here but required for the delete row, so a caller can also ask for a switch
  // that names no profile.
  t.add("switch_antigravity_api_profile", Kind::Blocking,
        params(State<AppState>{"state"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText id, OptText ws) { return ac::switch_antigravity_api_profile(s.db, id, ws); });
  t.add("delete_antigravity_api_profile", Kind::Blocking,
        params(State<AppState>{"state"}, Arg<Text>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, Text id, OptText ws) { return ac::delete_antigravity_api_profile(s.db, id, ws); });
  // Only the name and the proxy choice can be changed this way; the credential has no argument
  // here, and the profile is found by id without a workspace.
  t.add("update_antigravity_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<Text>{"id"}, Arg<Text>{"name"}, Arg<bool>{"useProxy"}),
        [](AppState& s, Text id, Text name, bool proxy) {
          return ac::update_antigravity_api_profile(s.db, id, name, proxy);
        });
  // Start of a sequence: prepare, then the login itself, then either finalize or abort. The result
  // holds two flags and no handle, so the later calls cannot say which attempt they belong to.
  t.add("prepare_antigravity_new_login", Kind::Task, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) { return ac::prepare_antigravity_new_login(s.db, ws); });
  // The name may be left out here, whereas the import row demands one.
  t.add("finalize_antigravity_new_login", Kind::Task,
        params(State<AppState>{"state"}, Arg<OptText>{"name"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText name, OptText ws) { return ac::finalize_antigravity_new_login(s.db, name, ws); });
  // Gets no database, so giving up works without a profile or workspace to refer to.
  t.add("abort_antigravity_new_login", Kind::Inline, params(), [] { return ac::abort_antigravity_new_login(); });
  // The result is itself optional, which keeps "no account data" apart from a failure.
  t.add("get_antigravity_account_info", Kind::Blocking,
        params(State<AppState>{"state"}, Arg<OptText>{"profileId"}),
        [](AppState& s, OptText id) { return ac::get_antigravity_account_info(s.db, id); });
}

}  // namespace brinvel::commands
