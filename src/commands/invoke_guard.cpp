#include "commands/invoke_guard.h"

#include "base/excerpt.h"

#include <mutex>
#include <vector>

#include "platform/logs.h"
#include "base/text.h"
#include "context/permissions.h"
#include "commands/plugins.h"

namespace brinvel::commands {
namespace {

using Clock = std::chrono::steady_clock;

struct Inflight {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> stack;
};
Inflight& inflight() {
  static Inflight i;
  return i;
}

std::mutex clock_mu;
GuardClock& clock_slot() {
  static GuardClock c;
  return c;
}

Clock::time_point now() {
  GuardClock c;
  {
    std::lock_guard lk(clock_mu);
    c = clock_slot();
  }
  return c ? c() : Clock::now();
}

}  // namespace

void set_guard_clock(GuardClock clock) {
  std::lock_guard lk(clock_mu);
  clock_slot() = std::move(clock);
}

std::optional<InflightCommand> oldest_inflight_command() {
  auto& f = inflight();
  std::pair<std::string, Clock::time_point> first;
  {
    std::lock_guard lk(f.mu);
    if (f.stack.empty()) return std::nullopt;
    first = f.stack.front();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now() - first.second).count();
  return InflightCommand{first.first, ms};
}

bool callable_from_outside_pages(std::string_view command) {
  return command == "embed_driver_report" || command == "embed_design_pick";
}

void InvokeRouter::route(Invocation&& inv) {
  // A refusal names the command cut: a name of 100 KB is not echoed back.
  const std::string shown = text::excerpt(inv.command);
  const std::string& label = inv.caller.webview_label.empty() ? inv.caller.window_label : inv.caller.webview_label;
  if (text::starts_with(inv.command, "plugin:")) {
    auto grant = context::check_plugin_command(inv.command, inv.caller.window_label, inv.caller.url);
    if (!grant.allowed) {
      inv.respond(Reply::error("Command " + shown + " not allowed by ACL"));
      return;
    }
    // A panel's page never drives the shell, even one of our own pages.
    if (text::starts_with(label, "embed-")) {
      inv.respond(Reply::error("embed panel blocked command: " + shown));
      return;
    }
    plugins_.handle(std::move(inv), grant);
    return;
  }
  if (text::starts_with(label, "extbrowser-") && inv.command != "browser_toggle_devtools") {
    inv.respond(Reply::error("preview window blocked command: " + shown));
    return;
  }
  if (text::starts_with(label, "embed-") && !callable_from_outside_pages(inv.command)) {
    inv.respond(Reply::error("embed panel blocked command: " + shown));
    return;
  }
  // Only the application's own pages may call its commands; an outside page
  // (a previewed site, a page framed inside the interface) may only report
  // back to the browser automation. A browser window's page may still open
  // its developer tools (the one command the browser-window guard lets by).
  bool browser_window = text::starts_with(label, "extbrowser-");
  if (!context::is_local_page(inv.caller.url) && !callable_from_outside_pages(inv.command) && !browser_window) {
    inv.respond(Reply::error("Command " + shown + " not allowed by ACL"));
    return;
  }

  std::string name = inv.command;
  auto responder = inv.respond;
  auto started = now();
  {
    std::lock_guard lk(inflight().mu);
    inflight().stack.emplace_back(name, started);
  }
  bool handled = dispatcher_.dispatch(std::move(inv));
  auto elapsed = now() - started;
  {
    std::lock_guard lk(inflight().mu);
    if (!inflight().stack.empty()) inflight().stack.pop_back();
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms >= 1000) {
    std::string line = "[SLOW-CMD] " + shown + " 占用主线程 " + std::to_string(ms) + "ms";
    platform::append_startup_log(line);
    platform::write_forensics_log(line);
  }
  if (!handled) responder(Reply::error("Command " + shown + " not found"));
}

}  // namespace brinvel::commands
