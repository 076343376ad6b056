#pragma once
// The tabs of the built-in browser: child web views of the host window
// "preview-ext-main", kept in one process-wide registry in strip order. The
// commands of the host window's interface open, switch, load, pin and close
// them; every change is broadcast as "browser://tabs-changed".
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "browser/bridge.h"
#include "platform/settings_store.h"

namespace brinvel::browser {

inline constexpr const char* kHostWindow = "preview-ext-main";
inline constexpr const char* kMenuWindow = "preview-ext-menu";
inline constexpr double kTopBar = 70;

struct BrowserTab {
  std::string childLabel;
  std::string url;
  std::string title;
  std::optional<std::string> ownerSessionId;
  bool blank = false;
  bool dormant = false;
  bool pinned = false;
  std::optional<std::string> tunnelHost;
  static constexpr auto fields = std::make_tuple(
      field("childLabel", &BrowserTab::childLabel), field("url", &BrowserTab::url), field("title", &BrowserTab::title),
      field("ownerSessionId", &BrowserTab::ownerSessionId), field("blank", &BrowserTab::blank),
      field("dormant", &BrowserTab::dormant), field("pinned", &BrowserTab::pinned),
      field("tunnelHost", &BrowserTab::tunnelHost));
};
Json to_json(const BrowserTab& t);

struct BrowserTabsDto {
  std::vector<BrowserTab> tabs;
  std::optional<std::string> active;
  static constexpr auto fields =
      std::make_tuple(field("tabs", &BrowserTabsDto::tabs), field("active", &BrowserTabsDto::active));
};
Json to_json(const BrowserTabsDto& d);

// The device a tab shows as, when it emulates one: its portrait size.
struct DeviceFrame {
  double width = 0, height = 0;
  bool landscape = false;
};

// --- the registry --------------------------------------------------------------
void register_browser_tab(const std::string& label, const std::optional<std::string>& owner);
// The owner of a tab and the sessions it was shared with; none: no entry.
struct PanelOwner {
  std::optional<std::string> owner;
  std::vector<std::string> shared;
  bool flag = false;
};
std::optional<PanelOwner> panel_ownership(const std::string& label);
// Shares a registered tab with one more session, or with every session when
// `target` is exactly "all". Only the owner may share an owned tab; anybody
// may share an unowned one. Fails with a Gone or a Refused kind.
S share_browser_tab(const std::string& label, const std::optional<std::string>& caller, const std::string& target);
void prune_browser_tabs(shell::AppHandle& app);
BrowserTabsDto snapshot_browser_tabs(shell::AppHandle& app);
void emit_tabs_changed(shell::AppHandle& app);
void note_tab_url(shell::AppHandle& app, const std::string& label, const std::string& url);
// The address last noted for a view; none when none was.
std::optional<std::string> noted_tab_url(const std::string& label);
// Drops the address noted for a view that is gone.
void forget_tab_url(const std::string& label);
// The host window went away with its views: live tabs become dormant.
void on_host_window_closed(shell::AppHandle& app);
// Empties every table (tests).
void reset_browser_tabs_for_tests();

// --- addresses and placement ---------------------------------------------------
double device_fit_scale(shell::Size inner, const DeviceFrame& device);
shell::Rect content_rect(shell::Size inner, const std::optional<DeviceFrame>& device);
R<shell::Rect> tab_content_rect(shell::Window& host, const std::string& label);
void layout_tabs(shell::AppHandle& app, shell::Window& host, const std::string& active, bool focus);

// --- commands ------------------------------------------------------------------
struct AddTabArgs {
  std::string url;
  std::optional<std::string> ownerSessionId;
  std::optional<std::string> forceChildLabel;
  std::optional<bool> background, reposition, forceProxy;
  std::optional<std::string> remoteHostId;
};
R<std::string> browser_add_tab(shell::AppHandle& app, platform::SettingsStore* settings, const AddTabArgs& args);
S browser_activate_tab(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label);
S browser_load_url(shell::AppHandle& app, platform::SettingsStore* settings, const std::string& label,
                   const std::string& url);
// How long a navigation gets to begin before a tab whose page stayed counts
// as refused.
inline constexpr std::uint64_t kNavigationStartMs = 5000;
// How long a navigation's load gets to bring its document by default.
inline constexpr std::uint64_t kNavigationMs = 30000;
// Sends the page of a tab (or a window) to `url`; a tab's navigation fails
// when the engine refused it, its load failed (with the engine's reason) or
// its server sent nothing within `limit_ms` (the load is then stopped), or the
// tab closed, leaving the page where it was.
S browser_navigate(shell::AppHandle& app, const std::string& label, const std::string& url,
                   std::optional<std::uint64_t> limit_ms = std::nullopt);
S browser_close_tab(shell::AppHandle& app, const std::string& label, std::optional<bool> focus);
S browser_pin_tab(shell::AppHandle& app, const std::string& label, bool pinned);
S browser_tab_devtools(shell::AppHandle& app, const std::string& label);
std::vector<std::string> browser_list_windows(shell::AppHandle& app);
std::vector<std::string> list_embed_panel_labels(shell::AppHandle& app);

// --- pop-ups ----------------------------------------------------------------------
// A page of a tab opened a window (shell::PopupRequest): the options of the
// tab it becomes (browsing as its opener does, at the address asked for), or none when the opener's pages may not open pop-ups
// (browser_handle_dialog's openPopups) or there is no browser window; a
// refusal is recorded in the opener's record. Main thread.
std::optional<shell::ChildViewOptions> popup_tab_options(shell::AppHandle& app, const shell::PopupRequest& request);
// The pop-up's view exists: it joins the strip in front, owned as its opener
// is, answering dialogs and pop-ups as its opener does, and is recorded in the
// opener's record. Main thread.
void popup_tab_opened(shell::AppHandle& app, const shell::PopupRequest& request, const std::string& label);

// --- tunnel tabs ------------------------------------------------------------------
// A tab opened through a saved SSH host browses from that host: its web view
// uses the host's local SOCKS5 listener for every address (loopback included)
// and a data folder of one of 4 environment slots, held by the host while
// any of its tunnel tabs is open.
inline constexpr int kTunnelSlots = 4;
struct TabTunnel {
  std::string host;
  std::uint16_t port = 0;
  int slot = 0;
};
S open_tab_tunnel(shell::AppHandle& app, const std::string& label, const std::string& host_id);
void release_tab_tunnel(const std::string& label);
std::optional<TabTunnel> tab_tunnel(const std::string& label);

// How long browser_add_tab looks for the host window: 26 looks, 200 ms apart.
void set_host_wait_for_tests(int looks, std::chrono::milliseconds gap);

}  // namespace brinvel::browser
