#pragma once
// The web-view snapshot facility of the desktop shell.
#include <memory>

#include "desktop/webview_snapshot.h"

namespace brinvel::gtk {

class GtkApp;
std::shared_ptr<desktop::WebviewSnapshotter> make_gtk_snapshotter(GtkApp& app);

}  // namespace brinvel::gtk
