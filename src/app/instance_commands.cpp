// Commands of the instances: which one this process is, its directories, and
// the other instances that profiles can be imported from.
#include "app/instance.h"
#include "app/instance_import.h"
#include "app/module.h"

namespace brinvel::commands {

// The handlers work on the InstanceState settled at start-up, so the answers about this process
// stay tied to the lock it holds.
void register_app_instance_commands(CommandTable& t) {
  using app::InstanceState;
  // Returns an optional: no value means the default instance, not a failure.
  t.add("get_instance_id", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return s.instance; });
  t.add("get_instance_info", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return app::get_instance_info(s); });
  t.add("list_importable_instances", Kind::Inline, params(State<InstanceState>{"state"}),
        [](InstanceState& s) { return app::list_importable_instances(s); });
  using app::ProfileImportServices;
  // The source number is optional because the default instance has none. Together with crossEnv it
  // matches the instance_id and crossEnv of an entry from list_importable_instances; a missing
  // crossEnv counts as false, the ordinary tree.
  t.add("preview_importable_instance_profiles", Kind::Inline,
        params(State<InstanceState>{"state"}, State<ProfileImportServices>{"state"},
               Arg<std::optional<std::uint32_t>>{"sourceInstanceId"}, Arg<std::optional<bool>>{"crossEnv"}),
        [](InstanceState& s, ProfileImportServices& svc, std::optional<std::uint32_t> source, std::optional<bool> cross) {
          return app::preview_importable_instance_profiles(s, svc, source, cross.value_or(false), app::unix_now_ms());
        });
  t.add("import_profiles_from_instance", Kind::Inline,
        params(State<InstanceState>{"state"}, State<ProfileImportServices>{"state"},
               Arg<std::optional<std::uint32_t>>{"sourceInstanceId"}, Arg<std::vector<std::string>>{"importIds"},
               Arg<std::optional<bool>>{"crossEnv"}),
        [](InstanceState& s, ProfileImportServices& svc, std::optional<std::uint32_t> source,
           std::vector<std::string> ids, std::optional<bool> cross) {
          // The time is read here and passed in, so an import gets its own timestamp and not that
          // of an earlier preview. The tree default must stay the same as in the preview, or the
          // two would look at different sources.
          return app::import_profiles_from_instance(s, svc, source, ids, cross.value_or(false), app::unix_now_ms());
        });
}

}  // namespace brinvel::commands
