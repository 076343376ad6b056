// Commands that write sessions as Markdown and HTML documents.
#include "platform/app_state.h"
#include "commands/modules.h"
#include "commands/session_library.h"
#include "providers/registry.h"
#include "sessions/export.h"

namespace brinvel::commands {

// The rows run as Blocking, so reading a session and writing its document stays off the thread
// that dispatches the call. Each row declares a failure text, which goes before the message of an
// exception that escapes the body: with "disk full" thrown, the caller reads that text followed by
// "disk full".
void register_session_export_commands(CommandTable& t) {
  using platform::AppState;
  using namespace session_library;
  namespace ss = sessions;
  using S = State<AppState>;
  using Reg = State<providers::ProviderRegistry>;

  // Unlike the three session rows below, this one takes no application state, so the export gets
  // no database and works from the project path and session id.
  t.add("export_session_markdown", Kind::Blocking,
        params(Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"}, Arg<std::string>{"sessionTitle"},
               Arg<std::string>{"savePath"}),
        [](std::string project, std::string sid, std::string title, std::string path) {
          return ss::export_session_markdown(project, sid, title, path);
        })
      .on_failure(kExportFailed);
  // Takes the same four texts as the plain Markdown row, plus the database. Keys bind by name, but
  // values reach the body by position, so params and the lambda must keep the same order.
  t.add("export_session_markdown_full", Kind::Blocking,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<std::string>{"savePath"}),
        [](AppState& s, std::string project, std::string sid, std::string title, std::string path) {
          return ss::export_session_markdown_full(s.db, project, sid, title, path);
        })
      .on_failure(kExportFailed);
  // There is no savePath argument: the export function settles where the document goes, and its
  // result is the reply.
  t.add("export_session_markdown_temp", Kind::Blocking,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}),
        [](AppState& s, std::string project, std::string sid, std::string title) {
          return ss::export_session_markdown_temp(s.db, project, sid, title);
        })
      .on_failure(kExportFailed);
  t.add("export_session_html", Kind::Blocking,
        params(S{"state"}, Arg<std::string>{"projectPath"}, Arg<std::string>{"claudeSessionId"},
               Arg<std::string>{"sessionTitle"}, Arg<std::string>{"savePath"}),
        [](AppState& s, std::string project, std::string sid, std::string title, std::string path) {
          return ss::export_session_html(s.db, project, sid, title, path);
        })
      .on_failure(kExportFailed);
  // Provider sessions go through the registry, not the database. The session reference comes
  // before the project path here, the reverse of the session rows; these are plain strings, so a
  // swap would still compile. The failure text also differs from that of the session rows.
  t.add("export_provider_html", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<std::string>{"projectPath"}, Arg<std::string>{"sessionTitle"}, Arg<std::string>{"savePath"}),
        [](providers::ProviderRegistry& r, std::string id, std::string ref, std::string project, std::string title,
           std::string path) {
          return ss::export_provider_html(r, id, ref, project, title, path);
        })
      .on_failure(kBlockingFailed);
  // The provider counterpart of the temporary Markdown export, again without a savePath.
  t.add("export_provider_markdown_temp", Kind::Blocking,
        params(Reg{"registry"}, Arg<std::string>{"providerId"}, Arg<std::string>{"sessionRef"},
               Arg<std::string>{"projectPath"}, Arg<std::string>{"sessionTitle"}),
        [](providers::ProviderRegistry& r, std::string id, std::string ref, std::string project, std::string title) {
          return ss::export_provider_markdown_temp(r, id, ref, project, title);
        })
      .on_failure(kBlockingFailed);
}

}  // namespace brinvel::commands
