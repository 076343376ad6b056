// brinvel: the desktop program.
#include "app/entry.h"
#include "app/setup.h"
#include "shell/gtk/gtk_app.h"

int main(int argc, char** argv) {
  using namespace brinvel;
  if (app::decide_entry() == app::EntryDecision::HandedOver) return 0;
  app::prepare_run();
  app::SetupOptions options;
  options.instance = app::parse_instance_arg(argc, argv);
  return gtk::run_application(argc, argv, options);
}
