#pragma once
// Voice input's desktop facilities without a display: shortcuts are held in a
// table (taken ones are refused as the desktop would, and a test presses
// them); there is no clipboard and no keyboard to type with, so those fail
// with a clear reason.
#include <mutex>
#include <utility>
#include <vector>

#include "shell/voice_desktop.h"

namespace brinvel::shell {

class HeadlessShortcuts : public GlobalShortcuts {
 public:
  ShellStatus unregister_all() override;
  ShellStatus register_shortcut(const KeyChord& chord, Handler handler) override;
  // What is registered now, in registration order.
  std::vector<KeyChord> registered() const;
  // Calls the handler of the chord as the desktop would; false when none holds it.
  bool press(const KeyChord& chord, bool pressed);

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<KeyChord, Handler>> held_;
};

class HeadlessDesktopInput : public DesktopInput {
 public:
  std::string simulator_name() const override { return "xdo"; }
  ShellStatus open_keyboard() override;
  ShellStatus control(bool down) override;
  ShellStatus tap_character(char c) override;
};

}  // namespace brinvel::shell
