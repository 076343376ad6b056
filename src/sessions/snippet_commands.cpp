// Snippet commands: reusable texts and templates.
#include "platform/app_state.h"
#include "sessions/module.h"
#include "sessions/records.h"

namespace brinvel::commands {

// Each handler works on the database inside the shared AppState and hands the record function's
// result back as it is, so no error is caught or reworded here. The entries in params stand in the
// same order as the lambda's arguments, state first; change both together.
void register_snippet_commands(CommandTable& t) {
  using platform::AppState;
  namespace ss = sessions;
  using S = State<AppState>;

  t.add("list_snippets", Kind::Inline, params(S{"state"}), [](AppState& s) { return ss::db_list_snippets(s.db); });
  t.add("create_snippet", Kind::Inline, params(S{"state"}, Arg<ss::CreateSnippetInput>{"input"}),
        [](AppState& s, ss::CreateSnippetInput in) { return ss::create_snippet(s.db, in); });
  // The id travels beside the input as its own argument, so the target row is named apart from the
  // new values.
  t.add("update_snippet", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"id"}, Arg<ss::UpdateSnippetInput>{"input"}),
        [](AppState& s, std::string id, ss::UpdateSnippetInput in) { return ss::update_snippet(s.db, id, in); });
  t.add("delete_snippet", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::delete_snippet(s.db, id); });
  t.add("increment_snippet_use", Kind::Inline, params(S{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return ss::increment_snippet_use(s.db, id); });
}

}  // namespace brinvel::commands
