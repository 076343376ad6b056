#pragma once
// The tray: its state in the core, what the window shell's tray facility must
// offer (`TrayHost`, registered by the shell as managed state before start-up
// so that the tray step finds it), what happens when an item is chosen, and
// the commands with which the interface keeps the menu current. Without a
// host (the command-line runner) there is no tray: the commands do nothing and
// the rebuild says the tray does not exist.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/path_arg.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/tray_menu.h"
#include "shell/app_handle.h"

namespace brinvel::desktop {

// The window shell's tray and menu facility. Every call may come from any
// thread; the shell does the work on its main thread. Items are addressed by
// their ids in the menu last given.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  struct Handlers {
    std::function<void(const std::string& item_id)> on_menu;  // main thread
    std::function<void()> on_left_click;                      // main thread; desktops may never report it
  };
  // Builds the icon with its picture (32 x 32 RGBA), tooltip and menu.
  virtual Status<> create(const std::string& icon_rgba, const std::string& tooltip, const TrayMenu& menu,
                          Handlers handlers) = 0;
  virtual Status<> set_menu(const TrayMenu& menu) = 0;
  // Applies the label, enabled and checked flags and picture of the item with that id.
  virtual Status<> update_item(const TrayItem& item) = 0;
  virtual Status<> set_icon_image(const std::string& icon_rgba) = 0;
  virtual Status<> set_tooltip(const std::string& tooltip) = 0;
  // Whether a desktop tray shows the icon now, so that a hidden window can be
  // brought back through it.
  virtual bool host_present() const = 0;
};

// The remote-access gateway as the tray sees it. The gateway registers it as
// managed state; without it the gateway counts as not running.
class RemoteGatewayStatus {
 public:
  virtual ~RemoteGatewayStatus() = default;
  // The port of the running server; nullopt when none runs.
  virtual std::optional<std::uint16_t> running_port() = 0;
  // Takes the running server out and stops it off the caller's thread,
  // calling `stopped` when its serving has ended. False when none ran.
  virtual bool take_and_stop(std::function<void()> stopped) = 0;
};

struct RecentSessionMenuItem {
  std::string id;
  std::string title;
  static constexpr auto fields = std::make_tuple(field("id", &RecentSessionMenuItem::id),
                                                 field("title", &RecentSessionMenuItem::title));
};

struct RecentProjectMenuItem {
  std::string path;
  std::string name;
  static constexpr auto fields = std::make_tuple(field("path", &RecentProjectMenuItem::path).as<AnyPath>(),
                                                 field("name", &RecentProjectMenuItem::name));
};

// The tray's record: what the menu was built from and what its slots stand for.
class TrayState {
 public:
  TrayState(std::shared_ptr<TrayHost> host, std::string version, std::optional<std::uint32_t> instance);

  TrayHost& host() { return *host_; }
  std::string locale() const;
  std::vector<std::string> session_ids() const;
  std::vector<std::string> project_paths() const;
  std::map<std::string, bool> provider_installed() const;
  // The menu as last built and updated.
  TrayMenu menu() const;
  bool icon_created() const;
  // The icon is made and a desktop tray host shows it: only then can a
  // hidden window be brought back through it.
  bool icon_shown() const;

 private:
  friend struct TrayOps;
  std::shared_ptr<TrayHost> host_;
  const std::string version_;
  const std::optional<std::uint32_t> instance_;
  mutable std::mutex mu_;
  std::string locale_ = "zh-CN";
  TrayMenu menu_;
  bool remote_running_shown_ = false;
  std::vector<std::string> session_ids_;
  std::vector<std::string> project_paths_;
  std::map<std::string, bool> provider_installed_;
  bool icon_created_ = false;
};

// The tray step of start-up: builds the menu ("zh-CN", "claude-code") and the
// icon, registers `TrayState` and starts the status refresher (stopped at
// exit). A missing host or a failing build leaves the program without a tray.
Status<> create_tray(shell::AppHandle& app, std::shared_ptr<TrayHost> host, std::optional<std::uint32_t> instance);

// Builds the menu for the locale and agent and keeps it as the state's menu.
TrayMenu build_tray_menu(TrayState& tray, const std::string& locale, const std::string& active_provider);
// "TrayState 未初始化", "构建菜单失败: {}", "TrayIcon 未初始化", "set_menu 失败: {}".
Status<> rebuild_tray_menu_body(shell::AppHandle& app, const std::string& locale, const std::string& active_provider);
void refresh_tray_remote_status(shell::AppHandle& app, bool running);
// Whether the gateway runs (its managed status says so).
bool remote_gateway_running(shell::AppHandle& app);

void handle_tray_event(shell::AppHandle& app, const std::string& id);
void handle_tray_icon_click(shell::AppHandle& app);
void show_main_window(shell::AppHandle& app);
void set_tray_check_item(shell::AppHandle& app, const std::string& tool);

// The rows' bodies; each does nothing without a tray.
void update_tray_recent_sessions(shell::AppHandle& app, const std::vector<RecentSessionMenuItem>& items);
void update_tray_recent_projects(shell::AppHandle& app, const std::vector<RecentProjectMenuItem>& items);
void update_tray_provider_installed(shell::AppHandle& app, const std::map<std::string, bool>& statuses);
void update_tray_tooltip(shell::AppHandle& app, const std::string& text);

// The tray's restart: the watchdog's when supervised over the pty host, else the shell's.
void restart_app_from_tray(shell::AppHandle& app);

// Sleeps `period`, then refreshes the remote status, until stopped. Stopping
// wakes it and waits a bounded time for it to end: a refresh that waits on the
// main thread while the main thread is the one stopping must not hang the exit.
class TrayStatusRefresher {
 public:
  TrayStatusRefresher(std::function<void()> tick, std::chrono::milliseconds period);
  ~TrayStatusRefresher();
  void stop(std::chrono::milliseconds wait = std::chrono::seconds(2));
  bool running() const;
  std::uint64_t ticks() const { return shared_->ticks.load(); }

 private:
  struct Shared {
    std::function<void()> tick;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    bool ended = false;
    std::atomic<std::uint64_t> ticks{0};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace brinvel::desktop
