// Commands of the local environment checks: PATH diagnostics and Node.js.
#include "base/path_arg.h"
#include "app/local_env.h"
#include "app/module.h"

namespace brinvel::commands {

void register_app_local_env_commands(CommandTable& t) {
  using providers::AgentToolchain;
  // The two detections start programs and wait for their answers, and are registered as Blocking;
  // the two custom path commands are Inline.
  t.add("get_path_diagnostics", Kind::Blocking, params(State<AgentToolchain>{"registry"}),
        [](AgentToolchain& tc) { return app::get_path_diagnostics(tc); })
      .on_failure("阻塞任务执行失败: ");
  t.add("detect_local_nodejs", Kind::Blocking, params(State<AgentToolchain>{"state"}),
        [](AgentToolchain& tc) {
          // A failed read of the stored path is treated as no custom path, so detection goes on
          // with the enhanced PATH instead of failing the command.
          auto custom = tc.custom_path(providers::kNodeToolId);
          return app::detect_local_nodejs(tc, custom.ok() ? *custom : std::nullopt);
        })
      .on_failure("阻塞任务执行失败: ");
  t.add("get_local_node_custom_path", Kind::Inline, params(State<AgentToolchain>{"state"}),
        [](AgentToolchain& tc) { return app::get_local_node_custom_path(tc); });
  t.add("set_local_node_custom_path", Kind::Inline,
        params(State<AgentToolchain>{"state"}, Arg<std::optional<BlankOr<FilePath>>>{"customPath"}),
        [](AgentToolchain& tc, const std::optional<BlankOr<FilePath>>& path) {
          // The existence check sees what cleared_or returns, not the raw argument.
          return app::set_local_node_custom_path(tc, cleared_or(path));
        });
}

}  // namespace brinvel::commands
