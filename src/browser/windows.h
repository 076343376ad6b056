#pragma once
// The browser's small windows: the tab context menu (a window of its own, so
// it floats above the tab views) and local preview windows.
#include <optional>
#include <string>

#include "browser/bridge.h"
#include "database/interface_language.h"

namespace brinvel::browser {

struct TabMenuPayload {
  std::string childLabel;
  double x = 0, y = 0;
  bool pinned = false, blank = false, dormant = false, hasOwner = false, canCloseOthers = false, canCloseRight = false,
       canReopenClosed = false;
  static constexpr auto fields = std::make_tuple(
      field("childLabel", &TabMenuPayload::childLabel), field("x", &TabMenuPayload::x), field("y", &TabMenuPayload::y),
      field("pinned", &TabMenuPayload::pinned), field("blank", &TabMenuPayload::blank),
      field("dormant", &TabMenuPayload::dormant), field("hasOwner", &TabMenuPayload::hasOwner),
      field("canCloseOthers", &TabMenuPayload::canCloseOthers), field("canCloseRight", &TabMenuPayload::canCloseRight),
      field("canReopenClosed", &TabMenuPayload::canReopenClosed));
};

// The language of the person who reads what the browser's windows and
// diagnostics say (titles, the probe's answer): the interface's, Chinese
// without a stored choice or a program state.
db::Language reader_language(shell::AppHandle& app);

// Opens the host window of the tabs (the interface's browser frame), or
// shows and focuses it when it is open.
S open_browser_host_window(shell::AppHandle& app);

S ensure_tab_menu_window(shell::AppHandle& app);
S browser_tab_menu(shell::AppHandle& app, const TabMenuPayload& payload);
std::optional<TabMenuPayload> browser_tab_menu_payload();
S browser_tab_menu_show(shell::AppHandle& app, double x, double y, double width, double height);
void close_tab_menu_window(shell::AppHandle& app);
void browser_tab_menu_close(shell::AppHandle& app, std::optional<bool> focus_host);

struct PreviewWindowArgs {
  std::string label, targetUrl;
  double width = 0, height = 0, x = 0, y = 0;
  bool alwaysOnTop = false;
  double minWidth = 0, minHeight = 0;
};
S open_local_preview_window(shell::AppHandle& app, const PreviewWindowArgs& a);

}  // namespace brinvel::browser
