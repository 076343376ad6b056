#pragma once
// The desktop's clipboard through GTK, for the clipboard rows of the core.
#include <memory>

#include "workspace/clipboard.h"

namespace brinvel::gtk {

std::shared_ptr<workspace::ClipboardService> make_gtk_clipboard();

}  // namespace brinvel::gtk
