#include "providers/setup.h"

#include <chrono>
#include <thread>

#include "platform/logs.h"
#include "providers/agent_toolchain.h"
#include "providers/enhanced_path.h"
#include "providers/registry.h"
#include "providers/tool_store.h"
#include "base/task_owner.h"

namespace brinvel::providers {

void setup_providers(shell::AppHandle& app, bool warm_path) {
  auto registry = build_provider_registry();
  app.state().manage(registry);
  // The tool store is registered before this step when the database opened.
  app.state().manage<AgentToolchain>(make_agent_toolchain(registry, app.state().try_get<ToolStore>()));
  platform::append_startup_log("Provider Registry 初始化完成");
  // Reading the login shell and npm costs a few hundred milliseconds of CPU
  // that the window's web process needs more while it starts; a call that
  // needs the PATH sooner builds it itself.
  if (warm_path)
    tasks::spawn("enhanced PATH", tasks::kNoWait, [](std::stop_token stop) {
      if (tasks::sleep_for(stop, std::chrono::seconds(2))) (void)build_enhanced_path();
    });
}

}  // namespace brinvel::providers
