// Commands of the API profiles: the profile rows, switching Claude Code's
// profile, the environment conflicts, the connection tester, the model lists
// and the outbound proxy.
#include "api_profiles/claude_accounts.h"
#include "api_profiles/claude_files.h"
#include "api_profiles/network_proxy.h"
#include "api_profiles/oauth_test.h"
#include "remote/shell.h"
#include "api_profiles/rotation.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "api_profiles/tester.h"
#include "api_profiles/module.h"
#include "database/api_profiles.h"
#include "platform/app_state.h"

namespace brinvel::commands {

// Each entry pairs a command name with a lambda, and the descriptors in params match the lambda's
// parameters by position. Many neighbours are plain strings, so two swapped ones would still
// compile and silently exchange their values: change both lists together. The lambdas hold no
// rules of their own beyond filling defaults, so checks and errors come from the functions they
// call. Commands that take the RemoteShells pool are registered as Kind::Task; keep that when
// adding one.
void register_api_profile_commands(CommandTable& t) {
  using platform::AppState;
  namespace ap = api_profiles;
  using OptText = std::optional<std::string>;
  using OptBool = std::optional<bool>;

  // Takes no workspace or tool: this is the local Claude Code list, read through the same function
  // the MCP tools use, so both show the same set of profiles.
  t.add("list_api_profiles", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ap::list_claude_code_profiles_local(s.db); });
  // Both the workspace and the tool are required here, so a caller wanting the local rows has to
  // name the workspace explicitly.
  t.add("list_api_profiles_in_workspace", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool) { return ap::list_profiles_for_tool(s.db, ws, tool); });
  // Source comes before target in the descriptors, the lambda and the call. All three arguments
  // are strings, so reversing the direction of the copy would not be caught by the compiler.
  t.add("list_workspace_copy_candidates", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"sourceWorkspace"}, Arg<std::string>{"targetWorkspace"},
               Arg<std::string>{"toolId"}),
        [](AppState& s, std::string source, std::string target, std::string tool) {
          return ap::list_workspace_copy_candidates(s.db, source, target, tool);
        });
  // One target applies to the whole batch; the items are decoded from the call into CopyItem
  // values before the lambda runs.
  t.add("copy_profiles_to_workspace", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::vector<ap::CopyItem>>{"items"}, Arg<std::string>{"targetWorkspace"}),
        [](AppState& s, std::vector<ap::CopyItem> items, std::string target) {
          return ap::copy_profiles_to_workspace(s.db, items, target);
        });
  // Goes straight to the database layer with the bare connection instead of through api_profiles,
  // and passes neither a tool nor a workspace to narrow the rows.
  t.add("list_all_api_profiles_across_tools", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return db::list_all_api_profiles(s.db.conn); });
  t.add("get_workspace_active_env", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool) { return ap::get_workspace_active_env(s.db, ws, tool); });
  // The braces fill the profile's input by position, in the order name, provider, key, base URL,
  // model, proxy, key auth type. The workspace travels beside them as a separate argument, since
  // it is not one of the editable fields. An omitted option stays empty rather than becoming false
  // or "", so the store can tell "not given" from a given value.
  t.add("create_api_profile", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"name"}, Arg<std::string>{"provider"},
               Arg<std::string>{"apiKey"}, Arg<std::string>{"baseUrl"}, Arg<OptText>{"model"},
               Arg<OptBool>{"useProxy"}, Arg<OptText>{"keyAuthType"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::string name, std::string provider, std::string key, std::string base, OptText model,
           OptBool proxy, OptText key_auth, OptText ws) {
          return ap::create_api_profile(s.db, {name, provider, key, base, model, proxy, key_auth}, ws);
        });
  // Uses the same positional field list as create_api_profile, so a field added to one has to be
  // added to the other. There is no workspaceId argument: an edit names the row by id alone and
  // cannot ask for a move to another workspace. Name, provider, key and base URL are required, so
  // a caller sends them even when only the model changes.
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
  // Needs no database handle, so it cannot change any profile row through its arguments; only the
  // optional workspace is passed on.
  t.add("clear_claude_oauth_login_state", Kind::Inline, params(Arg<OptText>{"workspaceId"}),
        [](OptText ws) { return ap::clear_claude_oauth_login_state(ws); });
  // The pool is the shared RemoteShells object that the module's State step puts under management,
  // so that step has to run before this command is used. It is handed over by address and stays
  // owned by the application state.
  t.add("switch_api_profile", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"id"}, Arg<OptText>{"workspaceId"},
               Arg<OptBool>{"force"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText id, OptText ws, OptBool force) {
          // A missing force counts as false, so a forced switch happens only when the caller asks
          // for it outright. A missing id or workspace is passed on as missing and is not replaced
          // here.
          return ap::switch_api_profile(s.db, id, ws, force.value_or(false), &hosts);
        });
  // Success does not mean there is a profile: the result can hold none, which is why the start-up
  // code tests the inner value before using it.
  t.add("get_active_api_profile", Kind::Inline, params(State<AppState>{"state"}),
        [](AppState& s) { return ap::active_claude_code_profile(s.db); });
  t.add("get_claude_auth_status", Kind::Task, params(State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return ap::get_claude_auth_status(&hosts, ws); });
  t.add("check_env_conflicts", Kind::Inline, params(), [] { return ap::check_env_conflicts(); });
  // The pool is listed before the state here, the reverse of switch_api_profile, and the lambda
  // follows that order. The call itself still puts the database first.
  t.add("ensure_remote_claude_onboarding", Kind::Task,
        params(State<remote::RemoteShells>{"pool"}, State<AppState>{"state"}, Arg<std::string>{"workspaceId"}),
        [](remote::RemoteShells& hosts, AppState& s, std::string ws) {
          return ap::ensure_remote_claude_onboarding(s.db, &hosts, ws);
        });
  t.add("remove_env_var", Kind::Inline, params(Arg<std::string>{"key"}),
        [](std::string key) { return ap::remove_env_var(key); });
  t.add("import_claude_oauth_as_profile", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"name"}),
        [](AppState& s, std::string name) { return ap::import_claude_oauth_as_profile(s.db, name); });
  // Both ids are optional and forwarded untouched, so the meaning of leaving out either one is
  // decided in get_claude_account_info and not at this boundary.
  t.add("get_claude_account_info", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"profileId"},
               Arg<OptText>{"workspaceId"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText id, OptText ws) {
          return ap::get_claude_account_info(s.db, &hosts, id, ws);
        });
  // First of three calls that belong together: prepare, then either finalize or abort. Pass the
  // same workspaceId to all of them, since it is the one argument they share that says where the
  // login takes place.
  t.add("prepare_new_account_login", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText ws) { return ap::prepare_new_account_login(s.db, &hosts, ws); });
  // Name and model may both be absent, and are then forwarded as absent. This step gets the
  // database as well as the pool, while the abort below gets only the pool.
  t.add("finalize_new_account_login", Kind::Task,
        params(State<AppState>{"state"}, State<remote::RemoteShells>{"pool"}, Arg<OptText>{"name"},
               Arg<OptText>{"workspaceId"}, Arg<OptText>{"model"}),
        [](AppState& s, remote::RemoteShells& hosts, OptText name, OptText ws, OptText model) {
          return ap::finalize_new_account_login(s.db, &hosts, name, ws, model);
        });
  t.add("abort_new_account_login", Kind::Task, params(State<remote::RemoteShells>{"pool"}, Arg<OptText>{"workspaceId"}),
        [](remote::RemoteShells& hosts, OptText ws) { return ap::abort_new_account_login(&hosts, ws); });
  // The values tested come from the call and not from a stored row, so a profile can be tried
  // before it is saved. No state is requested for the same reason.
  t.add("test_api_profile", Kind::Task,
        params(Arg<std::string>{"toolId"}, Arg<std::string>{"provider"}, Arg<std::string>{"apiKey"},
               Arg<std::string>{"baseUrl"}, Arg<OptText>{"model"}, Arg<OptText>{"keyAuthType"}),
        [](std::string tool, std::string provider, std::string key, std::string base, OptText model,
           OptText key_auth) {
          // The optional key auth type is normalized here because the input has not been through
          // the store; the tester receives the normalized form and not the caller's raw text.
          return ap::run_api_test({tool, provider, key, base, model, ap::normalize_key_auth_type(key_auth)});
        });
  // The counterpart for logins: credentials are not passed in, only an optional profile id, so the
  // database is needed to find them.
  t.add("test_oauth_credentials", Kind::Task,
        params(State<AppState>{"state"}, Arg<std::string>{"toolId"}, Arg<OptText>{"profileId"}),
        [](AppState& s, std::string tool, OptText id) { return ap::test_oauth_credentials(s.db, tool, id); });
  t.add("fetch_claude_oauth_models", Kind::Task,
        params(AppCtx{}, State<AppState>{"state"}, Arg<OptText>{"profileId"}, Arg<OptBool>{"useProxy"}),
        [](shell::AppHandle& app, AppState& s, OptText id, OptBool proxy) {
          // The refresher may not be registered, in which case get() yields null and the fetch is
          // called without one. Keep the handle in this local: the raw pointer passed below must
          // stay valid until the call returns.
          auto refresher = app.state().try_get<ap::ClaudeLoginRefresher>();
          return ap::fetch_claude_oauth_models(s.db, id, proxy.value_or(false), refresher.get());
        });
  // An absent key becomes an empty string, so the fetch cannot tell a key left out from one left
  // blank.
  t.add("fetch_provider_models", Kind::Task,
        params(Arg<std::string>{"toolId"}, Arg<std::string>{"baseUrl"}, Arg<OptText>{"apiKey"}),
        [](std::string tool, std::string base, OptText key) {
          return ap::fetch_provider_models(tool, base, key.value_or(""));
        });
  // Calls the plain list fetch with a base URL and no toolId, so nothing specific to one agent can
  // influence the request.
  t.add("detect_local_llm_models", Kind::Task, params(Arg<std::string>{"baseUrl"}, Arg<OptText>{"apiKey"}),
        [](std::string base, OptText key) { return ap::fetch_models_list(base, key.value_or("")); });

  // Probes run one after another with a ten-second timeout each. With the four default addresses
  // all timing out, the command takes about 40 seconds.
  t.add("test_proxy", Kind::Task, params(State<AppState>{"state"}), [](AppState& s) { return ap::test_proxy(s.db); })
      .coded();
  t.add("get_proxy_env", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string tool) { return ap::get_proxy_env(s.db, tool); })
      .coded();
  // Unlike get_proxy_env, the tool may be omitted; the default agent's proxy switch is then
  // reported.
  t.add("get_official_login_proxy", Kind::Inline, params(State<AppState>{"state"}, Arg<OptText>{"toolId"}),
        [](AppState& s, OptText tool) { return ap::get_official_login_proxy(s.db, tool); });
}

// Configuration, listings and the log are addressed by workspace and tool together, while the
// health commands take a profile id alone. Both register functions fill the same table, so a new
// name must not repeat one from the function above.
void register_rotation_commands(CommandTable& t) {
  using platform::AppState;
  namespace ap = api_profiles;
  using OptText = std::optional<std::string>;

  t.add("get_rotation_config", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool_id) { return ap::load_rotation_config(s.db, ws, tool_id); });
  // There are no separate workspace or tool arguments as in the getter, so whatever the
  // configuration applies to has to be inside the object.
  t.add("set_rotation_config", Kind::Inline, params(State<AppState>{"state"}, Arg<ap::RotationConfig>{"config"}),
        [](AppState& s, ap::RotationConfig c) { return ap::set_rotation_config(s.db, std::move(c)); });
  t.add("list_rotation_meta", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"}),
        [](AppState& s, std::string ws, std::string tool_id) { return ap::list_rotation_meta(s.db, ws, tool_id); });
  // The entries arrive as raw JSON and not as a typed list, so their shape is not checked by the
  // decoding here; set_rotation_order has to deal with it.
  t.add("set_rotation_order", Kind::Inline, params(State<AppState>{"state"}, Arg<Json>{"entries"}),
        [](AppState& s, Json entries) { return ap::set_rotation_order(s.db, entries); });
  t.add("pick_next_rotation_profile", Kind::Inline,
        params(AppCtx{}, State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"},
               Arg<OptText>{"currentProfileId"}),
        [](shell::AppHandle& app, AppState& s, std::string ws, std::string tool_id, OptText current) {
          // Quota verdicts are an optional service. Without it the picker receives a null pointer
          // and has to choose without quota knowledge; the local keeps the object alive during the
          // call.
          auto quota = app.state().try_get<ap::QuotaVerdicts>();
          return ap::pick_next_rotation_profile(s.db, quota.get(), ws, tool_id, current);
        });
  // The end of the cooling period is passed as text and is not parsed here. Both it and the reason
  // may be absent.
  t.add("mark_profile_cooling", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"profileId"}, Arg<OptText>{"cooledUntil"},
               Arg<OptText>{"reason"}),
        [](AppState& s, std::string id, OptText until, OptText reason) {
          return ap::mark_profile_cooling(s.db, id, until, reason);
        });
  t.add("mark_profile_available", Kind::Inline, params(State<AppState>{"state"}, Arg<std::string>{"profileId"}),
        [](AppState& s, std::string id) {
          // Writes the literal state "available" and supplies neither of the two optional details,
          // so a caller cannot attach a time or reason to a recovery.
          return ap::upsert_profile_health(s.db, id, "available", std::nullopt, std::nullopt);
        });
  t.add("mark_profile_unreachable", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"profileId"}, Arg<std::string>{"reason"}),
        [](AppState& s, std::string id, std::string reason) { return ap::set_profile_unreachable(s.db, id, reason); });
  // The return type is spelled out because the two returns differ in type, nullopt and a usage
  // value, and deduction would fail.
  t.add("get_profile_quota_usage", Kind::Inline,
        params(AppCtx{}, Arg<std::string>{"toolId"}, Arg<std::string>{"profileId"}),
        [](shell::AppHandle& app, std::string tool_id, std::string id) -> std::optional<ap::ProfileQuotaUsage> {
          auto quota = app.state().try_get<ap::QuotaVerdicts>();
          // No service gives an empty answer, which callers should read as "unknown" and not as
          // zero usage.
          if (!quota) return std::nullopt;
          return quota->usage(tool_id, id);
        });
  t.add("preflight_rotation_profile", Kind::Task, params(State<AppState>{"state"}, Arg<std::string>{"profileId"}),
        [](AppState& s, std::string id) { return ap::preflight_rotation_profile(s.db, id); });
  // Session, both profiles and detail may be missing, while trigger and outcome are required. From
  // precedes to, and both have the same type, so keep their order.
  t.add("log_rotation", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"},
               Arg<OptText>{"sessionId"}, Arg<OptText>{"fromProfile"}, Arg<OptText>{"toProfile"},
               Arg<std::string>{"trigger"}, Arg<std::string>{"outcome"}, Arg<OptText>{"detail"}),
        [](AppState& s, std::string ws, std::string tool_id, OptText session, OptText from, OptText to,
           std::string trigger, std::string outcome, OptText detail) {
          return ap::log_rotation(s.db, ws, tool_id, session, from, to, trigger, outcome, detail);
        });
  // An omitted limit is forwarded as omitted, leaving the default to list_rotation_log.
  t.add("list_rotation_log", Kind::Inline,
        params(State<AppState>{"state"}, Arg<std::string>{"workspaceId"}, Arg<std::string>{"toolId"},
               Arg<std::optional<std::int32_t>>{"limit"}),
        [](AppState& s, std::string ws, std::string tool_id, std::optional<std::int32_t> limit) {
          return ap::list_rotation_log(s.db, ws, tool_id, limit);
        });
  t.add("get_default_resume_prompt", Kind::Inline, params(), [] { return std::string(ap::kDefaultResumePrompt); });
}

}  // namespace brinvel::commands
