#pragma once
// What voice input asks of the desktop: global shortcuts that report both
// press and release while another application has the focus, and a keyboard
// simulator whose keys reach the focused window (the clipboard is the
// workspace's ClipboardService). The desktop shell implements them on X11; a shell without a display
// offers the stand-in of headless. Voice input finds the facility as
// managed state.
#include <functional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace brinvel::shell {

// One shortcut: modifiers and one physical key named by its KeyboardEvent
// code ("KeyA", "F1", "Space", "ShiftLeft").
struct KeyChord {
  bool alt = false, control = false, shift = false, super = false;
  std::string code;
  bool operator==(const KeyChord&) const = default;
};

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Called on every press (true) and release (false), on any thread.
  using Handler = std::function<void(bool pressed)>;
  // Releases every shortcut this program holds.
  virtual ShellStatus unregister_all() = 0;
  // Fails with a text when the desktop refuses it (another program holds it,
  // the key does not exist on this keyboard, this program holds it already).
  virtual ShellStatus register_shortcut(const KeyChord& chord, Handler handler) = 0;
};

class DesktopInput {
 public:
  virtual ~DesktopInput() = default;
  // The simulator's name, the first word of its start-up failure.
  virtual std::string simulator_name() const = 0;
  // Whether keys can be sent (fails with the reason).
  virtual ShellStatus open_keyboard() = 0;
  virtual ShellStatus control(bool down) = 0;
  // Presses and releases the key that types the character.
  virtual ShellStatus tap_character(char c) = 0;
};

}  // namespace brinvel::shell
