#pragma once
// Pictures of a tab: the visible area or the whole page, one element, or a
// rectangle picked in design mode, each a native snapshot of the web view
// saved as PNG in the cache's "preview-screenshots" folder.
#include <optional>
#include <string>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr const char* kScreenshotDir = "preview-screenshots";

R<std::string> capture_panel_screenshot(shell::AppHandle& app, const std::string& label, bool full_page);
R<std::string> browser_screenshot_element_body(shell::AppHandle& app, const std::string& label,
                                               const std::string& selector);
R<std::string> browser_design_capture(shell::AppHandle& app, const std::string& label, double x, double y,
                                      double width, double height, std::optional<double> dpr);
// The row's steps: the label check, the capture, a failed capture logged.
R<std::string> browser_screenshot(shell::AppHandle& app, const std::string& label, bool full_page);

// A picture of any http(s) address for link previews: loaded in a hidden
// window ("extbrowser-urlhover", reused, one capture at a time, closed 180 s
// after its last use) and answered as a PNG "data:" URL.
inline constexpr const char* kUrlHoverWindow = "extbrowser-urlhover";
R<std::string> capture_url_screenshot(shell::AppHandle& app, const std::string& url);

}  // namespace brinvel::browser
