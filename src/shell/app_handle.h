#pragma once
// What the core may ask of the window shell: windows by label, events to the
// interface, exit and restart, managed state, and the desktop facilities the
// interface's plugins need. The GTK shell implements it for the desktop; the
// headless shell for tests and command-line runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "shell/event.h"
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

  // Emits a declared event (shell/event.h) to every window. The payload is
  // of the declared type: the event's name and its shape are read from the
  // declaration, never spelled at the call.
  template <class P>
  ShellStatus emit(const Event<P>& event, const std::type_identity_t<P>& payload) {
    return send_event(std::nullopt, event.name, Json(payload));
  }
  // Emits a declared event to one window's pages.
  template <class P>
  ShellStatus emit_to(std::string_view label, const Event<P>& event, const std::type_identity_t<P>& payload) {
    return send_event(label, event.name, Json(payload));
  }
  // Emits an event made on a road that carries several declarations.
  ShellStatus emit(const SentEvent& sent) { return send_event(std::nullopt, sent.name(), sent.payload()); }
  // An event a page named itself (an interface plugin's `emit`), passed on to
  // every window's pages, or to one, as it came: the program declares no
  // such event, the page that sends it and the one that listens agree on it.
  ShellStatus relay_page_event(std::optional<std::string_view> label, std::string_view event, const Json& payload) {
    return send_event(label, event, payload);
  }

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

 protected:
  // Sends the event to one window's pages, or to every window's without a label.
  virtual ShellStatus send_event(std::optional<std::string_view> label, std::string_view event,
                                 const Json& payload) = 0;

 private:
  StateRegistry state_;
};

}  // namespace brinvel::shell
