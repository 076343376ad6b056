/*
 * Keeps shortcuts in one mutex-guarded list that is searched from front to back, and answers each
 * keyboard call with the same error text.
 */
#include "headless/headless_voice.h"

namespace brinvel::shell {
namespace {
const char* const kNoDisplay = "没有图形桌面";
}

ShellStatus HeadlessShortcuts::unregister_all() {
  std::lock_guard lock(mu_);
  held_.clear();
  return ok_unit();
}

ShellStatus HeadlessShortcuts::register_shortcut(const KeyChord& chord, Handler handler) {
  std::lock_guard lock(mu_);
  for (const auto& [c, h] : held_)
    if (c == chord) return err(std::string("快捷键已被占用"));
  held_.emplace_back(chord, std::move(handler));
  return ok_unit();
}

std::vector<KeyChord> HeadlessShortcuts::registered() const {
  std::lock_guard lock(mu_);
  std::vector<KeyChord> out;
  for (const auto& [c, h] : held_) out.push_back(c);
  return out;
}

bool HeadlessShortcuts::press(const KeyChord& chord, bool pressed) {
  // The handler is copied out under the lock and called after the lock is released, so it may
  // register or unregister shortcuts itself; with the lock held, that would deadlock on the
  // non-recursive mutex.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    for (const auto& [c, h] : held_)
      if (c == chord) handler = h;
  }
  if (!handler) return false;
  handler(pressed);
  return true;
}

ShellStatus HeadlessDesktopInput::open_keyboard() { return err(std::string(kNoDisplay)); }
ShellStatus HeadlessDesktopInput::control(bool) { return err(std::string(kNoDisplay)); }
ShellStatus HeadlessDesktopInput::tap_character(char) { return err(std::string(kNoDisplay)); }

}  // namespace brinvel::shell
