#pragma once
// What both shells assemble around the command table: the dispatcher, the
// shell's plugins and the router every call from a web view goes through.
#include <memory>

#include "commands/dispatcher.h"
#include "commands/invoke_guard.h"
#include "shell/app_handle.h"
#include "commands/plugins.h"

namespace brinvel::startup {

class Application {
 public:
  explicit Application(shell::AppHandle& app);
  commands::InvokeRouter& router() { return *router_; }
  commands::Dispatcher& dispatcher() { return *dispatcher_; }
  shell::AppHandle& handle() { return app_; }

 private:
  shell::AppHandle& app_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
  std::unique_ptr<commands::PluginHost> plugins_;
  std::unique_ptr<commands::InvokeRouter> router_;
};

}  // namespace brinvel::startup
