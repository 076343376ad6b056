#pragma once
// The scripts the browser puts into tab pages: the start-up script (the F6
// guard; pop-ups are the shell's, which makes each a tab), the label global,
// the page monitor (console and fetch/XHR rings) and the design-mode picker.
#include <string>
#include <string_view>

namespace brinvel::browser {

std::string tab_startup_script();
std::string tab_label_script(std::string_view label);
std::string page_monitor_script();
std::string design_pick_script();
inline constexpr const char* kPickStopScript = "window.__brinvelPickStop&&window.__brinvelPickStop()";

}  // namespace brinvel::browser
