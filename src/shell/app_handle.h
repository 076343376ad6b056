#pragma once
// What the core may ask of the window shell: windows by label, events to the
// interface, exit and restart, managed state, and the desktop facilities the
// interface's plugins need. The GTK shell implements it for the desktop; the
// headless shell for tests and command-line runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shell/state.h"
#include "shell/window.h"

namespace brinvel::shell {

struct FileDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::optional<std::string> default_path;
  // Filters: name and the extensions it accepts (without dots).
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

enum class MessageKind { Info, Warning, Error };

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  virtual std::vector<std::shared_ptr<Window>> windows() = 0;
  virtual ShellResult<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;

  // Emits an event to every window.
  virtual ShellStatus emit(std::string_view event, const Json& payload) = 0;
  // Emits an event to one window's pages.
  virtual ShellStatus emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // Ends the event loop; the process then exits with the code.
  virtual void exit(int code) = 0;
  // Starts a new instance of the program and ends this one.
  virtual void restart() = 0;

  // Runs work on the shell's main thread (at once when called there).
  virtual void run_on_main(std::function<void()> work) = 0;

  // Native dialogs. nullopt: the user cancelled.
  virtual ShellResult<std::optional<std::vector<std::string>>> file_dialog(const FileDialogOptions& options) = 0;
  virtual ShellResult<bool> message_dialog(const std::string& title, const std::string& message, MessageKind kind,
                                           bool ask) = 0;

  StateRegistry& state() { return state_; }

 private:
  StateRegistry state_;
};

}  // namespace brinvel::shell
