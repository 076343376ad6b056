// Commands of Claude Code sessions (of this machine or of a host, through the
// session source of the workspace), their repair, analysis, the session
// recorder log, and the discovery and import of sessions recorded outside the
// workbench.
#include "agents/agent.h"
#include "base/path_arg.h"
#include "platform/app_state.h"
#include "remote/saved_hosts.h"
#include "sessions/module.h"
#include "providers/claude_code/transcript_store.h"
#include "providers/registry.h"
#include "sessions/analysis.h"
#include "sessions/claude_sessions.h"
#include "sessions/discovery.h"
#include "sessions/source.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using platform::WorkspaceRef;
using namespace session_library;
namespace ss = sessions;
using OptText = std::optional<std::string>;

// The source of the workspace a call names.
std::unique_ptr<ss::SessionSource> source(shell::AppHandle& app, const OptText& ws) {
  // The result is a fresh object owned by the caller. The handlers below use it as a temporary,
  // which lives until the end of the full expression, so nothing they return may point into it.
  return ss::session_source(app, WorkspaceRef::parse(ws));
}

// Keeps the order of the list; an empty list gives an empty array, not null.
Json messages_json(const std::vector<ss::SessionMessage>& list) {
  Json out = Json::array();
  for (const auto& m : list) out.push_back(providers::claude::to_json(m));
  return out;
}

}  // namespace

// Adds one table row per command. The entries of `params` are matched by position with the
// lambda's parameters, so both must change together. In this function each Blocking row also sets
// an `on_failure` value, while the Task and Inline rows set none.
void register_claude_session_commands(CommandTable& t) {
  using S = State<AppState>;
  using Reg = State<providers::ProviderRegistry>;
  // The arguments of the rows that read or maintain one session.
  auto one = [](auto... before) {
    // The extra arguments come first, so `one(AppCtx{})` fits a lambda taking app, project,
    // session id and workspace, in that order. A row with another order, such as
    // `read_session_messages`, must spell its arguments out.
    return params(before..., Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
                  Arg<OptText>{"workspaceId"});
  };

  // Takes no workspace, so the mark is made in the configuration of this machine.
  t.add("ensure_claude_project_trusted", Kind::Blocking, params(Arg<FolderPath>{"projectPath"}),
        [](std::string project) { return ss::ensure_claude_project_trusted(project); })
      .on_failure(kBlockingFailed);
  // Every Claude Code conversation of the machine or host, in the row every
  // listing gives (the project's listing over all projects); a host that is
  // not connected lists nothing, as its other Claude rows answer.
  t.add("list_claude_sessions", Kind::Task, params(Reg{"registry"}, AppCtx{}, Arg<OptText>{"workspaceId"}),
        [](providers::ProviderRegistry& r, shell::AppHandle& app, OptText ws) -> Result<std::vector<providers::CliSession>> {
          // The parsed reference is needed twice: to look up the remote sessions and to tell a
          // named host from this machine when that lookup comes back null.
          const auto ref = WorkspaceRef::parse(ws);
          auto remote = providers::remote_sessions_of(app, ref);
          // A null `remote` has two meanings. For a named host it ends here with an empty list;
          // without this test the call below would get a null pointer and could not tell the host
          // from the local machine.
          if (ref.named_host() && !remote) return std::vector<providers::CliSession>{};
          // The empty string stands in the project position: no single project is chosen. `remote`
          // keeps ownership while the call uses the raw pointer.
          return providers::list_provider_sessions(r, remote.get(), std::string(agents::kClaude.id), "", ws);
        });
  // The handler gives back the source's own result, so "no title" and an error stay distinct for
  // the caller.
  t.add("get_claude_session_title", Kind::Blocking, one(AppCtx{}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) {
          return source(app, ws)->claude_session_title(project, sid);
        })
      .on_failure(kBlockingFailed);
  // Workspace comes before project and session here, unlike the rows built with `one`; the lambda
  // follows the same order.
  t.add("read_session_messages", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<FolderPath>{"projectPath"},
               Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, shell::AppHandle& app, OptText ws, std::string project, std::string sid) -> Result<Json> {
          // A failure leaves through TRY_ASSIGN before any JSON is built, so the caller gets
          // either the whole list or the error.
          TRY_ASSIGN(auto list, source(app, ws)->read_session_messages(s.db, project, sid));
          return messages_json(list);
        })
      .on_failure(kBlockingFailed);
  // The richer form of the row above: messages come as typed blocks (text, thinking, tool use,
  // tool result) instead of flat content.
  t.add("read_chat_history_blocks", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<FolderPath>{"projectPath"},
               Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, shell::AppHandle& app, OptText ws, std::string project, std::string sid) -> Result<Json> {
          TRY_ASSIGN(auto list, source(app, ws)->read_chat_history_blocks(s.db, project, sid));
          return ss::to_json(list);
        })
      .on_failure(kBlockingFailed);
  // Calls the local function directly and takes no workspace, so it reads transcripts of this
  // machine. The limit is unsigned; leaving it out returns every prompt, newest first.
  t.add("list_session_prompts", Kind::Blocking,
        params(Arg<FolderPath>{"projectPath"}, Arg<std::string>{"sessionId"}, Arg<std::optional<std::uint64_t>>{"limit"}),
        [](std::string project, std::string sid, std::optional<std::uint64_t> limit) -> Result<Json> {
          TRY_ASSIGN(auto list, ss::list_session_prompts(project, sid, limit));
          return messages_json(list);
        })
      .on_failure(kBlockingFailed);
  t.add("check_claude_session_exists", Kind::Task, one(AppCtx{}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) {
          return source(app, ws)->claude_session_exists(project, sid);
        });
  // Named by host id, not by workspace id like most neighbouring rows.
  t.add("sync_remote_sessions", Kind::Task, params(AppCtx{}, Arg<remote::HostId>{"hostId"}),
        [](shell::AppHandle& app, std::string host) { return ss::sync_remote_sessions(app, host); });
  // Both the database and the registry go to the source; an absent `providerId` is passed on as an
  // empty optional, not replaced by a default here.
  t.add("discover_external_sessions", Kind::Blocking,
        params(S{"state"}, Reg{"registry"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<OptText>{"providerId"}),
        [](AppState& s, providers::ProviderRegistry& reg, shell::AppHandle& app, OptText ws, OptText provider) {
          return source(app, ws)->discover_external_sessions(s.db, reg, provider);
        })
      .on_failure(kScanFailed);
  // Works on the database rather than through a session source. The workspace id is handed over
  // unparsed, as the optional text the caller sent.
  t.add("import_external_sessions", Kind::Inline,
        params(S{"state"}, Arg<std::vector<ss::ImportExternalItem>>{"items"}, Arg<OptText>{"color"},
               Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::vector<ss::ImportExternalItem> items, OptText color, OptText ws) {
          return ss::import_external_sessions(s.db, items, color, ws);
        });
  t.add("clean_claude_session_thinking", Kind::Blocking, one(AppCtx{}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) {
          return source(app, ws)->clean_claude_session_thinking(project, sid);
        })
      .on_failure(kBlockingFailed);
  t.add("realign_claude_session_leaf", Kind::Blocking, one(AppCtx{}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) {
          return source(app, ws)->realign_claude_session_leaf(project, sid);
        })
      .on_failure(kBlockingFailed);
  // `sinceMs` is in milliseconds since the epoch; the local implementation compares it with file
  // modification times. An empty answer means no switch was found, which includes the case where
  // the expected session is still the newest.
  t.add("detect_active_claude_session", Kind::Blocking,
        params(AppCtx{}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"expectedSessionId"},
               Arg<std::int64_t>{"sinceMs"}, Arg<std::vector<std::string>>{"excludeIds"}, Arg<OptText>{"workspaceId"}),
        [](shell::AppHandle& app, std::string project, std::string expected, std::int64_t since,
           std::vector<std::string> exclude, OptText ws) {
          return source(app, ws)->detect_active_claude_session(project, expected, since, exclude);
        })
      .on_failure(kBlockingFailed);
  t.add("resolve_claude_session_chain_leaf", Kind::Blocking, one(AppCtx{}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) {
          return source(app, ws)->resolve_claude_session_chain_leaf(project, sid);
        })
      .on_failure(kBlockingFailed);
  // `excludeSessionId` takes a list despite its singular name. The project is optional, and
  // leaving it out turns off the folder filter in the recorder log lookup.
  t.add("get_latest_claude_session_id", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"appSessionId"}, Arg<std::optional<std::vector<std::string>>>{"excludeSessionId"},
               Arg<OptText>{"workspaceId"}, Arg<std::optional<FolderPath>>{"projectPath"}),
        [](AppState& s, std::string app_session, std::optional<std::vector<std::string>> exclude, OptText ws,
           OptText project) { return ss::get_latest_claude_session_id(s.db, app_session, exclude, ws, project); });
  // Writes to the log that `get_latest_claude_session_id` reads, so a binding recorded here can be
  // found by a later lookup for the same app session.
  t.add("record_claude_chat_session_binding", Kind::Inline,
        params(Arg<std::string>{"appSessionId"}, Arg<std::string>{"claudeSessionId"}, Arg<FolderPath>{"projectPath"}),
        [](std::string app_session, std::string sid, std::string project) {
          return ss::record_claude_chat_session_binding(app_session, sid, project);
        });

  // Analysis.
  t.add("get_archive_info", Kind::Blocking, params(S{"state"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string sid) { return ss::get_archive_info(s.db, sid); })
      .on_failure(kBlockingFailed);
  // Adds further rows to the same table from a separate function.
  register_session_content_search(t);
  t.add("generate_session_summary", Kind::Blocking,
        params(S{"state"}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string project, std::string sid) {
          return ss::generate_session_summary(s.db, project, sid);
        })
      .on_failure(kBlockingFailed);
  // Like the summary row above, this takes the database and no workspace, so it does not go
  // through `source`.
  t.add("get_session_file_changes", Kind::Blocking,
        params(S{"state"}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string project, std::string sid) {
          return ss::get_session_file_changes(s.db, project, sid);
        })
      .on_failure(kBlockingFailed);
}

}  // namespace brinvel::commands
