#pragma once
// Typing dictated text into the focused window and reading its selection,
// both through the clipboard and a simulated Ctrl+V / Ctrl+C. The clipboard
// is the workspace's (the desktop's in the window, one in memory elsewhere);
// the desktop facility only presses keys. The text the clipboard held before
// is put back a moment later on a thread of its own, also when the typing
// failed after the clipboard was written.
#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "shell/voice_desktop.h"
#include "workspace/clipboard.h"

namespace brinvel::voice {

struct InjectTiming {
  std::chrono::milliseconds before_paste{50};
  std::chrono::milliseconds before_read{150};
  std::chrono::milliseconds before_restore{350};
};

// The restore thread keeps the clipboard alive until it is done.
Status<> voice_inject_text(const std::shared_ptr<workspace::ClipboardService>& clipboard, shell::DesktopInput& keys,
                           const std::string& text, const InjectTiming& t = {});
Result<std::string> voice_grab_selection(const std::shared_ptr<workspace::ClipboardService>& clipboard,
                                         shell::DesktopInput& keys, const InjectTiming& t = {});

}  // namespace brinvel::voice
