#pragma once
// The road of every call from a web view: plugin commands are checked against
// the calling window's rights and go to the shell's plugins; application
// commands pass the invoke guard (browser pages and panels, outside origins,
// the record of what occupies the main thread) and reach the dispatcher.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "commands/dispatcher.h"

namespace brinvel::commands {

class PluginHost;

struct InflightCommand {
  std::string name;
  long long elapsed_ms = 0;
};

// The oldest invocation inside the dispatcher right now.
std::optional<InflightCommand> oldest_inflight_command();

// The monotonic clock the guard reads; tests hand in their own. An empty
// function restores the steady clock.
using GuardClock = std::function<std::chrono::steady_clock::time_point()>;
void set_guard_clock(GuardClock clock);

class InvokeRouter {
 public:
  InvokeRouter(Dispatcher& dispatcher, commands::PluginHost& plugins) : dispatcher_(dispatcher), plugins_(plugins) {}
  // Answers every invocation exactly once.
  void route(Invocation&& inv);

 private:
  Dispatcher& dispatcher_;
  commands::PluginHost& plugins_;
};

// The application commands that pages of outside origins may call: the
// reports of the scripts the built-in browser injects into the pages it shows.
bool callable_from_outside_pages(std::string_view command);

}  // namespace brinvel::commands
