// The built-in browser: its rows, and the hook that turns the tabs of a
// closed host window into dormant tabs that wake at their address.
#include "browser/tabs.h"
#include "commands/modules.h"

namespace brinvel::commands {

Module browser_module() {
  return Module{
      .name = "browser",
      .commands = register_browser_commands,
      .steps =
          {
              StartupStep{
                  .place = Place::State,
                  .name = "browser host window",
                  .run =
                      [](StartupContext& c) -> Status<> {
                        if (auto* views = browser::child_views(c.app)) {
                          shell::AppHandle* app = &c.app;
                          views->on_host_closed([app](const std::string& host) {
                            if (host == browser::kHostWindow) browser::on_host_window_closed(*app);
                          });
                        }
                        return ok_unit();
                      },
                  .headless = true,
              },
          },
      .jobs = {},
  };
}

}  // namespace brinvel::commands
