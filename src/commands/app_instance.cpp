// Commands of the instances: which one this process is, its directories, and
// the other instances that profiles can be imported from.
#include "app/instance.h"
#include "commands/app_modules.h"

namespace brinvel::commands {

void register_app_instance_commands(CommandTable& t) {
  using app::InstanceState;
  t.add("get_instance_id", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return s.instance; });
  t.add("get_instance_info", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return app::get_instance_info(s); });
  t.add("list_importable_instances", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return app::list_importable_instances(s); });
}

}  // namespace brinvel::commands
