#pragma once
// The desktop window shell: GTK 3 windows with WebKitGTK web views serving the
// embedded interface. Builds the windows of the configuration, runs setup and
// the event loop; returns the process exit code.
#include "startup/setup.h"

namespace brinvel::gtk {

// Sets how the JavaScript engine of the web processes WebKit starts for this
// program runs (the interface's and the browser views'; they inherit it); the
// programs the program itself starts do not get it, and a value the person set
// already stays. Called before any
// other thread starts: the environment is not changed while threads read it.
void tune_own_web_processes();

int run_application(int argc, char** argv, const startup::SetupOptions& options);

}  // namespace brinvel::gtk
