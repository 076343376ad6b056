#pragma once
// The desktop's tray for the core's tray: a StatusNotifierItem through
// libayatana-appindicator, with a GTK menu that the indicator exports.
#include <memory>

#include "desktop/tray.h"

namespace brinvel::gtk {

class GtkApp;

// Main thread: creates the facility (nothing is shown until the core's tray
// step creates the icon).
std::shared_ptr<desktop::TrayHost> make_gtk_tray_host();
// Removes the folder of tray pictures this run wrote (at exit: the desktop's
// runtime folder is not emptied until the user logs out).
void remove_gtk_tray_pictures();

}  // namespace brinvel::gtk
