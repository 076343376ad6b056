#pragma once
// A module: what one subsystem contributes to the program, in one declaration
// — its command rows, its start-up steps (each with its place in the setup
// order) and its periodic jobs. Start-up runs the steps of all modules place
// by place, in module order within a place (a module after those providing
// the services it needs); the command table is the rows of
// all modules in module order. A new subsystem adds a module to the list in
// commands/modules.cpp and edits nothing else that is shared.
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "base/result.h"
#include "database/setting_catalogue.h"
#include "module/command_table.h"
#include "platform/app_state.h"
#include "shell/app_handle.h"

// What start-up hands every step, named here only: a module that reads the
// instance includes its owner's header.
namespace brinvel::app {
struct InstanceState;
}
namespace brinvel::mcp_tool {
class ToolRegistry;
}

namespace brinvel::commands {

// The places of the setup sequence where modules contribute, in the order
// they run. Steps of the same place run in module order.
enum class Place {
  // Agent account and configuration adjustments (not in the command-line runner).
  AgentFiles,
  // Clean-up of rows an earlier run left behind, before any command reads them.
  LeftoverRows,
  // Services that must exist before managed state (translation proxies, MCP side).
  EarlyServices,
  // Managed state registration.
  State,
  // Threads and warm-ups that start once the state exists.
  Threads,
  // The tray; a failure ends the start.
  Tray,
  // The main window exists: restore it, decorate it, attach its handlers.
  MainWindow,
  // After "setup 完成": tasks and threads that live as long as the process.
  Background,
};

// What a step is given: the application and what start-up has chosen so far.
struct StartupContext {
  shell::AppHandle& app;
  // The command-line runner: no windows, no background work, agents' files left alone.
  bool headless = false;
  // Threads and tasks that live as long as the process may start.
  bool background = true;
  std::shared_ptr<app::InstanceState> instance;
  std::shared_ptr<platform::AppState> storage;
  // Set before the MainWindow place; the steps of MainWindow and Background
  // run only when the window "main" exists.
  std::shared_ptr<shell::Window> main_window;
};

struct StartupStep {
  Place place;
  std::string name;
  std::function<Status<>(StartupContext&)> run;
  // Runs in the command-line runner too (managed state that rows need; in
  // Place::Threads only when the runner keeps serving calls).
  bool headless = false;
  // A failure ends the start; otherwise it is logged and start-up goes on.
  bool fatal = false;
};

// Work that repeats for the life of the process, started after set-up.
struct PeriodicJob {
  std::string name;
  std::chrono::milliseconds first_delay;
  std::chrono::milliseconds period;
  std::function<void(shell::AppHandle&)> run;
};

// Work to do when the program leaves: stopping what the module started. It
// finds its service as managed state, so it does nothing where the service
// never started (the command-line runner, a step that failed).
struct ExitStep {
  std::string name;
  std::function<void(shell::AppHandle&)> run;
};

// A service one module registers as managed state for others: named by its
// type, which is how the state registry finds it.
struct Service {
  std::type_index type;
  std::string name;
  // Whether the state registry holds it.
  bool (*present)(const shell::StateRegistry&);
  bool operator==(const Service& o) const { return type == o.type; }
};
// The readable name of a type ("brinvel::proxies::CodexProxy").
std::string type_name(const std::type_info& t);
template <class T>
Service service() {
  return Service{std::type_index(typeid(T)), type_name(typeid(T)),
                 [](const shell::StateRegistry& r) { return r.try_get<T>() != nullptr; }};
}

struct Module {
  std::string name;
  std::function<void(CommandTable&)> commands;
  std::vector<StartupStep> steps;
  std::vector<PeriodicJob> jobs;
  std::vector<ExitStep> exits;
  // What the module's steps register for other modules, and what its steps
  // take from other modules' state while the start runs (a service only
  // looked up later, when a row or job runs, is not a need, but may be
  // declared to keep the module after its provider). Start-up puts every
  // provider before the modules that need it.
  std::vector<Service> provides;
  std::vector<Service> needs;
  // The MCP tools the module answers agents with, added to the MCP host's
  // registry (whose dispatch runs them) once every module's state exists.
  std::function<void(mcp_tool::ToolRegistry&, StartupContext&)> tools;
  // The settings its subsystem reads, each a typed constant beside the
  // subsystem (`k<Subsystem>Settings` in its setting_decls.h); the store's
  // catalogue is these lists in module order.
  std::vector<std::span<const db::SettingDecl>> settings;
  // The events its subsystem sends the pages, each declared once beside the
  // code that sends it (shell/event.h; `k<Subsystem>Events` in its events.h):
  // the listing of events and the interface's payload types are these lists
  // in module order.
  std::vector<std::span<const shell::EventDecl>> events;
};

// The modules in start-up order: the given order, except that a module comes
// after every module providing what it needs. A need nobody provides, or
// modules needing each other, is a start-up failure naming them.
Result<std::vector<Module>> start_order(const std::vector<Module>& modules);

}  // namespace brinvel::commands
