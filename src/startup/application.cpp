#include "startup/application.h"

#include "platform/paths.h"
#include "commands/modules.h"

namespace brinvel::startup {

Application::Application(shell::AppHandle& app) : app_(app) {
  auto& rt = Runtime::global();
  dispatcher_ = std::make_unique<commands::Dispatcher>(commands::command_table(), app, rt);
  auto data = platform::app_data_dir().value_or(std::filesystem::temp_directory_path() / platform::kIdentifier);
  plugins_ = std::make_unique<commands::PluginHost>(app, rt, data / "stores");
  router_ = std::make_unique<commands::InvokeRouter>(*dispatcher_, *plugins_);
}

}  // namespace brinvel::startup
