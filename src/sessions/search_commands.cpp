#include "sessions/module.h"
#include "platform/workspace.h"
#include "sessions/analysis.h"
#include "sessions/remote.h"

namespace brinvel::commands {

void register_session_content_search(CommandTable& t) {
  using OptText = std::optional<std::string>;
  namespace ss = sessions;
  // A host's transcripts are searched with the same reader, over the host's
  // connection. A one-off call from a script has no host connected either
  // way, so it runs without the program's start-up.
  t.add("search_sessions_content", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"query"}, Arg<std::optional<std::uint64_t>>{"maxResults"},
               Arg<OptText>{"workspaceId"}),
        [](shell::AppHandle& app, std::string query, std::optional<std::uint64_t> max,
           OptText ws) -> Result<Reply> {
          const auto ref = platform::WorkspaceRef::parse(ws);
          if (ref.is_remote()) {
            auto library = ss::remote_session_library(app, ref);
            if (!library) return err(std::string(ss::kRemoteNotConnected));
            TRY_ASSIGN(auto text, library->search_claude_transcripts_json(query, max.value_or(ss::kDefaultSearchResults)));
            return Reply{Reply::Type::Json, std::move(text)};
          }
          // Every hit of a common word can run to hundreds of megabytes: the
          // hits go out as they are found.
          return detail::encode(Streamed{[query = std::move(query), max](const TextOut& out) {
                                  return ss::write_sessions_content_search_json(query, max, out);
                                }},
                                Wire::Text);
        })
      .on_failure(session_library::kBlockingFailed)
      .without_setup();
}

}  // namespace brinvel::commands
