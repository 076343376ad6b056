#pragma once
// Voice input's desktop side on X11: key grabs that report press and release,
// the GTK clipboard, and libxdo's simulated keys.
#include <memory>

#include "shell/voice_desktop.h"

namespace brinvel::gtk {

std::shared_ptr<shell::GlobalShortcuts> make_x11_shortcuts();
std::shared_ptr<shell::DesktopInput> make_x11_desktop_input();

}  // namespace brinvel::gtk
