/*
 * Opens and steers the browser's own windows: the host frame, one menu window that is hidden and
 * reused, and previews told apart by label. For a menu, browser_tab_menu stores the payload and
 * announces it, browser_tab_menu_show places and reveals the window, and closing hides it and
 * reports the tab it belonged to. The stored payload is shared by these calls under a mutex, so
 * the menu page can also ask for it.
 */
#include "browser/windows.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "browser/event_decls.h"
#include "base/text.h"
#include "browser/tabs.h"
#include "browser/url.h"
#include "database/interface_language.h"
#include "platform/app_state.h"

namespace brinvel::browser {

namespace {
// The payload of the latest menu; mu must be held to read or replace it. Closing the menu does not
// clear it.
struct MenuSlot {
  std::mutex mu;
  std::optional<TabMenuPayload> payload;
};
MenuSlot& menu_slot() {
  static MenuSlot m;
  return m;
}
}  // namespace

db::Language reader_language(shell::AppHandle& app) {
  auto state = app.state().try_get<platform::AppState>();
  return state ? db::interface_language(state->db) : db::Language::Chinese;
}

S open_browser_host_window(shell::AppHandle& app) {
  // Two callers at once (two agents opening tabs) make one window: the
  // second finds the first's.
  static std::mutex opening;
  // Held to the end, the wait below included, so a second caller may block for about 2 s and the
  // creation of the window.
  std::lock_guard lk(opening);
  if (auto w = app.get_window(kHostWindow)) {
    // A listed window that cannot be shown is taken for one on its way out, which leads to the
    // wait below.
    auto shown = w->show();
    if (shown.ok()) {
      (void)w->set_focus();
      return ok_unit();
    }
    // The window closing after its last tab stays listed for a moment after
    // it is destroyed: a new one is made once it is gone (within 2 s).
    w.reset();
    for (int i = 0; i < 100 && app.get_window(kHostWindow); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still listed after 100 waits of 20 ms: the error of the failed show is returned, and no
    // second window with the same label is attempted.
    if (app.get_window(kHostWindow)) return err(shown.error());
  }
  shell::WindowOptions o;
  o.label = kHostWindow;
  o.url = "index.html#/extframe";
  o.title = db::in_language(reader_language(app), "浏览器", "Browser");
  o.width = 1200;
  o.height = 820;
  o.min_width = 480;
  o.min_height = 320;
  o.center = true;
  o.background_rgba = 0x1A1A1CFF;
  auto w = app.create_window(o);
  if (!w.ok()) return err("创建浏览器窗失败: " + w.error().text());
  return ok_unit();
}

// An existing window is returned as it is, so the options below, the owner among them, take effect
// only at creation.
S ensure_tab_menu_window(shell::AppHandle& app) {
  if (app.get_window(kMenuWindow)) return ok_unit();
  shell::WindowOptions o;
  o.label = kMenuWindow;
  o.url = "index.html#/extmenu";
  o.title = "";
  o.width = 480;
  o.height = 760;
  // Created hidden; browser_tab_menu_show reveals it once its size and place are set.
  o.visible = false;
  o.decorations = false;
  o.transparent = true;
  o.skip_taskbar = true;
  o.resizable = false;
  o.focus = false;
  o.always_on_top = true;
  // Owned by the host window, so it floats above the tab views there.
  if (app.get_window(kHostWindow)) o.owner = kHostWindow;
  auto w = app.create_window(o);
  if (!w.ok()) return err("创建菜单窗失败: " + w.error().text());
  return ok_unit();
}

S browser_tab_menu(shell::AppHandle& app, const TabMenuPayload& payload) {
  TRY(ensure_tab_menu_window(app));
  TRY(require_embed_label(payload.childLabel));
  {
    // Stored before the event goes out, so a page that answers the event by asking for the payload
    // gets the new one. The lock ends with this block, as emitting under it could block such a
    // reader.
    std::lock_guard lk(menu_slot().mu);
    menu_slot().payload = payload;
  }
  (void)app.emit(kTabMenuData, payload);
  return ok_unit();
}

// Gives a copy made under the lock; empty until the first menu has been requested.
std::optional<TabMenuPayload> browser_tab_menu_payload() {
  std::lock_guard lk(menu_slot().mu);
  return menu_slot().payload;
}

S browser_tab_menu_show(shell::AppHandle& app, double x, double y, double width, double height) {
  auto w = app.get_window(kMenuWindow);
  if (!w) return err(std::string("菜单窗不存在"));
  // Size and position come before show, so the menu does not flash at its former place. The first
  // step that fails ends the call.
  if (auto r = w->set_size({width, height}); !r.ok()) return err("设置菜单窗尺寸失败: " + r.error().text());
  if (auto r = w->set_position({x, y}); !r.ok()) return err("设置菜单窗位置失败: " + r.error().text());
  if (auto r = w->show(); !r.ok()) return err("显示菜单窗失败: " + r.error().text());
  (void)w->set_focus();
  return ok_unit();
}

void close_tab_menu_window(shell::AppHandle& app) {
  auto w = app.get_window(kMenuWindow);
  if (!w) return;
  auto visible = w->is_visible();
  // A menu already hidden, or one whose state cannot be read, sends no closed event, so closing
  // twice reports once.
  if (!visible.ok() || !*visible) return;
  (void)w->hide();
  TabMenuClosed closed;
  {
    std::lock_guard lk(menu_slot().mu);
    if (menu_slot().payload) closed.child_label = menu_slot().payload->childLabel;
  }
  (void)app.emit(kTabMenuClosed, closed);
}

void browser_tab_menu_close(shell::AppHandle& app, std::optional<bool> focus_host) {
  close_tab_menu_window(app);
  if (focus_host.value_or(false))
    if (auto host = app.get_window(kHostWindow)) (void)host->set_focus();
}

// The label is the window's identity and must be "preview-" followed only by letters, digits, "-"
// or "_": "preview-a_1" passes, "preview-a b" does not.
S open_local_preview_window(shell::AppHandle& app, const PreviewWindowArgs& a) {
  bool good = text::starts_with(a.label, "preview-") &&
              std::all_of(a.label.begin(), a.label.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
              });
  if (!good) return err("非法预览窗 label: " + a.label);
  auto sep = a.targetUrl.find("://");
  if (sep == std::string::npos || !valid_scheme(std::string_view(a.targetUrl).substr(0, sep)))
    return err(std::string("url 解析失败: relative URL without a base"));
  auto parsed = parse_address(a.targetUrl);
  if (!parsed.ok()) return err("url 解析失败: " + parsed.error().text());
  if (!text::starts_with(*parsed, "http://") && !text::starts_with(*parsed, "https://"))
    return err("只支持 http/https: " + a.targetUrl);
  // A window already open under this label counts as success and keeps its page, size and place;
  // the new arguments are not applied.
  if (app.get_window(a.label)) return ok_unit();
  shell::WindowOptions o;
  o.label = a.label;
  // Encoded so that "&" and "#" inside the address stay part of the url parameter and do not end
  // it. The page gets the address as given, while the title shows the normal form.
  o.url = "index.html#/preview?url=" + text::percent_encode_component(a.targetUrl);
  o.title = db::in_language(reader_language(app), "预览 - ", "Preview - ") + *parsed;
  o.width = a.width;
  o.height = a.height;
  o.x = a.x;
  o.y = a.y;
  o.min_width = a.minWidth;
  o.min_height = a.minHeight;
  o.resizable = true;
  o.always_on_top = a.alwaysOnTop;
  o.decorations = false;
  o.visible = true;
  o.focus = true;
  auto w = app.create_window(o);
  if (!w.ok()) return err("建预览窗失败: " + w.error().text());
  return ok_unit();
}

}  // namespace brinvel::browser
