// Voice input: its rows, the desktop facilities a shell without a display
// stands in for, the global voice shortcuts of the default instance applied
// at start-up, and their release when the program leaves.
#include "base/log.h"
#include "voice/module.h"
#include "platform/app_state.h"
#include "headless/headless_voice.h"
#include "voice/shortcuts.h"
#include "voice/event_decls.h"
#include "voice/setting_decls.h"

namespace brinvel::commands {
namespace {

constexpr const char* kTarget = "brinvel_lib::setup";

Status<> apply_shortcuts(StartupContext& c) {
  auto facility = c.app.state().try_get<shell::GlobalShortcuts>();
  if (!facility || !c.storage) return ok_unit();
  if (c.storage->instance) {
    log::info(kTarget, "多开实例 instance-" + std::to_string(*c.storage->instance) +
                           "：跳过全局快捷键注册（仅默认实例持有）");
    return ok_unit();
  }
  auto config = voice::load_voice_shortcuts(c.storage->db);
  if (!config.ok()) log::info(kTarget, "读取快捷键配置失败，使用默认: " + config.error().text());
  auto warnings = voice::register_voice_shortcuts(c.app, *facility, config.ok() ? config.value() : voice::VoiceShortcutConfig{},
                                                  c.storage->db);
  for (const auto& w : warnings) log::warn(kTarget, "快捷键警告: " + w);
  if (warnings.empty()) log::info(kTarget, "全局语音快捷键已应用");
  return ok_unit();
}

}  // namespace

Module voice_module() {
  return Module{
      .name = "voice",
      .commands = register_voice_commands,
      .steps = {{Place::State, "voice desktop facilities",
                 [](StartupContext& c) {
                   // The desktop shell brings its own; elsewhere the stand-ins answer.
                   if (!c.app.state().try_get<shell::GlobalShortcuts>())
                     c.app.state().manage<shell::GlobalShortcuts>(std::make_shared<shell::HeadlessShortcuts>());
                   if (!c.app.state().try_get<shell::DesktopInput>())
                     c.app.state().manage<shell::DesktopInput>(std::make_shared<shell::HeadlessDesktopInput>());
                   return ok_unit();
                 },
                 true},
                // Before the rows answer: a row that saves the keys applies them
                // again, and the start's apply, which read the keys before that
                // row saved them, must not land after the row's.
                {Place::MainWindow, "global voice shortcuts", apply_shortcuts}},
      .exits = {{"global voice shortcuts",
                [](shell::AppHandle& app) {
                  if (auto f = app.state().try_get<shell::GlobalShortcuts>()) (void)f->unregister_all();
                }}},
      .settings = {voice::kVoiceSettings},
      .events = {voice::kVoiceEvents},
  };
}

}  // namespace brinvel::commands
