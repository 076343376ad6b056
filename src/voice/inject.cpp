#include "voice/inject.h"

#include <memory>
#include <optional>
#include <thread>

#include "base/log.h"

namespace brinvel::voice {
namespace {

constexpr const char* kTarget = "voice_inject";

void restore_later(std::shared_ptr<shell::DesktopInput> facility, std::string saved, std::chrono::milliseconds delay,
                   bool quiet_open) {
  std::thread([facility = std::move(facility), saved = std::move(saved), delay, quiet_open] {
    auto& input = *facility;
    std::this_thread::sleep_for(delay);
    if (auto o = input.open_clipboard(); !o.ok()) {
      if (!quiet_open) log::warn(kTarget, "剪贴板还原时初始化失败: " + o.error());
      return;
    }
    if (auto w = input.set_clipboard_text(saved); !w.ok()) log::warn(kTarget, "剪贴板还原失败: " + w.error());
  }).detach();
}

std::optional<std::string> saved_text(shell::DesktopInput& input) {
  auto r = input.clipboard_text();
  return r.ok() ? r.value() : std::nullopt;
}

// Ctrl + the character; Control is released whatever the key did.
Status<> chord(shell::DesktopInput& input, char c, const char* failure) {
  if (auto k = input.open_keyboard(); !k.ok()) return AppError::other(input.simulator_name() + " 初始化失败: " + k.error());
  if (auto d = input.control(true); !d.ok()) return AppError::other("按下 Ctrl 失败: " + d.error());
  auto tap = input.tap_character(c);
  (void)input.control(false);
  if (!tap.ok()) return AppError::other(failure + tap.error());
  return ok_unit();
}

}  // namespace

Status<> voice_inject_text(const std::shared_ptr<shell::DesktopInput>& facility, const std::string& text,
                           const InjectTiming& t) {
  auto& input = *facility;
  if (text.empty()) return ok_unit();
  if (auto o = input.open_clipboard(); !o.ok()) return AppError::other("剪贴板初始化失败: " + o.error());
  auto saved = saved_text(input);
  if (auto w = input.set_clipboard_text(text); !w.ok()) return AppError::other("写入剪贴板失败: " + w.error());
  std::this_thread::sleep_for(t.before_paste);
  auto typed = chord(input, 'v', "模拟 V 失败: ");
  // The user's clipboard comes back even when the paste failed: their text
  // must not be lost to a dictation that never arrived.
  if (saved) restore_later(facility, *saved, t.before_restore, false);
  return typed;
}

Result<std::string> voice_grab_selection(const std::shared_ptr<shell::DesktopInput>& facility, const InjectTiming& t) {
  auto& input = *facility;
  if (auto o = input.open_clipboard(); !o.ok()) return AppError::other("剪贴板初始化失败: " + o.error());
  auto saved = saved_text(input);
  TRY(chord(input, 'c', "模拟 C 失败: "));
  std::this_thread::sleep_for(t.before_read);
  std::string grabbed = saved_text(input).value_or("");
  if (saved && *saved != grabbed) restore_later(facility, *saved, t.before_restore, true);
  return grabbed;
}

}  // namespace brinvel::voice
