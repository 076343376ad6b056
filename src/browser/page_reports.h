#pragma once
// What a picture or a coordinate of a tab stands for: the device frame the
// tab is shown in, and a measure of the page (viewport, scroll position,
// page size, content hidden beyond the viewport or inside inner scroll
// boxes) with a note that warns an agent when part of the page is not in
// the picture.
#include <string>

#include "base/json.h"
#include "shell/app_handle.h"

namespace brinvel::browser {

// {mode, label, width, height, dpr, landscape, mobile, note} of the tab's
// device mode, or {mode: "desktop", note} when it has none.
Json describe_panel_device(const std::string& label);

// The note the measure of a page carries, from the page's value.
std::string viewport_note(const Json& measure);
// The measure of the tab's page with its note; JSON null when the page
// cannot be measured (a window label, a time-out, a failing script).
Json browser_viewport_report(shell::AppHandle& app, const std::string& label);

}  // namespace brinvel::browser
