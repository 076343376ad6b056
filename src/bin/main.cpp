// brinvel: the desktop program.
#include "startup/entry.h"
#include "startup/setup.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
  using namespace brinvel;
  if (startup::decide_entry() == startup::EntryDecision::HandedOver) return 0;
  startup::prepare_run();
  startup::SetupOptions options;
  options.instance = startup::parse_instance_arg(argc, argv);
  return gtk::run_application(argc, argv, options);
}
