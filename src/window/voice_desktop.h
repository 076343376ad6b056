#pragma once
// Voice input's desktop side on X11: key grabs that report press and release,
// the GTK clipboard, and libxdo's simulated keys.
#include <memory>

#include "shell/voice_desktop.h"

typedef struct _WebKitWebView WebKitWebView;

namespace brinvel::gtk {

std::shared_ptr<shell::GlobalShortcuts> make_x11_shortcuts();
std::shared_ptr<shell::DesktopInput> make_x11_desktop_input();
// Voice input records in the page: the program's own pages may use the
// microphone (audio only); any other page is refused.
void allow_microphone_for_own_pages(WebKitWebView* view);

}  // namespace brinvel::gtk
