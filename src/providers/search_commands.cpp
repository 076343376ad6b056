// The search of one agent's own store, one row among the providers' rows.
// Kept apart from them so that a program taking only this row and the
// transcripts' search (the brinvel-invoke front, for a search from a script)
// takes nothing that reaches SSH, the keyring or transfers: a host's sessions
// are reached only through the hosts the program's start-up registers
// (providers::HostSessions).
#include "platform/workspace.h"
#include "providers/module.h"
#include "providers/registry.h"
#include "providers/session_commands.h"

namespace brinvel::commands {

void register_provider_session_search(CommandTable& t) {
  using providers::ProviderRegistry;
  // A search reads only the agents' own stores: a one-off call from a
  // script runs it without the program's start-up, with a registry of its own.
  t.add("search_provider_sessions", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"query"},
               Arg<std::optional<std::uint64_t>>{"maxResults"}, Arg<std::optional<std::string>>{"workspaceId"}),
        [](shell::AppHandle& app, std::string id, std::string query, std::optional<std::uint64_t> max,
           std::optional<std::string> ws) -> Result<Reply> {
          const auto ref = platform::WorkspaceRef::parse(ws);
          if (ref.is_remote()) {
            TRY_ASSIGN(auto text, providers::search_provider_sessions_on_host(
                                      providers::remote_sessions_of(app, ref).get(), id, query, max, ws));
            return Reply{Reply::Type::Json, std::move(text)};
          }
          auto r = app.state().try_get<ProviderRegistry>();
          if (!r) r = providers::build_provider_registry();
          // The hits go out as they are found.
          return detail::encode(Streamed{[r, id = std::move(id), query = std::move(query), max](const TextOut& out) {
                                  return providers::write_provider_search_json(*r, id, query, max, out);
                                }},
                                Wire::Text);
        })
      .without_setup();
}

}  // namespace brinvel::commands
