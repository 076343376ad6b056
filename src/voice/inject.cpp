#include "voice/inject.h"

#include <optional>
#include <thread>

#include "base/log.h"
#include "base/task_owner.h"

namespace brinvel::voice {
namespace {

constexpr const char* kTarget = "voice_inject";

void restore_later(std::shared_ptr<workspace::ClipboardService> clipboard, std::string saved,
                   std::chrono::milliseconds delay) {
  tasks::spawn("clipboard restore", tasks::kNoWait,
               [clipboard = std::move(clipboard), saved = std::move(saved), delay] {
    std::this_thread::sleep_for(delay);
    if (auto w = clipboard->set_text(saved); !w.ok()) log::warn(kTarget, "剪贴板还原失败: " + w.error().message);
  });
}

// The clipboard's text; none when it holds none or cannot be read.
std::optional<std::string> saved_text(workspace::ClipboardService& clipboard) {
  auto r = clipboard.read_text();
  return r.ok() ? std::optional<std::string>(r.value()) : std::nullopt;
}

// Ctrl + the character; Control is released whatever the key did.
Status<> chord(shell::DesktopInput& input, char c, const char* failure) {
  if (auto k = input.open_keyboard(); !k.ok()) return AppError::other(input.simulator_name() + " 初始化失败: " + k.error().text());
  if (auto d = input.control(true); !d.ok()) return AppError::other("按下 Ctrl 失败: " + d.error().text());
  auto tap = input.tap_character(c);
  (void)input.control(false);
  if (!tap.ok()) return AppError::other(failure + tap.error().text());
  return ok_unit();
}

}  // namespace

Status<> voice_inject_text(const std::shared_ptr<workspace::ClipboardService>& clipboard, shell::DesktopInput& keys,
                           const std::string& text, const InjectTiming& t) {
  if (text.empty()) return ok_unit();
  auto saved = saved_text(*clipboard);
  if (auto w = clipboard->set_text(text); !w.ok()) return AppError::other("写入剪贴板失败: " + w.error().message);
  std::this_thread::sleep_for(t.before_paste);
  auto typed = chord(keys, 'v', "模拟 V 失败: ");
  // The user's clipboard comes back even when the paste failed: their text
  // must not be lost to a dictation that never arrived.
  if (saved) restore_later(clipboard, *saved, t.before_restore);
  return typed;
}

Result<std::string> voice_grab_selection(const std::shared_ptr<workspace::ClipboardService>& clipboard,
                                         shell::DesktopInput& keys, const InjectTiming& t) {
  auto saved = saved_text(*clipboard);
  TRY(chord(keys, 'c', "模拟 C 失败: "));
  std::this_thread::sleep_for(t.before_read);
  std::string grabbed = saved_text(*clipboard).value_or("");
  if (saved && *saved != grabbed) restore_later(clipboard, *saved, t.before_restore);
  return grabbed;
}

}  // namespace brinvel::voice
