// Commands of the diagnostics page: the self-check report, the zip bundle and
// the log directory.
#include "base/path_arg.h"
#include "app/diagnostics.h"
#include "app/module.h"
#include "platform/diagnostics_sources.h"

namespace brinvel::commands {

// Binds the page's command names to the functions in `app`. The strings "savePath" and "report"
// are the argument names callers use, so renaming one breaks them.
void register_app_diagnostics_commands(CommandTable& t) {
  t.add("collect_diagnostics", Kind::Task,
        params(State<platform::DiagState>{"diag"}, State<app::InstanceState>{"state"}, AppCtx{}),
        [](platform::DiagState& diag, app::InstanceState& state, shell::AppHandle&) {
          // The instance arrives as a reference, so the null case that the collector allows does
          // not occur on this path.
          return app::collect_diagnostics(diag, &state, platform::diagnostics_sources());
        });
  t.add("open_log_dir", Kind::Inline, [] { return app::open_log_dir(); });
  t.add("export_diagnostic_bundle", Kind::Inline,
        params(Arg<FilePath>{"savePath"}, Arg<std::optional<std::string>>{"report"}),
        [](std::string save_path, std::optional<std::string> report) {
          return app::export_diagnostic_bundle(save_path, report);
        });
}

}  // namespace brinvel::commands
