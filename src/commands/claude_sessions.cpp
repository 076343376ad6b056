// Commands of Claude Code sessions (local or on a host through the remote
// seam), their repair, analysis, the session recorder log, and the discovery
// and import of sessions recorded outside the workbench.
#include <cstdio>
#include <unistd.h>

#include "platform/app_state.h"
#include "base/env.h"
#include "base/log.h"
#include "commands/modules.h"
#include "commands/session_library.h"
#include "providers/registry.h"
#include "providers/utils.h"
#include "sessions/analysis.h"
#include "sessions/claude_sessions.h"
#include "sessions/discovery.h"
#include "sessions/util.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using namespace session_library;
namespace ss = sessions;
using OptText = std::optional<std::string>;

// Log target shared by the messages of the repair commands that skip remote workspaces.
constexpr const char* kTarget = "brinvel_lib::commands::claude_sessions";

// A remote transcript read into a private temporary file and through the local reader.
Result<std::vector<std::string>, std::string> remote_transcript_lines(ss::RemoteSessionLibrary* remote,
                                                                      const std::string& host,
                                                                      const std::string& project,
                                                                      const std::string& sid) {
  // A null library and a disconnected host give the same error, so a caller cannot mistake a lost
  // connection for an empty transcript.
  if (!remote || !remote->is_connected(host)) return err(std::string(ss::kRemoteNotConnected));
  // The id comes from the caller and is checked before it reaches the host. read_session_messages
  // also relies on this check, because it later puts the same id into a temporary file name.
  TRY(ss::check_session_id(sid));
  TRY_ASSIGN(auto body, remote->read_claude_transcript(host, project, sid));
  std::vector<std::string> lines;
  size_t pos = 0;
  // The bound is inclusive so that an empty body still makes one pass, which adds nothing and ends
  // at the break. For "a\r\n\nb" the result is "a", "" and "b".
  while (pos <= body.size()) {
    auto nl = body.find('\n', pos);
    auto line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // An empty piece is kept only if a newline ended it. Blank lines inside the transcript
    // therefore keep their place, while the empty rest after a final newline adds no extra line:
    // "a\n" gives just "a".
    if (!line.empty() || nl != std::string::npos) lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

}  // namespace

// Commands that take a workspaceId branch on it first, and an absent or local one goes to the
// functions that work on this machine. For a disconnected host the session list and the title
// answer with an empty value, while transcript reads and the sync report an error. The repair and
// detection commands do no work for a remote workspace and return a neutral value. Keep these
// differences when adding a branch, since a caller sees an empty result as success.
void register_claude_session_commands(CommandTable& t) {
  using S = State<AppState>;
  using Reg = State<providers::ProviderRegistry>;

  t.add("ensure_claude_project_trusted", Kind::Blocking, params(Arg<std::string>{"projectPath"}),
        [](std::string project) {
          return guarded(kBlockingFailed, [&] { return ss::ensure_claude_project_trusted(project); });
        });
  t.add("list_claude_sessions", Kind::Task, params(AppCtx{}, Arg<OptText>{"workspaceId"}),
        [](shell::AppHandle& app, OptText ws) -> Result<std::vector<ss::ClaudeSession>, std::string> {
          if (!ss::is_remote_workspace(ws)) return ss::list_claude_sessions_local();
          auto host = ss::remote_host_of(ws).value_or("");
          auto* remote = remote_of(app);
          // A disconnected host yields an empty list instead of an error, so listing still
          // succeeds while the host is away.
          if (!remote || !remote->is_connected(host)) return std::vector<ss::ClaudeSession>{};
          TRY_ASSIGN(auto list, remote->list_claude_sessions(host));
          // The host's list is put in order here, because nothing in this branch relies on the
          // order in which the host returned it.
          ss::sort_claude_sessions(list);
          return list;
        });
  t.add("get_claude_session_title", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<OptText>{"workspaceId"}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) -> Result<OptText, std::string> {
          if (!ss::is_remote_workspace(ws))
            return guarded(kBlockingFailed, [&] { return ss::get_claude_session_title_local(project, sid); });
          auto host = ss::remote_host_of(ws);
          auto* remote = remote_of(app);
          // A title is optional anyway, so a missing host or connection reads as no title. This
          // test comes before the id check: a malformed id on a disconnected host gives no title,
          // not an error.
          if (!host || !remote || !remote->is_connected(*host)) return OptText{};
          TRY(ss::check_session_id(sid));
          return remote->claude_session_title(*host, sid);
        });
  t.add("read_session_messages", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<std::string>{"projectPath"},
               Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, shell::AppHandle& app, OptText ws, std::string project,
           std::string sid) -> Result<Json, std::string> {
          return guarded(kBlockingFailed, [&]() -> Result<Json, std::string> {
            // Declared ahead of the branches because both fill it, the local one from the session
            // reader and the remote one from a temporary copy; the conversion to JSON below is
            // then shared.
            std::vector<ss::SessionMessage> messages;
            if (!ss::is_remote_workspace(ws)) {
              TRY_ASSIGN(messages, ss::read_session_messages_local(s.db, project, sid));
            } else {
              // This runs before any file is created, so a lost connection or a refused id leaves
              // nothing on disk.
              TRY_ASSIGN(auto lines, remote_transcript_lines(remote_of(app), ss::remote_host_of(ws).value_or(""),
                                                             project, sid));
              // The same reader as for local transcripts, over a private temporary copy.
              auto dir = providers::private_temp_dir("brinvel-remote-sessions");
              if (!dir.ok()) return err("写入临时文件失败: " + dir.error().message());
              // The name contains the session id, which remote_transcript_lines has already
              // checked by this point.
              auto tmp = *dir / ("orvane-remote-session-" + sid + ".jsonl");
              std::string body;
              // Each line gets a plain newline back, so the copy is normalized: "a\r\nb" on the
              // host becomes "a\nb\n" here.
              for (const auto& l : lines) body += l + "\n";
              ::unlink(tmp.c_str());
              // The writer creates a new file and does not overwrite, which is why a leftover of
              // the same name is unlinked first. It can fail in two ways, with an error or with a
              // success holding false; the second is reported as "File exists".
              auto w = providers::write_new_private_file(tmp, body);
              if (!w.ok() || !*w) return err("写入临时文件失败: " + (w.ok() ? std::string("File exists") : w.error().message()));
              // The result is held in r without being unwrapped, so that the copy is deleted
              // before TRY_ASSIGN can return early. Unwrapping it here would leave the transcript
              // on disk whenever the reader fails.
              auto r = providers::claude::read_claude_chain_messages(tmp);
              ::unlink(tmp.c_str());
              TRY_ASSIGN(messages, std::move(r));
            }
            Json out = Json::array();
            for (const auto& m : messages) out.push_back(providers::claude::to_json(m));
            return out;
          });
        });
  t.add("read_chat_history_blocks", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<std::string>{"projectPath"},
               Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, shell::AppHandle& app, OptText ws, std::string project,
           std::string sid) -> Result<Json, std::string> {
          return guarded(kBlockingFailed, [&]() -> Result<Json, std::string> {
            // Same split as in read_session_messages, but the remote side needs no temporary file
            // because chat_history_from_lines works on the lines in memory.
            if (!ss::is_remote_workspace(ws)) {
              TRY_ASSIGN(auto list, ss::read_chat_history_blocks_local(s.db, project, sid));
              return ss::to_json(list);
            }
            TRY_ASSIGN(auto lines,
                       remote_transcript_lines(remote_of(app), ss::remote_host_of(ws).value_or(""), project, sid));
            return ss::to_json(ss::chat_history_from_lines(lines));
          });
        });
  // Has no workspaceId and so no remote branch. An absent limit is passed on as absent, which
  // leaves the default to list_session_prompts.
  t.add("list_session_prompts", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"sessionId"}, Arg<std::optional<std::uint64_t>>{"limit"}),
        [](std::string project, std::string sid, std::optional<std::uint64_t> limit) -> Result<Json, std::string> {
          return guarded(kBlockingFailed, [&]() -> Result<Json, std::string> {
            TRY_ASSIGN(auto list, ss::list_session_prompts(project, sid, limit));
            Json out = Json::array();
            for (const auto& m : list) out.push_back(providers::claude::to_json(m));
            return out;
          });
        });
  t.add("check_claude_session_exists", Kind::Task,
        params(AppCtx{}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<OptText>{"workspaceId"}),
        [](shell::AppHandle& app, std::string project, std::string sid, OptText ws) -> Result<bool, std::string> {
          if (!ss::is_remote_workspace(ws)) return ss::check_claude_session_exists_local(project, sid);
          auto host = ss::remote_host_of(ws).value_or("");
          auto* remote = remote_of(app);
          // Without a remote library the answer is an error, not false, since false would claim
          // that the session does not exist.
          if (!remote) return err(std::string(ss::kRemoteNotConnected));
          TRY(ss::check_session_id(sid));
          return remote->claude_session_exists(host, project, sid);
        });
  t.add("sync_remote_sessions", Kind::Task, params(AppCtx{}, Arg<std::string>{"hostId"}),
        [](shell::AppHandle& app, std::string host) -> Result<std::uint64_t, std::string> {
          auto* remote = remote_of(app);
          // An error instead of a count of zero, so that a sync that never ran does not look like
          // one that found nothing new.
          if (!remote || !remote->is_connected(host)) return err(std::string(ss::kRemoteNotConnected));
          return remote->sync_remote_sessions(host);
        });
  t.add("discover_external_sessions", Kind::Blocking,
        params(S{"state"}, Reg{"registry"}, AppCtx{}, Arg<OptText>{"workspaceId"}, Arg<OptText>{"providerId"}),
        [](AppState& s, providers::ProviderRegistry& reg, shell::AppHandle& app, OptText ws,
           OptText provider) -> Result<ss::DiscoverResult, std::string> {
          // The host itself decides the branch here, since remote discovery needs its name. The
          // remote library is passed on without a null test, unlike in the commands above, so
          // remote_discovery receives the pointer as remote_of returned it. Both branches use the
          // scan's own failure text.
          if (auto host = ss::remote_host_of(ws))
            return guarded(kScanFailed, [&] { return ss::remote_discovery(s.db, remote_of(app), *host, provider); });
          return guarded(kScanFailed, [&] { return ss::local_discovery_body(s.db, reg, provider); });
        });
  t.add("import_external_sessions", Kind::Inline,
        params(S{"state"}, Arg<std::vector<ss::ImportExternalItem>>{"items"}, Arg<OptText>{"color"},
               Arg<OptText>{"workspaceId"}),
        [](AppState& s, std::vector<ss::ImportExternalItem> items, OptText color, OptText ws) {
          return ss::import_external_sessions(s.db, items, color, ws);
        });
  t.add("clean_claude_session_thinking", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}, Arg<OptText>{"workspaceId"}),
        [](std::string project, std::string sid, OptText ws) -> Result<std::uint32_t, std::string> {
          // The transcript lies on the host and this repair edits local files only. The skip is
          // logged and returns zero as a success, so a caller that always runs the repair is not
          // stopped by a remote workspace.
          if (ss::is_remote_workspace(ws)) {
            log::debug(kTarget, "[remote] clean_claude_session_thinking 远程场景跳过（jsonl 在远端）");
            return std::uint32_t{0};
          }
          return guarded(kBlockingFailed, [&] { return ss::clean_claude_session_thinking(project, sid); });
        });
  t.add("realign_claude_session_leaf", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}, Arg<OptText>{"workspaceId"}),
        [](std::string project, std::string sid, OptText ws) -> Result<OptText, std::string> {
          // Skipped for the same reason as the thinking cleanup, with no id as the answer, so the
          // caller gets no new leaf to switch to.
          if (ss::is_remote_workspace(ws)) {
            log::debug(kTarget, "[remote] realign_claude_session_leaf 远程场景跳过（jsonl 在远端）");
            return OptText{};
          }
          return guarded(kBlockingFailed, [&] { return ss::realign_claude_session_leaf(project, sid); });
        });
  t.add("detect_active_claude_session", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"expectedSessionId"}, Arg<std::int64_t>{"sinceMs"},
               Arg<std::vector<std::string>>{"excludeIds"}, Arg<OptText>{"workspaceId"}),
        [](std::string project, std::string expected, std::int64_t since, std::vector<std::string> exclude,
           OptText ws) -> Result<OptText, std::string> {
          // No id is returned for a remote workspace, and the skip is not logged. The caller has
          // to treat this as nothing detected, not as proof that no session is active.
          if (ss::is_remote_workspace(ws)) return OptText{};
          return guarded(kBlockingFailed,
                         [&] { return ss::detect_active_claude_session(project, expected, since, exclude); });
        });
  t.add("resolve_claude_session_chain_leaf", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}, Arg<OptText>{"workspaceId"}),
        [](std::string project, std::string sid, OptText ws) -> Result<OptText, std::string> {
          // No leaf is returned for a remote workspace, so the caller has to go on with the id it
          // already has.
          if (ss::is_remote_workspace(ws)) return OptText{};
          return guarded(kBlockingFailed, [&] { return ss::resolve_claude_session_chain_leaf(project, sid); });
        });
  // Despite its singular name, excludeSessionId carries a list of ids, and it may be absent. The
  // workspace is handed on instead of being tested here, so any difference between local and
  // remote is left to the called function.
  t.add("get_latest_claude_session_id", Kind::Inline,
        params(S{"state"}, Arg<std::string>{"appSessionId"}, Arg<std::optional<std::vector<std::string>>>{"excludeSessionId"},
               Arg<OptText>{"workspaceId"}, Arg<OptText>{"projectPath"}),
        [](AppState& s, std::string app_session, std::optional<std::vector<std::string>> exclude, OptText ws,
           OptText project) { return ss::get_latest_claude_session_id(s.db, app_session, exclude, ws, project); });
  // Takes no application state, so the binding is recorded without the database handle that the
  // lookup above receives.
  t.add("record_claude_chat_session_binding", Kind::Inline,
        params(Arg<std::string>{"appSessionId"}, Arg<std::string>{"claudeSessionId"}, Arg<std::string>{"projectPath"}),
        [](std::string app_session, std::string sid, std::string project) {
          return ss::record_claude_chat_session_binding(app_session, sid, project);
        });

  // Analysis.
  t.add("get_archive_info", Kind::Blocking, params(S{"state"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string sid) -> Result<ss::ArchiveInfo, std::string> {
          return guarded(kBlockingFailed, [&] { return as_text(ss::get_archive_info(s.db, sid)); });
        });
  // Searches by text alone, with no project or session to narrow it. An absent maxResults is
  // passed on as absent, so the cap is chosen by the search itself.
  t.add("search_sessions_content", Kind::Blocking,
        params(Arg<std::string>{"query"}, Arg<std::optional<std::uint64_t>>{"maxResults"}),
        [](std::string query, std::optional<std::uint64_t> max) {
          return guarded(kBlockingFailed, [&] { return ss::search_sessions_content(query, max); });
        });
  t.add("generate_session_summary", Kind::Blocking,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string project, std::string sid) {
          return guarded(kBlockingFailed, [&] { return ss::generate_session_summary(s.db, project, sid); });
        });
  t.add("get_session_file_changes", Kind::Blocking,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}),
        [](AppState& s, std::string project, std::string sid) {
          return guarded(kBlockingFailed, [&] { return ss::get_session_file_changes(s.db, project, sid); });
        });
}

}  // namespace brinvel::commands
