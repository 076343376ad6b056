// Project memories: the rows of the Memories panel — the stored memories of a
// project, their edits, the prompt block a new session gets, the automatic
// summary of a finished session and the file that hands a block over.
// Store failures travel coded, so a missing memory arrives as "NOT_FOUND".
#include "commands/modules.h"
#include "memories/context.h"
#include "memories/store.h"

namespace brinvel::commands {

void register_memories_commands(CommandTable& t) {
  using platform::AppState;
  using S = State<AppState>;
  namespace mm = memories;
  t.add("list_memories", Kind::Inline, params(S{"state"}, Arg<std::string>{"projectPath"}),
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
  t.add("build_memory_prompt", Kind::Inline, params(S{"state"}, Arg<std::string>{"projectPath"}),
        [](AppState& s, std::string path) { return mm::build_memory_prompt(s.db, path); })
      .coded();
  t.add("auto_summarize_session", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"sessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string path, std::string sid, std::string title, std::string claude_id) {
          return mm::auto_summarize_session(s.db, path, sid, title, claude_id);
        })
      .coded();
  t.add("write_memory_prompt_file", Kind::Inline, params(Arg<std::string>{"content"}, Arg<std::string>{"sessionId"}),
        [](std::string content, std::string sid) { return mm::write_memory_prompt_file(content, sid); });
}

}  // namespace brinvel::commands
