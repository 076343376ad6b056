/*
 * Builds the command dispatcher, the plugin host and the router in that order, because the router
 * is made from references to the other two.
 */
#include "startup/application.h"

#include <set>
#include <string>

#include "platform/paths.h"
#include "commands/modules.h"

namespace brinvel::startup {

Application::Application(shell::AppHandle& app) : app_(app) {
  auto& rt = Runtime::global();
  dispatcher_ = std::make_unique<commands::Dispatcher>(commands::command_table(), app, rt);
  auto data = platform::app_data_dir().value_or(std::filesystem::temp_directory_path() / platform::kIdentifier);
  // A set, so a name that several modules declare is kept once; it is moved into the plugin host
  // and is empty afterwards.
  std::set<std::string, std::less<>> declared_events;
  for (const auto& m : commands::all_modules())
    for (const auto& list : m.events)
      for (const auto& e : list) declared_events.emplace(e.name);
  plugins_ = std::make_unique<commands::PluginHost>(app, rt, data / "stores", std::move(declared_events));
  router_ = std::make_unique<commands::InvokeRouter>(*dispatcher_, *plugins_);
}

}  // namespace brinvel::startup
