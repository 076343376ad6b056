// The client-integration rows: connecting the workbench's MCP entry to
// agents and editors, the integration status, the assistant workspace and
// Claude Code's behaviour policies. Bodies call client_integration.
#include "app/mcp_endpoint.h"
#include "agents/agent.h"
#include "base/text.h"
#include "client_integration/assistant.h"
#include "client_integration/clients.h"
#include "client_integration/policies.h"
#include "client_integration/status.h"
#include "client_integration/module.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "providers/registry.h"

namespace brinvel::commands {

namespace {

namespace ci = client_integration;
using IntegrationState = State<platform::AppState>;
using Published = State<app::McpEndpoint>;

// Enough for work that only needs the companion, the paths and the database. The initialiser is
// positional, so its order must follow the members of InstanceContext. The endpoint and the
// install token are not set here.
ci::InstanceContext integration_context_of(const platform::AppState& s) {
  return ci::InstanceContext{platform::kIdentifier, s.data_dir, s.instance, ci::current_exe_dir(), s.db};
}

// For the rows that look at the MCP host: what it publishes now.
ci::InstanceContext integration_context_of(const platform::AppState& s, const app::McpEndpoint& published) {
  // Reads the endpoint at the moment of the call, so a row that runs before the MCP host is up
  // sees none and one that runs later sees the current port. Each command therefore builds its
  // context anew instead of keeping one.
  auto ctx = integration_context_of(s);
  ctx.endpoint = published.endpoint();
  ctx.install_token = published.install_token();
  return ctx;
}

// Row names are kept as given, so both are literals.
void simple_client(CommandTable& t, const char* integrate, const char* disconnect, ci::Client c) {
  // These rows take no McpEndpoint: their entries name the endpoint file by its path, which is
  // known whether or not the host is running.
  t.add(integrate, Kind::Task, params(IntegrationState{"state"}, Arg<ci::SimpleIntegrationInput>{"input"}),
        [c](platform::AppState& s, ci::SimpleIntegrationInput in) {
          return ci::integrate_client(integration_context_of(s), c, in);
        });
  t.add(disconnect, Kind::Task, params(IntegrationState{"state"}, Arg<ci::DisconnectSimpleInput>{"input"}),
        [c](platform::AppState& s, ci::DisconnectSimpleInput in) {
          return ci::disconnect_client(integration_context_of(s), c, in);
        });
}

}  // namespace

// Adds every row of this group to the table. Adding a client of the simple kind takes one more
// simple_client line here, plus a value in Client and a case in each switch over it: the default
// token name, integrating and disconnecting.
void register_client_integration_commands(CommandTable& t) {
  // Takes the published endpoint because the HTTP transport writes the current port into the
  // entry.
  t.add("integrate_claude_code", Kind::Task,
        params(IntegrationState{"state"}, Published{"mcpEndpoint"}, Arg<ci::ClaudeCodeIntegrationInput>{"input"}),
        [](platform::AppState& s, app::McpEndpoint& published, ci::ClaudeCodeIntegrationInput in) {
          return ci::integrate_claude_code(integration_context_of(s, published), in);
        });
  // Removal goes by entry name, scope and token name, so the plain context without the endpoint is
  // enough.
  t.add("disconnect_claude_code", Kind::Task,
        params(IntegrationState{"state"}, Arg<ci::DisconnectClaudeCodeInput>{"input"}),
        [](platform::AppState& s, ci::DisconnectClaudeCodeInput in) {
          return ci::disconnect_claude_code(integration_context_of(s), in);
        });
  simple_client(t, "integrate_pi", "disconnect_pi", ci::Client::Pi);
  simple_client(t, "integrate_codebuddy", "disconnect_codebuddy", ci::Client::CodeBuddy);
  simple_client(t, "integrate_kimi", "disconnect_kimi", ci::Client::Kimi);
  simple_client(t, "integrate_grok", "disconnect_grok", ci::Client::Grok);
  simple_client(t, "integrate_opencode", "disconnect_opencode", ci::Client::OpenCode);
  simple_client(t, "integrate_codex", "disconnect_codex", ci::Client::Codex);
  simple_client(t, "integrate_zed", "disconnect_zed", ci::Client::Zed);
  simple_client(t, "integrate_cline", "disconnect_cline", ci::Client::Cline);
  simple_client(t, "integrate_cursor", "disconnect_cursor", ci::Client::Cursor);
  // The status asks the Grok CLI for its list, a child process with a time
  // limit: it runs on the worker pool, never on the main thread.
  t.add("integration_status", Kind::Task, params(IntegrationState{"state"}, Published{"mcpEndpoint"}),
        [](platform::AppState& s, app::McpEndpoint& published) {
          return ci::integration_status(integration_context_of(s, published));
        });
  t.add("resolve_sidecar_info", Kind::Inline, params(IntegrationState{"state"}),
        [](platform::AppState& s) { return ci::resolve_sidecar_info(integration_context_of(s)); });
  // The registry is needed only to learn which instruction file the chosen provider reads;
  // preparing the workspace receives the name as a plain string.
  t.add("prepare_assistant_workspace", Kind::Task,
        params(IntegrationState{"state"}, State<providers::ProviderRegistry>{"registry"},
               Arg<std::optional<std::string>>{"provider"}),
        [](platform::AppState& s, providers::ProviderRegistry& reg, std::optional<std::string> provider) {
          // Without a provider the default agent is used. An id the registry does not know is
          // still passed on as it is, together with the fallback file name.
          auto id = provider.value_or(std::string(agents::kDefaultAgent.id));
          // Stays in force in two cases: the provider is not registered, or it is registered but
          // names no project file.
          std::string file = "CLAUDE.md";
          if (auto p = reg.get(id))
            if (auto name = p->project_config_filename()) file = *name;
          return ci::prepare_assistant_workspace(integration_context_of(s), id, file);
        });
  // Only reports where the directory belongs. Linux paths are raw bytes and need not be UTF-8,
  // hence the conversion before the string goes back to the caller.
  t.add("assistant_workspace_path", Kind::Inline, params(IntegrationState{"state"}), [](platform::AppState& s) {
    return text::lossy_utf8(ci::assistant_workspace_dir(integration_context_of(s)).native());
  });
  // An unknown Codex home gives an empty result instead of an error, just like an unusable id or a
  // missing entry, so the caller cannot tell these cases apart and can simply start Codex without
  // the argument.
  t.add("codex_session_id_arg", Kind::Inline, params(IntegrationState{"state"}, Arg<std::string>{"sessionId"}),
        [](platform::AppState&, std::string id) -> std::optional<std::string> {
          auto home = ci::codex_home();
          if (!home.ok()) return std::nullopt;
          return ci::codex_session_id_arg(*home, platform::kIdentifier, id);
        });
  // The four policy rows take no application state, while the two notice rows after them do, since
  // those work through its database.
  t.add("get_claude_artifact_policy", Kind::Inline, params(), [] { return ci::read_claude_artifact_policy(); });
  t.add("set_claude_artifact_policy", Kind::Inline, params(Arg<bool>{"allow"}),
        [](bool allow) { return ci::set_claude_artifact_policy(allow); });
  t.add("get_claude_connectors_policy", Kind::Inline, params(), [] { return ci::read_claude_connectors_policy(); });
  t.add("set_claude_connectors_policy", Kind::Inline, params(Arg<bool>{"allow"}),
        [](bool allow) { return ci::set_claude_connectors_policy(allow); });
  t.add("get_claude_behavior_notice", Kind::Inline, params(IntegrationState{"state"}),
        [](platform::AppState& s) { return ci::get_claude_behavior_notice(s.db); });
  t.add("dismiss_claude_behavior_notice", Kind::Inline, params(IntegrationState{"state"}, Arg<std::string>{"version"}),
        [](platform::AppState& s, std::string v) { return ci::dismiss_claude_behavior_notice(s.db, v); });
}

}  // namespace brinvel::commands
