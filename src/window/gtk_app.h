#pragma once
// The desktop window shell: GTK 3 windows with WebKitGTK web views serving the
// embedded interface. Builds the windows of the configuration, runs setup and
// the event loop; returns the process exit code.
#include "startup/setup.h"

namespace brinvel::gtk {

int run_application(int argc, char** argv, const startup::SetupOptions& options);

}  // namespace brinvel::gtk
