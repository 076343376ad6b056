#pragma once
// The shell facilities the interface calls as "plugin:NAME|COMMAND": window
// operations, events, process exit and restart, OS facts, dialogs, opening
// URLs and paths, key-value stores and log records. Rights were checked
// before a call arrives here.
#include <filesystem>
#include <set>
#include <string>
#include <mutex>

#include "base/runtime.h"
#include "module/command_table.h"
#include "context/permissions.h"
#include "shell/app_handle.h"

namespace brinvel::commands {

class PluginHost {
 public:
  // `declared_events`: the names of the events the program declares
  // (module.h `events`), which a page may not send as its own.
  PluginHost(shell::AppHandle& app, Runtime& runtime, std::filesystem::path store_dir,
             std::set<std::string, std::less<>> declared_events = {})
      : app_(app), runtime_(runtime), store_dir_(std::move(store_dir)), declared_events_(std::move(declared_events)) {}
  void handle(commands::Invocation&& inv, const context::PluginGrant& grant);

 private:
  commands::Reply run(const std::string& plugin, const std::string& command, commands::Invocation& inv,
                      const context::PluginGrant& grant);
  commands::Reply window_command(const std::string& command, commands::Invocation& inv);
  commands::Reply store_command(const std::string& command, const Json& args);
  commands::Reply opener_command(const std::string& command, const Json& args, const context::PluginGrant& grant);

  shell::AppHandle& app_;
  Runtime& runtime_;
  std::filesystem::path store_dir_;
  std::set<std::string, std::less<>> declared_events_;
  std::mutex store_mu_;
};

}  // namespace brinvel::commands
