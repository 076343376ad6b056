// Commands that write sessions as Markdown and HTML documents.
#include "base/path_arg.h"
#include "platform/app_state.h"
#include "sessions/module.h"
#include "database/interface_language.h"
#include "providers/registry.h"
#include "providers/session_commands.h"
#include "sessions/export.h"
#include "sessions/remote.h"
#include "sessions/source.h"

namespace brinvel::commands {

namespace {

// A host's session of any agent, read over the host's connection.
Result<std::vector<providers::CliMessage>> host_messages(const providers::ProviderRegistry& registry,
                                                         shell::AppHandle& app, const std::string& provider_id,
                                                         const std::string& ref, const std::string& project,
                                                         const std::optional<std::string>& ws) {
  // The caller has already found ws to be remote. The source stays in a named local because the
  // reader receives only the pointer from get(), so its owner must outlive the read.
  auto remote = sessions::remote_provider_sessions(app, platform::WorkspaceRef::parse(ws));
  return providers::read_provider_messages_in(registry, remote.get(), provider_id, ref, project, ws);
}

}  // namespace

// Adds each command to the table under the name callers use. The entries of params match the
// lambda's parameters by position, and several of these are plain strings: swapping two, such as
// the session id and the title, still compiles but exchanges their values. The lambdas capture
// nothing, so whatever they need has to come in through params.
void register_session_export_commands(CommandTable& t) {
  using platform::AppState;
  using namespace session_library;
  namespace ss = sessions;
  using S = State<AppState>;
  using Reg = State<providers::ProviderRegistry>;
  using OptText = std::optional<std::string>;

  // A session of a host is exported from its transcript read over the host's
  // connection, with the same renderer as a local one.
  t.add("export_session_markdown", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<FilePath>{"savePath"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, shell::AppHandle& app, std::string project, std::string sid, std::string title,
           std::string path, OptText ws) -> Status<> {
          // Parsed once, since the same ref both chooses between the local and the host path and
          // selects the source to read from.
          const auto ref = platform::WorkspaceRef::parse(ws);
          // Read on every call, so a changed interface language applies to the next export. It has
          // to be passed on explicitly: the exporters default to Chinese, and leaving it out would
          // compile and give a Chinese document.
          const auto lang = db::interface_language(s.db);
          if (!ref.is_remote()) return ss::export_session_markdown(project, sid, title, path, lang);
          // A failed read returns here with its error, before the writer is called with the save
          // path.
          TRY_ASSIGN(auto messages, ss::session_source(app, ref)->read_session_messages(s.db, project, sid));
          return ss::write_messages_markdown(messages, project, sid, title, path, lang);
        })
      .on_failure(kExportFailed);
  t.add("export_session_markdown_full", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<FilePath>{"savePath"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, shell::AppHandle& app, std::string project, std::string sid, std::string title,
           std::string path, OptText ws) -> Result<ss::ExportFullResult> {
          const auto ref = platform::WorkspaceRef::parse(ws);
          const auto lang = db::interface_language(s.db);
          // The local export gets the database as well, which the plain Markdown export does
          // without.
          if (!ref.is_remote()) return ss::export_session_markdown_full(s.db, project, sid, title, path, lang);
          TRY_ASSIGN(auto messages, ss::session_source(app, ref)->read_session_messages(s.db, project, sid));
          // The host path hands over the messages of this one transcript, so the document is a
          // chain of one session and does not reach back across /clear. The result reports a
          // source and a message count in both cases.
          return ss::write_messages_markdown_full(messages, project, sid, title, path, lang);
        })
      .on_failure(kExportFailed);
  t.add("export_session_markdown_temp", Kind::Blocking,
        params(S{"state"}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}),
        [](AppState& s, std::string project, std::string sid, std::string title) {
          // Takes neither a workspace nor an app handle, so it has no host branch and works on
          // local sessions only. There is no save path either; the returned string tells the
          // caller where the file went.
          return ss::export_session_markdown_temp(s.db, project, sid, title, db::interface_language(s.db));
        })
      .on_failure(kExportFailed);
  t.add("export_session_html", Kind::Blocking,
        params(S{"state"}, AppCtx{}, Arg<FolderPath>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<FilePath>{"savePath"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, shell::AppHandle& app, std::string project, std::string sid, std::string title,
           std::string path, OptText ws) -> Status<> {
          const auto ref = platform::WorkspaceRef::parse(ws);
          const auto lang = db::interface_language(s.db);
          // Local and host sessions end in the same kind of page; only where the messages come
          // from differs.
          if (!ref.is_remote()) return ss::export_session_html(s.db, project, sid, title, path, lang);
          TRY_ASSIGN(auto messages, ss::session_source(app, ref)->read_session_messages(s.db, project, sid));
          return ss::write_messages_html(messages, project, sid, title, path, lang);
        })
      .on_failure(kExportFailed);
  t.add("export_provider_html", Kind::Blocking,
        params(S{"state"}, Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}, Arg<std::string>{"sessionTitle"}, Arg<FilePath>{"savePath"},
               Arg<OptText>{"workspaceId"}),
        [](AppState& s, providers::ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string ref,
           std::string project, std::string title, std::string path, OptText ws) -> Status<> {
          const auto lang = db::interface_language(s.db);
          // The parsed ref serves only this test. host_messages takes the raw ws and parses it
          // again, because the provider reader wants the text itself too.
          if (!platform::WorkspaceRef::parse(ws).is_remote())
            return ss::export_provider_html(r, id, ref, project, title, path, lang);
          TRY_ASSIGN(auto messages, host_messages(r, app, id, ref, project, ws));
          // The provider functions take the session reference before the project, while the Claude
          // Code ones above take the project first. Both are strings, so the compiler does not
          // notice a mix-up.
          return ss::write_provider_html(r, id, messages, ref, project, title, path, lang);
        })
      .on_failure(kBlockingFailed);
  t.add("export_provider_markdown_temp", Kind::Blocking,
        params(S{"state"}, Reg{"registry"}, AppCtx{}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<FolderPath>{"projectPath"}, Arg<std::string>{"sessionTitle"}, Arg<OptText>{"workspaceId"}),
        [](AppState& s, providers::ProviderRegistry& r, shell::AppHandle& app, std::string id, std::string ref,
           std::string project, std::string title, OptText ws) -> Result<std::string> {
          const auto lang = db::interface_language(s.db);
          // Unlike the temporary export of Claude Code sessions, this one accepts a workspace and
          // so covers host sessions too.
          if (!platform::WorkspaceRef::parse(ws).is_remote())
            return ss::export_provider_markdown_temp(r, id, ref, project, title, lang);
          TRY_ASSIGN(auto messages, host_messages(r, app, id, ref, project, ws));
          // The registry and provider id are needed again after the read, as the writer takes them
          // along with the messages.
          return ss::write_provider_markdown_temp(r, id, messages, ref, project, title, lang);
        })
      .on_failure(kBlockingFailed);
}

}  // namespace brinvel::commands
