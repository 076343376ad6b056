// Global shortcuts through XGrabKey on the root window: a grab is taken for
// every combination of the lock modifiers (Caps Lock, Num Lock) so that they
// do not stop a shortcut, detectable auto-repeat keeps a held key from
// reporting releases, and a press seen while the key is down is a repeat and
// dropped. The release is matched by key alone, since the user may let go
// of the modifiers first. Clipboard work runs on the GTK main thread; the
// keys go through libxdo on a display connection of their own.
#include "window/voice_desktop.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// The program's own headers before X11's, whose macros (None, Status) would
// break them.
#include "base/text.h"
#include "context/permissions.h"
#include "base/lazy_library.h"
#include "window/main_thread.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

extern "C" {
#include <xdo.h>
}
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace brinvel::gtk {
namespace {

KeySym keysym_of(const std::string& code) {
  if (code.size() == 4 && code.rfind("Key", 0) == 0) return XK_a + (code[3] - 'A');
  if (code.size() == 6 && code.rfind("Digit", 0) == 0) return XK_0 + (code[5] - '0');
  if (code.size() >= 2 && code[0] == 'F' && code.find_first_not_of("0123456789", 1) == std::string::npos)
    return XK_F1 + (std::stoi(code.substr(1)) - 1);
  static const std::map<std::string, KeySym> named = {
      {"Space", XK_space},         {"Tab", XK_Tab},           {"Enter", XK_Return},         {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace}, {"Delete", XK_Delete},     {"Insert", XK_Insert},        {"Home", XK_Home},
      {"End", XK_End},             {"PageUp", XK_Prior},      {"PageDown", XK_Next},        {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},      {"ArrowLeft", XK_Left},    {"ArrowRight", XK_Right},     {"AltLeft", XK_Alt_L},
      {"AltRight", XK_Alt_R},      {"ControlLeft", XK_Control_L}, {"ControlRight", XK_Control_R},
      {"ShiftLeft", XK_Shift_L},   {"ShiftRight", XK_Shift_R}, {"CapsLock", XK_Caps_Lock},  {"Backquote", XK_grave},
      {"Backslash", XK_backslash}, {"Slash", XK_slash},       {"Semicolon", XK_semicolon},  {"Quote", XK_apostrophe},
      {"Minus", XK_minus},         {"Equal", XK_equal},       {"Comma", XK_comma},          {"Period", XK_period}};
  auto it = named.find(code);
  return it == named.end() ? NoSymbol : it->second;
}

unsigned modifier_mask(const shell::KeyChord& c) {
  return (c.control ? ControlMask : 0u) | (c.shift ? ShiftMask : 0u) | (c.alt ? Mod1Mask : 0u) |
         (c.super ? Mod4Mask : 0u);
}

constexpr unsigned kLockMasks[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned kIgnored = LockMask | Mod2Mask;

int g_grab_error = 0;
int record_error(Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

class X11Shortcuts : public shell::GlobalShortcuts {
 public:
  ~X11Shortcuts() override = default;

  shell::ShellStatus unregister_all() override {
    // The voice module's start lets go of every key before it grabs its own;
    // with none held there is nothing for the main thread to do, and the core's
    // start (which the page's first calls wait for) does not queue behind
    // WebKit's start on it.
    if (held_.load() == 0) return ok_unit();
    shell::ShellStatus out = ok_unit();
    if (!run_on_main_sync([&] { out = ungrab_all(); })) return err(std::string("事件循环已结束"));
    return out;
  }

  shell::ShellStatus register_shortcut(const shell::KeyChord& chord, Handler handler) override {
    shell::ShellStatus out = ok_unit();
    if (!run_on_main_sync([&] { out = grab(chord, std::move(handler)); })) return err(std::string("事件循环已结束"));
    return out;
  }

 private:
  struct Grab {
    KeyCode keycode;
    unsigned mods;
    Handler handler;
    bool down = false;
  };
  std::vector<Grab> grabs_;  // main thread only
  std::atomic<std::size_t> held_{0};  // grabs_.size(), readable from any thread
  bool filter_added_ = false;

  static Display* display() {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(d);
  }

  shell::ShellStatus ungrab_all() {
    Display* dpy = display();
    if (!dpy) return err(std::string("不是 X11 桌面"));
    Window root = DefaultRootWindow(dpy);
    for (const auto& g : grabs_)
      for (unsigned lock : kLockMasks) XUngrabKey(dpy, g.keycode, g.mods | lock, root);
    XSync(dpy, False);
    grabs_.clear();
    held_.store(0);
    return ok_unit();
  }

  shell::ShellStatus grab(const shell::KeyChord& chord, Handler handler) {
    Display* dpy = display();
    if (!dpy) return err(std::string("不是 X11 桌面"));
    KeySym sym = keysym_of(chord.code);
    KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (keycode == 0) return err("当前键盘没有按键 " + chord.code);
    unsigned mods = modifier_mask(chord);
    for (const auto& g : grabs_)
      if (g.keycode == keycode && g.mods == mods) return err(std::string("快捷键已被本程序注册"));
    if (!filter_added_) {
      gdk_window_add_filter(nullptr, &X11Shortcuts::filter, this);
      XkbSetDetectableAutoRepeat(dpy, True, nullptr);
      filter_added_ = true;
    }
    Window root = DefaultRootWindow(dpy);
    XSync(dpy, False);
    g_grab_error = 0;
    auto previous = XSetErrorHandler(record_error);
    for (unsigned lock : kLockMasks) XGrabKey(dpy, keycode, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    if (g_grab_error != 0) {
      for (unsigned lock : kLockMasks) XUngrabKey(dpy, keycode, mods | lock, root);
      XSync(dpy, False);
      return err(std::string("快捷键已被其他程序占用"));
    }
    grabs_.push_back({keycode, mods, std::move(handler)});
    held_.store(grabs_.size());
    return ok_unit();
  }

  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11Shortcuts*>(data);
    auto* e = static_cast<XEvent*>(xevent);
    if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& k = e->xkey;
    if (k.window != k.root) return GDK_FILTER_CONTINUE;
    for (auto& g : self->grabs_) {
      if (g.keycode != k.keycode) continue;
      if (e->type == KeyPress) {
        if ((k.state & ~kIgnored) != g.mods || g.down) continue;
        g.down = true;
        g.handler(true);
        return GDK_FILTER_REMOVE;
      }
      if (g.down) {
        g.down = false;
        g.handler(false);
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }
};

// libxdo, loaded when the keyboard is first opened for simulated keys.
struct XdoApi {
  decltype(&::xdo_new) make = nullptr;
  decltype(&::xdo_free) free = nullptr;
  decltype(&::xdo_send_keysequence_window) keys = nullptr;
  decltype(&::xdo_send_keysequence_window_down) keys_down = nullptr;
  decltype(&::xdo_send_keysequence_window_up) keys_up = nullptr;
  std::optional<FailureText> why;  // none when every function was found
};

const XdoApi& xdo_api() {
  static const XdoApi api = [] {
    XdoApi a;
    LazyLibrary lib("libxdo.so.3", "the key simulator library (libxdo)");
    lib.take("xdo_new", a.make);
    lib.take("xdo_free", a.free);
    lib.take("xdo_send_keysequence_window", a.keys);
    lib.take("xdo_send_keysequence_window_down", a.keys_down);
    lib.take("xdo_send_keysequence_window_up", a.keys_up);
    a.why = lib.why();
    return a;
  }();
  return api;
}

class X11DesktopInput : public shell::DesktopInput {
 public:
  ~X11DesktopInput() override {
    if (xdo_) xdo_api().free(xdo_);
  }
  std::string simulator_name() const override { return "xdo"; }

  shell::ShellStatus open_keyboard() override {
    std::lock_guard lock(mu_);
    if (xdo_) return ok_unit();
    const XdoApi& api = xdo_api();
    if (api.why) return err(*api.why);
    xdo_ = api.make(nullptr);
    if (!xdo_) return err(std::string("无法连接 X 显示"));
    return ok_unit();
  }

  shell::ShellStatus control(bool down) override {
    return send(down ? xdo_api().keys_down : xdo_api().keys_up, "Control_L");
  }

  shell::ShellStatus tap_character(char c) override {
    return send(xdo_api().keys, std::string(1, c).c_str());
  }

 private:
  std::mutex mu_;
  xdo_t* xdo_ = nullptr;

  shell::ShellStatus send(int (*fn)(const xdo_t*, Window, const char*, useconds_t), const char* keys) {
    std::lock_guard lock(mu_);
    if (!xdo_) return err(std::string("键盘模拟器未初始化"));
    if (fn(xdo_, CURRENTWINDOW, keys, 12000) != 0) return err(std::string("xdo 发送按键失败: ") + keys);
    XFlush(xdo_->xdpy);
    return ok_unit();
  }
};

}  // namespace

void allow_microphone_for_own_pages(WebKitWebView* view) {
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
  auto decide = +[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer) -> gboolean {
    if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(v);
    bool own = uri && text::starts_with(uri, std::string(context::kAppOrigin) + "/");
    if (own && webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_video_device(media))
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    return TRUE;
  };
  g_signal_connect(view, "permission-request", G_CALLBACK(decide), nullptr);
}

std::shared_ptr<shell::GlobalShortcuts> make_x11_shortcuts() { return std::make_shared<X11Shortcuts>(); }
std::shared_ptr<shell::DesktopInput> make_x11_desktop_input() { return std::make_shared<X11DesktopInput>(); }

}  // namespace brinvel::gtk
