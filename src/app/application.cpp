/*
 * Builds the command dispatcher and the plugin host, then the router, which dereferences both and
 * so must come last.
 */
#include "app/application.h"

#include "app/paths.h"
#include "commands/modules.h"

namespace brinvel::app {

Application::Application(shell::AppHandle& app) : app_(app) {
  auto& rt = Runtime::global();
  dispatcher_ = std::make_unique<commands::Dispatcher>(commands::command_table(), app, rt);
  // Falls back to the system temporary directory when no data directory is available.
  auto data = app_data_dir().value_or(std::filesystem::temp_directory_path() / kIdentifier);
  plugins_ = std::make_unique<shell::PluginHost>(app, rt, data / "stores");
  router_ = std::make_unique<commands::InvokeRouter>(*dispatcher_, *plugins_);
}

}  // namespace brinvel::app
