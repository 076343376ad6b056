#pragma once
// The browser tabs of the desktop shell: WebKit web views laid over a window.
#include <memory>
#include <string>

#include "shell/child_views.h"

typedef struct _WebKitWebView WebKitWebView;

namespace brinvel::gtk {

class GtkApp;
std::shared_ptr<shell::ChildViews> make_gtk_child_views(GtkApp& app);
// The web view of a tab, for the snapshot facility; main thread only. None
// when the views are not the GTK shell's or the label has no view.
WebKitWebView* gtk_child_web_view(shell::ChildViews& views, const std::string& label);

}  // namespace brinvel::gtk
