// Gemini CLI's rows: settings.json as text, the model and key mode, the
// sign-in status, the active profile's environment and the "gemini" profiles.
#include "agent_config/gemini.h"
#include "remote/shell.h"
#include "agent_config/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Argument names such as "workspaceId" are what callers must send. Each lambda takes its values in
// the order of params(); several neighbours are plain strings, so swapping two would still compile
// and mix up, say, key and base URL.
void register_gemini_config_commands(CommandTable& t) {
  using platform::AppState;
  namespace ac = agent_config;
  namespace ap = api_profiles;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;

  t.add("read_gemini_settings", Kind::Inline, params(), [] { return ac::read_gemini_settings(); });
  t.add("write_gemini_settings", Kind::Inline, params(Arg<std::string>{"content"}),
        [](std::string content) { return ac::write_gemini_settings(content); });
  t.add("get_gemini_api_config", Kind::Inline, params(), [] { return ac::get_gemini_api_config(); });
  // Writes straight to the local settings.json without touching a profile row. The key is used
  // only to decide whether the API key mode gets selected.
  t.add("set_gemini_api_config", Kind::Inline, params(Arg<ac::GeminiApiConfig>{"apiConfig"}),
        [](ac::GeminiApiConfig c) { return ac::apply_profile_to_gemini(c); });
  // Needs both the database, for the active profile, and the host pool, because a remote
  // workspace's sign-in files are looked for through that host's shell.
  t.add("get_gemini_auth_status", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText ws) { return ac::get_gemini_auth_status(s.db, &hosts, ws); });
  // Takes no workspace because the lookup is fixed to "local"; the environment row below works the
  // same way.
  t.add("get_gemini_active_api_key", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_gemini_active_api_key(s.db); });
  t.add("get_gemini_active_env", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ac::get_gemini_active_env(s.db); });
  t.add("list_gemini_api_profiles", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText ws) {
          // The default is filled in here, so a left-out workspaceId lists the "local" profiles,
          // while an empty string is passed on unchanged.
          return ap::list_profiles_for_tool(s.db, ws.value_or("local"), std::string(ac::kGeminiFamily.tool_id));
        });
  t.add("create_gemini_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"},
               Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"}, Arg<std::string>{"model"},
               Arg<OptBool>{"useProxy"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::string name, std::string provider, std::string key, std::string base, std::string model,
           OptBool proxy, OptText ws) {
          // The braces fill the fields by position, so their order has to follow the declaration
          // of the fields type. A left-out useProxy means false.
          return ac::create_family_profile(s.db, ac::kGeminiFamily,
                                           {name, provider, key, base, model, proxy.value_or(false)},
                                           ws.value_or("local"));
        });
  t.add("update_gemini_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"id"}, Arg<std::string>{"name"},
               Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"},
               Arg<std::string>{"model"}, Arg<OptBool>{"useProxy"}),
        [](AppState& s, std::string id, std::string name, std::string provider, std::string key, std::string base,
           std::string model, OptBool proxy) {
          // A left-out useProxy goes down as false, not as "keep the present value", so callers
          // should send it with each edit. No workspace is needed, as the stored row names its
          // own.
          return ac::update_gemini_api_profile(s.db, id, {name, provider, key, base, model, proxy.value_or(false)});
        });
  t.add("delete_gemini_api_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ac::delete_family_profile(s.db, ac::kGeminiFamily, id); });
  // A left-out id is meaningful: it leaves no profile selected and, for a local workspace, takes
  // the model out of settings.json. For a remote workspace only the database changes.
  t.add("switch_gemini_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, OptText id, OptText ws) { return ac::switch_gemini_api_profile(s.db, id, ws); });
}

}  // namespace brinvel::commands
