// Project memories: the rows of the Memories panel — the stored memories of a
// project, their edits, the prompt block a new session gets, the automatic
// summary of a finished session and the file that hands a block over.
// Store failures travel coded, so a missing memory arrives as "NOT_FOUND".
#include "base/content_arg.h"
#include "memories/event_decls.h"
#include "base/path_arg.h"
#include "agents/launch_env.h"
#include "agents/agent.h"
#include "agents/one_shot.h"
#include "memories/module.h"
#include "memories/context.h"
#include "memories/generate.h"
#include "memories/store.h"
#include "providers/enhanced_path.h"
#include "providers/tools.h"

namespace brinvel::commands {

// Each entry pairs its params list with the lambda's parameters by position, so the two must
// change together: in update_memory the state, "id" and "input" become s, id and up. The entries
// that work on s.db end in .coded(); the remaining three leave it off.
void register_memories_commands(CommandTable& t) {
  using platform::AppState;
  using S = State<AppState>;
  namespace mm = memories;
  t.add("list_memories", Kind::Inline, params(S{"state"}, Arg<FolderPath>{"projectPath"}),
        [](AppState& s, std::string path) { return mm::db_list_project_memories(s.db, path); })
      .coded();
  t.add("save_memory", Kind::Inline, params(S{"state"}, Arg<mm::CreateMemoryInput>{"input"}),
        [](AppState& s, mm::CreateMemoryInput in) { return mm::db_add_project_memory(s.db, in); })
      .coded();
  t.add("update_memory", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}, Arg<mm::MemoryUpdate>{"input"}),
        [](AppState& s, std::string id, mm::MemoryUpdate up) { return mm::db_update_project_memory(s.db, id, up); })
      .coded();
  t.add("delete_memory", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return mm::db_delete_project_memory(s.db, id); })
      .coded();
  t.add("build_memory_prompt", Kind::Inline, params(S{"state"}, Arg<FolderPath>{"projectPath"}),
        [](AppState& s, std::string path) { return mm::build_memory_prompt(s.db, path); })
      .coded();
  // Two ids with different jobs: claudeSessionId finds the transcript, while sessionId is what the
  // stored memory is filed under. A transcript that isn't found is a success holding no memory, so
  // a caller has to tell that apart from an error.
  t.add("auto_summarize_session", Kind::Inline,
        params(S{"state"}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"sessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string path, std::string sid, std::string title, std::string claude_id) {
          return mm::auto_summarize_session(s.db, path, sid, title, claude_id);
        })
      .coded();
  // Takes no state because the text goes to a file and not to the store. The result is the path of
  // that file.
  t.add("write_memory_prompt_file", Kind::Inline, params(Arg<Content>{"content"}, Arg<std::string>{"sessionId"}),
        [](std::string content, std::string sid) { return mm::write_memory_prompt_file(content, sid); });
  using OptText = std::optional<std::string>;
  // A transcript that can't be located comes back as an empty optional, not as an error.
  t.add("get_session_jsonl_path", Kind::Inline, params(Arg<std::string>{"claudeSessionId"}, Arg<OptText>{"providerId"}),
        [](std::string sid, OptText provider) -> Result<OptText> {
          // Only an absent provider falls back to the default; an empty string counts as given and
          // is passed on as it is.
          auto found = mm::locate_session_transcript(provider.value_or(std::string(agents::kDefaultAgent.id)), sid);
          return found ? OptText(found->string()) : OptText();
        });
  // The one entry here registered as Blocking. It fills a request step by step (program,
  // environment, search path) and hands it to the generator only when all of it is ready.
  t.add("generate_ai_memory", Kind::Blocking,
        params(AppCtx{}, S{"state"}, State<providers::ProviderRegistry>{"registry"},
               Arg<std::string>{"claudeSessionId"}, Arg<FolderPath>{"projectPath"}, Arg<OptText>{"providerId"}),
        [](shell::AppHandle& app, AppState&, providers::ProviderRegistry& registry, std::string sid,
           std::string project, OptText provider) -> Result<std::string> {
          mm::GenerateRequest req;
          // This default is kClaude, while get_session_jsonl_path falls back to kDefaultAgent.
          // They are separate constants, so changing one leaves the other command's default alone.
          req.provider = provider.value_or(std::string(agents::kClaude.id));
          req.session_id = sid;
          req.project_path = project;
          // The agent's installation as launch and detection know it (a custom path wins).
          const std::string tool(agents::one_shot_agent(req.provider).id);
          providers::SpawnOptions opts;
          opts.project_path = project;
          // try_get returns a shared_ptr that lives until the end of this statement, which keeps
          // the raw pointer valid for the call and no longer. It is null when the application
          // holds no ToolStore.
          auto spawn = providers::get_spawn_config(registry, app.state().try_get<providers::ToolStore>().get(), tool, opts);
          if (!spawn.ok()) return AppError::other("启动 Claude CLI 失败: " + spawn.error().text());
          req.program = spawn->command;
          // The environment is looked up by the requested provider, not by the tool id that chose
          // the program above.
          req.env = agents::launch_env_of(app.state().try_get<agents::LaunchEnvironment>().get(), req.provider);
          req.path = providers::build_enhanced_path();
          // Each piece of text is passed to the window as an event. The result of emit is dropped,
          // so a failed send doesn't stop the generation. The callback holds app by reference and
          // must not outlive it.
          return mm::generate_ai_memory(req, [&app](const std::string& text) {
            (void)app.emit(mm::kMemoryChunkEvent, text);
          });
        });
}

}  // namespace brinvel::commands
