#pragma once
// The browser tabs of the desktop shell: WebKit web views laid over a window.
#include <memory>

#include "shell/child_views.h"

namespace brinvel::gtk {

class GtkApp;
std::shared_ptr<shell::ChildViews> make_gtk_child_views(GtkApp& app);

}  // namespace brinvel::gtk
