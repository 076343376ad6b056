// The agent providers: their rows, the tool store and the provider registry.
#include "providers/module.h"

#include "providers/event_decls.h"
#include "providers/registry.h"
#include "providers/setup.h"
#include "providers/tool_store.h"
#include "providers/setting_decls.h"

namespace brinvel::commands {

Module providers_module() {
  return Module{
      .name = "agent providers",
      .commands = register_provider_commands,
      .steps = {{Place::State, "provider registry",
                 [](StartupContext& c) {
                   c.app.state().manage<providers::ToolStore>(providers::make_tool_store(c.storage->db));
                   // The search-path warm-up starts with the registry.
                   providers::setup_providers(c.app, !c.headless && c.background);
                   return ok_unit();
                 },
                 true}},
      .jobs = {},
      .provides = {service<providers::ToolStore>(), service<providers::ProviderRegistry>()},
      .settings = {providers::kProvidersSettings},
      .events = {providers::kProvidersEvents},
  };
}

}  // namespace brinvel::commands
