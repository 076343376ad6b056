// Commands of the agent providers: the tool list and its settings, launch
// configurations, detection, the agents' own sessions, and installation.
#include "base/path_arg.h"
#include "providers/install/tool_install.h"
#include "providers/module.h"
#include "providers/session_commands.h"
#include "providers/tools.h"

namespace brinvel::commands {

namespace {

using providers::ProviderRegistry;
using providers::ToolStore;

// The database-backed store when the application has one; reads without it
// count as failed and writes are dropped.
std::shared_ptr<ToolStore> tool_store(shell::AppHandle& app) { return app.state().try_get<ToolStore>(); }

// Turns a null store into an error, so that a handler using TRY_ASSIGN returns before it
// dereferences the pointer. Commands which pass tool_store(app).get() instead go on without a
// database and leave the null pointer to the function they call.
Result<std::shared_ptr<ToolStore>> required_store(shell::AppHandle& app) {
  auto s = tool_store(app);
  if (!s) return err("数据库未就绪");
  return s;
}

// Looks the registry up by hand for a command that needs the shared pointer itself. A Reg
// parameter hands its handler a plain reference, which cannot share ownership.
Result<std::shared_ptr<ProviderRegistry>> registry_of(shell::AppHandle& app) {
  auto r = app.state().try_get<ProviderRegistry>();
  if (!r) return err("Provider Registry 未初始化");
  return r;
}

// The agents' sessions of the host a workspace names, when that host is connected.
std::shared_ptr<providers::RemoteProviderSessions> remote_of(shell::AppHandle& app, const std::optional<std::string>& ws) {
  // The optional goes to the parser as it came, so an absent workspace id needs no branch here.
  // The result may be null, and callers pass it on as a raw pointer without checking it.
  return providers::remote_sessions_of(app, platform::WorkspaceRef::parse(ws));
}

using Reg = State<ProviderRegistry>;

}  // namespace

// In each entry the params list and the lambda's parameters match by position, so a parameter
// added to one must be added to the other at the same place. The string in an Arg is the name
// under which the caller sends the value; renaming it changes the command's interface.
void register_provider_commands(CommandTable& t) {
  // Tool list, launch configuration and tool settings.
  t.add("list_tools", Kind::Blocking, params(Reg{"registry"}, AppCtx{}),
        [](ProviderRegistry& r, shell::AppHandle& app) { return providers::list_tools(r, tool_store(app).get()); });
  t.add("detect_all_tools", Kind::Blocking, params(Reg{"registry"}, AppCtx{}),
        [](ProviderRegistry& r, shell::AppHandle& app) {
          // The shared pointer is a temporary that lives until this call returns. The raw pointer
          // is therefore good for the whole call, but must not be kept beyond it; the same holds
          // for the other .get() arguments below.
          return providers::detect_all_tools(r, tool_store(app).get());
        });
  t.add("detect_all_tools_cached", Kind::Blocking, params(AppCtx{}),
        [](shell::AppHandle& app) -> Result<std::vector<providers::ToolDetectionResult>> {
          // The lambda's return type is written out because TRY_ASSIGN adds an early error return,
          // and a deduced type would need both returns to agree.
          TRY_ASSIGN(auto r, registry_of(app));
          // Registry and store go over as shared pointers, unlike in detect_all_tools, so the
          // callee can hold on to them after this handler has returned.
          return providers::detect_all_tools_cached(r, tool_store(app), app);
        });
  t.add("detect_tool", Kind::Blocking, params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id) {
          return providers::detect_tool(r, tool_store(app).get(), id);
        })
      .on_failure("阻塞任务执行失败: ");
  // An Arg<FolderPath> reaches the lambda as a plain std::string: the conversion is over before
  // the handler runs, and the handler repeats no path check.
  t.add("detect_latest_provider_session", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<FolderPath>{"projectPath"}),
        [](ProviderRegistry& r, std::string id, std::string project) {
          return providers::detect_latest_provider_session(r, id, project);
        });
  t.add("check_provider_session_exists", Kind::Blocking,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string ref, std::string project,
           std::optional<std::string> ws) {
          // The workspace id is passed beside the pointer made from it. A null pointer alone would
          // not tell a call that names no workspace from one whose host is not connected.
          return providers::check_provider_session_exists(r, remote_of(app, ws).get(), id, ref, project, ws);
        });
  // Takes no workspaceId, unlike the existence check above, so no host's sessions are looked up
  // and the registry alone serves the call. Cloning, counting and exporting below are the same.
  t.add("check_provider_session_state", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}),
        [](ProviderRegistry& r, std::string id, std::string ref, std::string project) {
          return providers::check_provider_session_state(r, id, ref, project);
        });
  t.add("clone_provider_session", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}),
        [](ProviderRegistry& r, std::string id, std::string ref, std::string project) {
          return providers::clone_provider_session(r, id, ref, project);
        });
  t.add("list_provider_sessions", Kind::Blocking,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<FolderPath>{"projectPath"},
               Arg<std::optional<std::string>>{"workspaceId"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string project,
           std::optional<std::string> ws) { return providers::list_provider_sessions(r, remote_of(app, ws).get(), id, project, ws); });
  t.add("read_provider_messages", Kind::Blocking,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string ref, std::string project,
           std::optional<std::string> ws) {
          // The host pointer comes second, right after the registry, as in the other calls that
          // accept a workspace; null stands for no connected host.
          return providers::read_provider_messages_in(r, remote_of(app, ws).get(), id, ref, project, ws);
        });
  t.add("count_provider_messages", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}),
        [](ProviderRegistry& r, std::string id, std::string ref, std::string project) {
          return providers::count_provider_messages(r, id, ref, project);
        });
  t.add("get_provider_session_title", Kind::Blocking,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string ref, std::string project,
           std::optional<std::string> ws) {
          return providers::get_provider_session_title(r, remote_of(app, ws).get(), id, ref, project, ws);
        });
  t.add("export_provider_markdown", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}),
        [](ProviderRegistry& r, std::string id, std::string ref, std::string project) {
          return providers::export_provider_markdown(r, id, ref, project);
        });
  // Session search is registered by a function of its own into the same table, so its commands are
  // not found in this list.
  register_provider_session_search(t);
  t.add("get_provider_models", Kind::Inline, params(Reg{"registry"}, Arg<std::string>{"providerId"}),
        [](ProviderRegistry& r, std::string id) { return providers::get_provider_models(r, id); });
  t.add("get_spawn_config", Kind::Blocking,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<providers::SpawnOptions>{"opts"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, providers::SpawnOptions opts) {
          // The store may be null here, so a missing database does not by itself stop a launch
          // configuration from being requested.
          return providers::get_spawn_config(r, tool_store(app).get(), id, opts);
        })
      .on_failure("阻塞任务执行失败: ");
  t.add("set_tool_enabled", Kind::Inline,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"toolId"}, Arg<bool>{"enabled"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id, bool enabled) -> Status<> {
          // A setting that could not be saved must not look saved, so a missing store ends the
          // command with an error before the registry or the setting is touched.
          TRY_ASSIGN(auto store, required_store(app));
          return providers::set_tool_enabled(r, *store, id, enabled);
        });
  // customPath can be absent, blank or a real path. The parameter type keeps these apart until
  // cleared_or reduces them to the one value the setter takes.
  t.add("set_tool_custom_path", Kind::Inline,
        params(Reg{"registry"}, AppCtx{}, Arg<std::string>{"toolId"}, Arg<std::optional<BlankOr<FilePath>>>{"customPath"}),
        [](ProviderRegistry& r, shell::AppHandle& app, std::string id,
           const std::optional<BlankOr<FilePath>>& path) -> Status<> {
          TRY_ASSIGN(auto store, required_store(app));
          return providers::set_tool_custom_path(r, *store, id, cleared_or(path));
        });
  t.add("get_tool_custom_path", Kind::Inline, params(AppCtx{}, Arg<std::string>{"toolId"}),
        [](shell::AppHandle& app, std::string id) -> Result<std::optional<std::string>> {
          // Without a database this is an error, not an empty result, so the caller can tell "no
          // custom path set" from "could not look".
          TRY_ASSIGN(auto store, required_store(app));
          return providers::get_tool_custom_path(*store, id);
        });
  // Needs neither registry nor store: the folder is the only input.
  t.add("detect_project_providers", Kind::Blocking, params(Arg<FolderPath>{"projectPath"}),
        [](std::string project) { return providers::detect_project_providers(project); });

  // Installation.
  t.add("list_tool_versions", Kind::Task, params(Arg<std::string>{"toolId"}),
        [](std::string id) { return providers::list_tool_versions(id); });
  t.add("install_tool_version", Kind::Task, params(AppCtx{}, Arg<std::string>{"toolId"}, Arg<std::string>{"version"}),
        [](shell::AppHandle& app, std::string id, std::string version) {
          return providers::install_tool_version(app, tool_store(app).get(), id, version);
        });
  // This command and the next share install_with_script and differ only in the installer they hand
  // it. Neither takes a version, so a caller cannot choose one.
  t.add("install_antigravity_cli", Kind::Task, params(AppCtx{}), [](shell::AppHandle& app) {
    return providers::install_with_script(app, tool_store(app).get(), providers::antigravity_installer());
  });
  t.add("install_grok_cli", Kind::Task, params(AppCtx{}), [](shell::AppHandle& app) {
    return providers::install_with_script(app, tool_store(app).get(), providers::grok_installer());
  });
  t.add("get_install_history", Kind::Inline,
        params(AppCtx{}, Arg<std::string>{"toolId"}, Arg<std::optional<std::uint32_t>>{"limit"}),
        [](shell::AppHandle& app, std::string id,
           std::optional<std::uint32_t> limit) -> Result<std::vector<providers::ToolInstallRecord>> {
          TRY_ASSIGN(auto store, required_store(app));
          // An omitted limit means 20 records. An explicit 0 is passed on as 0, since value_or
          // looks only at whether a value is present.
          return store->list_install_history(id, limit.value_or(20));
        });
  t.add("get_tool_installer_info", Kind::Inline, params(AppCtx{}, Arg<std::string>{"toolId"}),
        [](shell::AppHandle& app, std::string id) { return providers::tool_installer_info(tool_store(app).get(), id); });
  t.add("list_claude_versions", Kind::Task, [] { return providers::list_claude_versions(); });
  // Has its own installer, which gets no store, unlike install_tool_version. A missing version
  // stays an empty optional, so the choice is left to the installer.
  t.add("install_claude_code", Kind::Task, params(AppCtx{}, Arg<std::optional<std::string>>{"version"}),
        [](shell::AppHandle& app, std::optional<std::string> version) {
          return providers::install_claude_code(app, version);
        });
  t.add("get_npm_global_prefix", Kind::Inline, [] { return providers::npm_global_prefix(); });
}

}  // namespace brinvel::commands
