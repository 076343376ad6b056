#include "providers/setup.h"

#include <thread>

#include "platform/logs.h"
#include "providers/enhanced_path.h"
#include "providers/registry.h"

namespace brinvel::providers {

void setup_providers(shell::AppHandle& app, bool warm_path) {
  app.state().manage(build_provider_registry());
  platform::append_startup_log("Provider Registry 初始化完成");
  if (warm_path) std::thread([] { (void)build_enhanced_path(); }).detach();
}

}  // namespace brinvel::providers
