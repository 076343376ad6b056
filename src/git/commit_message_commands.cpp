// The commit-message draft of the git view: the agent chosen in the view
// (Claude Code unless another is named) runs once, read-only, in the project;
// its answer streams to the view as "ai-commit-chunk" events.
#include "base/path_arg.h"
#include "git/event_decls.h"
#include "agents/launch_env.h"
#include "agents/proxy_env.h"
#include "api_profiles/profiles.h"
#include "api_profiles/store.h"
#include "base/text.h"
#include "git/module.h"
#include "database/interface_language.h"
#include "database/settings.h"
#include "git/commit_message.h"
#include "platform/app_state.h"
#include "providers/enhanced_path.h"
#include "agents/one_shot.h"
#include "providers/tools.h"

namespace brinvel::commands {

namespace {

using OptText = std::optional<std::string>;

// The agent's installation, as launch and detection know it (a custom path wins).
std::string tool_for(const std::string& provider) { return std::string(agents::one_shot_agent(provider).id); }

// A chosen API profile's key and base address, and its proxy when it asks for one.
std::map<std::string, std::string> profile_env(const db::ApiProfile& p, const std::string& agent_key,
                                               platform::AppState& s) {
  auto env = api_profiles::profile_key_env(p, agent_key);
  env.erase("__OPENCODE_PROFILE_MODEL__");  // a marker of opencode's own launch, not a variable
  if (p.use_proxy) {
    if (auto settings = db::load_all_settings(s.db.read_conn); settings.ok())
      for (auto& [k, v] : agents::proxy_env_vars(*settings)) env[k] = v;
  }
  return env;
}

}  // namespace

void register_commit_message_commands(CommandTable& t) {
  t.add("git_generate_commit_message", Kind::Blocking,
        params(AppCtx{}, State<platform::AppState>{"state"}, State<providers::ProviderRegistry>{"registry"},
               State<git::CommitDrafts>{"drafts"}, Arg<OptText>{"providerId"}, Arg<OptText>{"profileId"},
               Arg<std::optional<BlankOr<FolderPath>>>{"projectPath"}, Arg<std::string>{"diffText"}, Arg<OptText>{"userPrefix"},
               Arg<OptText>{"requestId"}),
        [](shell::AppHandle& app, platform::AppState& s, providers::ProviderRegistry& registry,
           git::CommitDrafts& drafts, OptText provider_id, OptText profile_id,
           const std::optional<BlankOr<FolderPath>>& project,
           std::string diff, OptText prefix, OptText request_id) -> Result<git::CommitSuggestion> {
          git::DraftRequest req;
          req.provider = provider_id.value_or(std::string(agents::kClaude.id));
          // Blank for a project on a host: the agent then works beside the patch.
          req.project_path = cleared_or(project).value_or("");
          req.diff = diff;
          req.user_prefix = prefix;
          req.request_id = request_id.value_or("");
          req.language = db::interface_language(s.db);
          if (text::trim(diff).empty()) return err("diff 为空，无可生成的提交内容");
          const std::string agent_key = req.provider == agents::kClaude.executable ? std::string(agents::kClaude.id) : req.provider;
          std::optional<db::ApiProfile> profile;
          if (profile_id && !profile_id->empty()) {
            if (auto p = api_profiles::get_api_profile_by_id(s.db, *profile_id); p.ok()) profile = *p;
          }
          req.env = profile ? profile_env(*profile, agent_key, s)
                            : agents::launch_env_of(app.state().try_get<agents::LaunchEnvironment>().get(), agent_key);
          providers::SpawnOptions opts;
          opts.project_path = req.project_path;
          auto spawn = providers::get_spawn_config(registry, app.state().try_get<providers::ToolStore>().get(),
                                                   tool_for(req.provider), opts);
          if (!spawn.ok()) return err("启动 " + req.provider + " CLI 失败: " + spawn.error().text());
          req.program = spawn->command;
          req.path = providers::build_enhanced_path();
          return git::generate_commit_message(req, &drafts, [&app](const std::string& answer) {
            (void)app.emit(git::kCommitChunkEvent, answer);
          });
        });
  t.add("git_cancel_commit_message", Kind::Inline,
        params(State<git::CommitDrafts>{"drafts"}, Arg<std::string>{"requestId"}),
        [](git::CommitDrafts& drafts, std::string id) { return Result<bool>(drafts.cancel(id)); });
}

}  // namespace brinvel::commands
