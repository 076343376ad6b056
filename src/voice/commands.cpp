// Voice input's rows: speech recognition and its settings, the polish
// service (skills, assistant, voice chat), the global voice shortcuts, typing
// into the focused window and the voice history. API keys leave towards the
// interface only as the mask.
#include "base/log.h"
#include "voice/module.h"
#include "platform/app_state.h"
#include "shell/voice_desktop.h"
#include "voice/asr.h"
#include "voice/history.h"
#include "voice/inject.h"
#include "voice/polish.h"
#include "voice/settings.h"
#include "voice/shortcuts.h"
#include "workspace/clipboard.h"

namespace brinvel::commands {
namespace {

using platform::AppState;
using S = State<AppState>;

// Turns a decoder's failure into the dispatcher's argument error, naming the command and the
// argument. The rows that take a Json argument wrap its decoding in this inside TRY_ASSIGN, so a
// malformed form leaves the handler before anything is stored or sent.
template <class T>
Result<T> decoded(const char* cmd, const char* key, Result<T> r) {
  if (!r.ok()) return err(detail::argument_failure(cmd, key, r.error()));
  return r;
}

// Bridges a Status to a row's answer: success has no value to give and becomes JSON null, a
// failure is passed on as its text alone.
Result<Json> text_of(Status<> s) {
  if (!s.ok()) return err(s.error().text());
  return Json(nullptr);
}

// The same bridge for a result that carries a value, which is moved out, so T must convert to
// Json.
template <class T>
Result<Json> json_of(Result<T> r) {
  if (!r.ok()) return err(r.error().text());
  return Json(std::move(r).value());
}

// The shortcuts are applied again only in the default instance and where
// the shell offers the facility.
std::vector<FailureText> reapply_shortcuts(shell::AppHandle& app, AppState& s, const voice::VoiceShortcutConfig& c) {
  // Without a facility nothing is registered and there is nothing to warn about, so the list is
  // empty, as it is when every shortcut was accepted.
  auto facility = app.state().try_get<shell::GlobalShortcuts>();
  if (!facility) return {};
  return voice::register_voice_shortcuts(app, *facility, c, s.db);
}

// Null when the shell manages no input facility; both rows that call this check for it before they
// dereference.
std::shared_ptr<shell::DesktopInput> desktop_input(shell::AppHandle& app) {
  return app.state().try_get<shell::DesktopInput>();
}

// The voice history window: opened on its route, or brought back when it exists.
Result<Json> show_history_window(shell::AppHandle& app) {
  // The answer tells the caller which case it was: true for a window that existed and was shown,
  // false for one just created. Looking it up first keeps a second call from making a second
  // window.
  if (auto w = app.get_window("voice-history")) {
    if (auto r = w->show(); !r.ok()) return err(r.error());
    return Json(true);
  }
  shell::WindowOptions o;
  // Must stay the same string as the one looked up above, or the next call would not find this
  // window again.
  o.label = "voice-history";
  o.url = "index.html#/voice-history";
  o.title = "Voice history";
  o.width = 520;
  o.height = 640;
  o.center = true;
  if (auto w = app.create_window(o); !w.ok()) return err(w.error());
  return Json(false);
}

// The overlay's size and how far its bottom edge stays above the monitor's.
constexpr double kOverlayWidth = 320, kOverlayHeight = 80, kOverlayLift = 80;

// Centred across the primary monitor, its bottom edge kOverlayLift above the
// monitor's bottom, in logical pixels; none when the shell cannot tell the
// monitor (the overlay is then centred).
std::optional<shell::Position> overlay_place(shell::AppHandle& app) {
  // The monitor is asked for through the main window, so without that window there is no place to
  // compute.
  auto main = app.get_window("main");
  if (!main) return std::nullopt;
  auto monitor = main->primary_monitor();
  // Two separate cases: the query failed, or it succeeded and found no monitor. The order matters,
  // as value() may only be read after ok().
  if (!monitor.ok() || !monitor.value()) return std::nullopt;
  const shell::Monitor& m = *monitor.value();
  // A scale of zero or less cannot be divided by, so it counts as 1.
  const double scale = m.scale > 0 ? m.scale : 1.0;
  // For a 1920 x 1080 monitor at 0,0 with scale 1.5 the logical size is 1280 x 720: x is (1280 -
  // 320) / 2 = 480 and y is 720 - 80 - 80 = 560, which puts the bottom edge at 640, 80 above the
  // monitor's. The monitor's own origin is divided by the scale too, while the overlay's constants
  // are logical already.
  return shell::Position{m.x / scale + (m.width / scale - kOverlayWidth) / 2,
                         (m.y + static_cast<double>(m.height)) / scale - kOverlayLift - kOverlayHeight};
}

// The overlay that shows a dictation under way: small, above the others, out
// of the task bar, and never taking the keyboard or the mouse, so the keys of
// the paste still reach the window the user was in. The interface makes it
// once at start, hidden, so that the first dictation shows it at once.
Result<Json> show_overlay(shell::AppHandle& app, bool visible) {
  // An overlay that exists is only shown or hidden; its place is worked out once, at creation. The
  // answer is null in both cases, unlike the history window's.
  if (auto w = app.get_window("voice-overlay")) {
    if (auto r = visible ? w->show() : w->hide(); !r.ok()) return err(r.error());
    return Json(nullptr);
  }
  shell::WindowOptions o;
  o.label = "voice-overlay";
  o.url = "index.html#/voice-overlay";
  o.title = "Voice input";
  o.width = kOverlayWidth;
  o.height = kOverlayHeight;
  if (auto place = overlay_place(app)) {
    o.x = place->x;
    o.y = place->y;
  } else {
    o.center = true;
  }
  o.visible = visible;
  o.decorations = false;
  o.transparent = true;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.resizable = false;
  o.shadow = false;
  o.focus = false;
  o.ignore_cursor = true;
  if (auto created = app.create_window(o); !created.ok()) return err(created.error());
  return Json(nullptr);
}

}  // namespace

// In each row, params says where the handler's arguments come from: the managed state, the app
// handle, or a named argument of the call. Their order must match the handler's parameters. The
// rows that go out to a remote service and the two that may create a window are Task.
void register_voice_commands(CommandTable& t) {
  t.add("asr_get_config", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto c, voice::load_asr_config(s.db));
    // Must come before to_json, which writes whatever key the record holds.
    c.api_key = voice::masked_key(c.api_key);
    return voice::to_json(c);
  });
  t.add("asr_save_config", Kind::Inline, params(S{"state"}, AppCtx{}, Arg<Json>{"config"}),
        [](AppState& s, shell::AppHandle& app, Json config) -> Result<Json> {
          TRY_ASSIGN(auto c, decoded("asr_save_config", "config", voice::decode_asr_config(config)));
          // Stored before the shortcuts are touched, so a refused save leaves the registered ones
          // as they were.
          if (auto w = voice::save_asr_config(s.db, c); !w.ok()) return err(w.error().text());
          // Extra instances hold no global shortcuts; apply_shortcuts at start-up skips them by
          // the same test.
          if (s.instance) return Json(nullptr);
          auto shortcuts = voice::load_voice_shortcuts(s.db);
          // The recognition settings are already stored here; this error concerns only the
          // shortcuts.
          if (!shortcuts.ok()) return err(shortcuts.error().text());
          (void)reapply_shortcuts(app, s, shortcuts.value());
          // Warnings from the registration are dropped in this row; voice_save_shortcuts is the
          // one that returns them.
          return Json(nullptr);
        });
  t.add("asr_test_connection", Kind::Task, params(S{"state"}, Arg<Json>{"config"}),
        [](AppState& s, Json config) -> Result<Json> {
          TRY_ASSIGN(auto c, decoded("asr_test_connection", "config", voice::decode_asr_config(config)));
          return text_of(voice::asr_test_connection(s.db, c));
        });
  t.add("asr_transcribe_audio", Kind::Task,
        params(S{"state"}, Arg<std::string>{"audioBase64"}, Arg<std::string>{"mime"},
               Arg<std::optional<std::string>>{"language"}),
        [](AppState& s, std::string audio, std::string mime, std::optional<std::string> language) -> Result<Json> {
          TRY_ASSIGN(auto text, voice::asr_transcribe(s.db, audio, mime, language));
          return Json{{"text", text}};
        });

  t.add("voice_inject_text", Kind::Inline, params(AppCtx{}, Arg<std::string>{"text"}),
        [](shell::AppHandle& app, std::string text) -> Result<Json> {
          auto clipboard = app.state().try_get<workspace::ClipboardService>();
          auto input = desktop_input(app);
          // Both are checked before the call, so the clipboard is not overwritten when there is
          // nothing to press the paste keys with.
          if (!clipboard || !input) return err(std::string("剪贴板初始化失败: 没有图形桌面"));
          // The clipboard goes in as a shared pointer because the later restore holds on to it;
          // the input is used only until the call returns, so a reference is enough.
          return text_of(voice::voice_inject_text(clipboard, *input, text));
        });
  t.add("voice_grab_selection", Kind::Inline, params(AppCtx{}), [](shell::AppHandle& app) -> Result<Json> {
    auto clipboard = app.state().try_get<workspace::ClipboardService>();
    auto input = desktop_input(app);
    if (!clipboard || !input) return err(std::string("剪贴板初始化失败: 没有图形桌面"));
    // An empty string is a valid answer: the clipboard held no readable text after the copy.
    return json_of(voice::voice_grab_selection(clipboard, *input));
  });

  t.add("voice_list_skills", Kind::Inline, params(), [] {
    Json out = Json::array();
    for (const auto& skill : voice::builtin_voice_skills()) out.push_back(voice::to_json(skill));
    return out;
  });
  t.add("voice_get_polish_config", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto c, voice::load_voice_polish_config(s.db));
    c.api_key = voice::masked_key(c.api_key);
    return voice::to_json(c);
  });
  t.add("voice_save_polish_config", Kind::Inline, params(S{"state"}, Arg<Json>{"config"}),
        [](AppState& s, Json config) -> Result<Json> {
          TRY_ASSIGN(auto c, decoded("voice_save_polish_config", "config", voice::decode_polish_config(config)));
          return text_of(voice::save_voice_polish_config(s.db, c));
        });
  t.add("voice_test_polish_connection", Kind::Task, params(S{"state"}, Arg<Json>{"config"}),
        [](AppState& s, Json config) -> Result<Json> {
          TRY_ASSIGN(auto c, decoded("voice_test_polish_connection", "config", voice::decode_polish_config(config)));
          return text_of(voice::voice_test_polish_connection(s.db, c));
        });
  t.add("voice_polish_text", Kind::Task, params(S{"state"}, Arg<std::string>{"text"}),
        [](AppState& s, std::string text) { return voice::voice_polish_text(s.db, text); });
  t.add("voice_assistant_run", Kind::Task,
        params(S{"state"}, Arg<std::string>{"instruction"}, Arg<std::string>{"context"}),
        [](AppState& s, std::string instruction, std::string context) {
          return voice::voice_assistant_run(s.db, instruction, context);
        });
  t.add("voice_chat", Kind::Task, params(S{"state"}, Arg<Json>{"messages"}),
        [](AppState& s, Json messages) -> Result<Json> {
          // An empty array decodes without error; voice_chat itself refuses it.
          TRY_ASSIGN(auto list, decoded("voice_chat", "messages", voice::decode_chat_messages(messages)));
          return json_of(voice::voice_chat(s.db, list));
        });

  t.add("voice_get_shortcuts", Kind::Inline, params(S{"state"}), [](AppState& s) -> Result<Json> {
    TRY_ASSIGN(auto c, voice::load_voice_shortcuts(s.db));
    return voice::to_json(c);
  });
  t.add("voice_save_shortcuts", Kind::Inline, params(S{"state"}, AppCtx{}, Arg<Json>{"config"}),
        [](AppState& s, shell::AppHandle& app, Json config) -> Result<Json> {
          TRY_ASSIGN(auto c, decoded("voice_save_shortcuts", "config", voice::decode_voice_shortcuts(config)));
          if (auto w = voice::store_voice_shortcuts(s.db, c); !w.ok()) return err(w.error().text());
          // The settings are stored but not registered here; the notice travels in a list, the
          // same shape as the warnings returned below.
          if (s.instance) return Json::array({voice::kExtraInstanceShortcutNotice});
          return Json(reapply_shortcuts(app, s, c));
        });

  t.add("voice_history_add", Kind::Inline, params(S{"state"}, Arg<Json>{"input"}),
        [](AppState& s, Json input) -> Result<Json> {
          TRY_ASSIGN(auto in, decoded("voice_history_add", "input", voice::decode_history_input(input)));
          auto id = voice::voice_history_add(s.db, in, s.instance);
          if (!id.ok()) return err(id.error().text());
          // Two layers: a failed result was handled above, while an empty optional means the entry
          // was deliberately not stored, which the interface sees as null.
          return id.value() ? Json(*id.value()) : Json(nullptr);
        });
  t.add("voice_history_list", Kind::Inline, params(S{"state"}, Arg<std::optional<std::int64_t>>{"limit"}),
        [](AppState& s, std::optional<std::int64_t> limit) { return voice::voice_history_list(s.db, limit); });
  t.add("voice_history_delete", Kind::Inline, params(S{"state"}, Arg<std::int64_t>{"id"}),
        [](AppState& s, std::int64_t id) { return voice::voice_history_delete(s.db, id); });
  // These two functions are the row handlers themselves, so their parameters must stay in step
  // with the params given here.
  t.add("voice_history_window_show", Kind::Task, params(AppCtx{}), show_history_window);
  t.add("voice_overlay_show", Kind::Task, params(AppCtx{}, Arg<bool>{"visible"}), show_overlay);
  t.add("voice_history_clear", Kind::Inline, params(S{"state"}),
        [](AppState& s) { return voice::voice_history_clear(s.db); });
}

}  // namespace brinvel::commands
