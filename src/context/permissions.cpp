/*
 * Decides which plugin commands a web view may call, from the command key, the window's label and
 * the page's address. check_plugin_command splits the key, treats browser windows by a short list
 * of their own, and holds other windows to the table of allowed commands. Window labels and opener
 * addresses are compared with glob_match, while plugin and command names must match exactly. A
 * refusal is a grant with every flag false.
 */
#include "context/permissions.h"

#include <array>
#include <map>
#include <set>
#include <string>

#include "base/text.h"

namespace brinvel::context {

bool is_local_page(std::string_view url) {
  std::string_view origin = kAppOrigin;
  if (!text::starts_with(url, origin)) return false;
  return url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?' ||
         url[origin.size()] == '#';
}

// Matches without recursion by remembering only the latest star. Earlier stars need no second try,
// since the text before the latest one is already matched in the shortest way. For "a*c" on "abcc"
// the star first takes nothing, then "b", then "bc", and the last "c" completes the match.
bool glob_match(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    // The star is tested before the literal comparison, so a '*' in the text cannot use up a star
    // of the pattern.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the star takes one more character and matching resumes just after it.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Text that ends before the pattern does matches only if stars alone were left, which the loop
  // above has skipped.
  return pi == p.size();
}

namespace {

// The windows that show the application's own interface.
constexpr std::array<const char*, 9> kAppWindows = {"main",          "desktop-pet",   "floatterm-*",
                                                    "pet-ultimate",  "preview-*",     "session-*",
                                                    "voice-history", "voice-overlay", "workspace-*"};

// Plugin commands the application windows may call (local pages only).
const std::map<std::string, std::set<std::string>>& allowed_table() {
  // Built once, on the first call. A new command stays refused until its exact name is listed
  // under its plugin.
  static const std::map<std::string, std::set<std::string>> t = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"resources", {"close"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", {"create_webview_window", "get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
                  "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title", "close", "destroy", "hide", "maximize",
                  "minimize", "set_always_on_top", "set_background_color", "set_focus", "set_icon",
                  "set_ignore_cursor_events", "set_position", "set_size", "set_title", "show", "start_dragging",
                  "toggle_maximize", "unminimize"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}},
      {"log", {"log"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"process", {"exit", "restart"}},
      {"shell", {"open"}},
      {"store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
                 "save", "set", "values"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
  };
  return t;
}

// The four window commands an outside page in a browser window may call.
const std::set<std::string>& extbrowser_window_commands() {
  static const std::set<std::string> s = {"close", "minimize", "start_dragging", "toggle_maximize"};
  return s;
}

bool is_app_window(std::string_view label) {
  for (auto* p : kAppWindows)
    if (glob_match(p, label)) return true;
  return false;
}

bool is_http_url(std::string_view url) {
  return text::starts_with(url, "http://") || text::starts_with(url, "https://");
}

}  // namespace

PluginGrant check_plugin_command(std::string_view key, std::string_view window_label, std::string_view page_url) {
  PluginGrant g;
  // For "plugin:window|set_size" the seven characters of the prefix are dropped and the bar splits
  // the rest into "window" and "set_size". A key without the prefix or the bar is refused.
  if (!text::starts_with(key, "plugin:")) return g;
  auto rest = key.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return g;
  std::string plugin(rest.substr(0, bar));
  std::string command(rest.substr(bar + 1));
  bool local = is_local_page(page_url);

  // This branch returns in every case, so a browser window never reaches the larger table, even
  // while it shows a local page.
  if (glob_match("extbrowser-*", window_label)) {
    if (plugin == "window" && extbrowser_window_commands().count(command) && (local || is_http_url(page_url))) {
      g.allowed = true;
      g.unscoped = true;
    }
    return g;
  }
  // Both conditions must hold: an application window that has moved to an outside page loses these
  // commands.
  if (!local || !is_app_window(window_label)) return g;
  auto it = allowed_table().find(plugin);
  if (it == allowed_table().end() || !it->second.count(command)) return g;
  g.allowed = true;
  // Only the opener's grants carry scopes. open_path gets the path scope without the unscoped
  // flag, open_url is unscoped and also has the file address scope, and the remaining opener
  // command has both the unscoped flag and the path scope.
  if (plugin == "opener") {
    if (command == "open_path") {
      g.scope_any_path = true;
    } else if (command == "open_url") {
      g.unscoped = true;
      g.scope_file_urls = true;
    } else {
      g.unscoped = true;
      g.scope_any_path = true;
    }
  } else {
    g.unscoped = true;
  }
  return g;
}

bool opener_default_url_allowed(std::string_view url) {
  for (auto* p : {"mailto:*", "tel:*", "http://*", "https://*"})
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace brinvel::context
