// The built-in browser: its rows, the hook that turns the tabs of a closed
// host window into dormant tabs that wake at their address, the one that
// places downloads the browser's pages start, the one that holds a tab's
// evaluations while its page loads, and the agents' browser tools.
#include "browser/downloads.h"
#include "browser/failure_page.h"
#include "browser/monitor.h"
#include "browser/uploads.h"
#include "browser/mcp_tools.h"
#include "browser/tabs.h"
#include "browser/module.h"
#include "mcp_tool/tool.h"
#include "browser/event_decls.h"
#include "browser/setting_decls.h"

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
                          views->on_download([app](const shell::DownloadNotice& n) {
                            return browser::handle_webview_download(*app, n);
                          });
                          views->on_page_load(browser::note_page_load);
                          views->on_failure_page([app](const std::string& label, const shell::PageLoadEvent& e) {
                            return browser::failure_page_for(*app, label, e);
                          });
                          views->on_dialog(browser::record_dialog);
                          views->on_file_chooser(browser::note_file_chooser);
                          views->on_popup(shell::PopupHandlers{
                              [app](const shell::PopupRequest& r) { return browser::popup_tab_options(*app, r); },
                              [app](const shell::PopupRequest& r, const std::string& label) {
                                browser::popup_tab_opened(*app, r, label);
                              }});
                        }
                        return ok_unit();
                      },
                  .headless = true,
              },
          },
      .jobs = {},
      // The agents' browser tools act in the window's tabs; without a window they say so.
      .tools = [](mcp_tool::ToolRegistry& r,
                  StartupContext& c) { browser::register_browser_tools(r, c.headless ? nullptr : &c.app); },
      .settings = {browser::kBrowserSettings},
      .events = {browser::kBrowserEvents},
  };
}

}  // namespace brinvel::commands
