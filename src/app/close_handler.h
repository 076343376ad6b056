#pragma once
// The main window's close button and the end of the process. The window shell
// forwards the main window's events to `MainWindowEvents` (registered as
// managed state by setup) and its run events to `on_app_exit`:
//   delete/close request of "main" -> prevent = events->on_close_requested()
//   focus in/out of "main"          -> events->on_focus_changed(focused)
//   resize, move, scale change       -> events->on_geometry_changed(...)
//   the loop is asked to end / ended -> on_app_exit(app, RunEvent::...)
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/window_geometry.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::app {

class MainWindowEvents {
 public:
  using Clock = std::chrono::steady_clock;
  MainWindowEvents(shell::AppHandle& app, std::shared_ptr<WindowStateCell> cell, WindowMinSize min,
                   std::function<Clock::time_point()> clock = {});

  // Applies the close behaviour the user chose; true when the close is to be
  // prevented (the window stays, hidden or asking).
  bool on_close_requested();
  // Refreshes the OAuth profiles on focus gain, at most once every 5 s.
  void on_focus_changed(bool focused);
  // Records the geometry for the saver (physical inner size and scale when the
  // event carried them).
  void on_geometry_changed(std::optional<shell::Size> new_inner = std::nullopt,
                           std::optional<double> scale = std::nullopt);

  // What a focus gain refreshes: the profiles subsystem installs its
  // reconciliation of OAuth profiles here.
  void set_focus_refresh(std::function<void()> refresh);
  std::shared_ptr<WindowStateCell> state_cell() const { return cell_; }

 private:
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  shell::AppHandle& app_;
  std::shared_ptr<WindowStateCell> cell_;
  WindowMinSize min_;
  std::function<Clock::time_point()> clock_;
  std::mutex focus_mu_;
  Clock::time_point last_refresh_;
  std::function<void()> refresh_;
};

enum class RunEvent { ExitRequested, Exit };

// The run-event callback of the event loop: stops the agents' chat processes
// and, on an orderly exit, leaves the shutdown flag for the watchdog.
void on_app_exit(shell::AppHandle& app, RunEvent event);

// Writes "graceful-exit" to the file BRINVEL_MAIN_SHUTDOWN_FLAG names; nothing
// when the variable is unset or blank.
void write_shutdown_flag();

}  // namespace brinvel::app
