// The tray icon and its menu on the desktop. The picture goes to the
// indicator as PNG files in a private runtime folder (the indicator takes
// icon names or paths, not pixels). Whether a tray shows the icon is followed
// on the session bus: the StatusNotifierWatcher's name and the indicator's
// own connection reports.
#include "window/tray_host.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>

#include "base/log.h"
#include "base/lazy_library.h"
#include "window/main_thread.h"

namespace brinvel::gtk {

namespace {

// Shows one tray icon with a menu and reports the user's choices back through the handlers given
// to create. Public calls that touch GTK hop to the main thread and wait, so the widgets, maps and
// flags need no lock; only the two presence flags are atomic, which lets host_present answer from
// any thread. create must succeed before the menu, picture or tooltip can be changed. Pictures are
// written once each to a per-process folder, which remove_gtk_tray_pictures deletes.
constexpr const char* kTarget = "brinvel_lib::tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Null unless the data is exactly size x size pixels of four bytes: 32 x 32 needs 4096.
GdkPixbuf* pixbuf_of(const std::string& rgba, int size) {
  if (rgba.size() != static_cast<size_t>(size * size * 4)) return nullptr;
  // GdkPixbuf does not copy the pixels it is given, so a heap copy lives as long as the pixbuf and
  // its destroy callback deletes it.
  auto* copy = new std::string(rgba);
  return gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(copy->data()), GDK_COLORSPACE_RGB, TRUE, 8, size, size,
                                  size * 4, [](guchar*, gpointer p) { delete static_cast<std::string*>(p); }, copy);
}

// The indicator library, loaded when the tray icon is first made.
struct IndicatorApi {
  // decltype takes the signature from the library's header without calling the function or needing
  // its symbol at link time.
  decltype(&::app_indicator_new) make = nullptr;
  decltype(&::app_indicator_set_title) set_title = nullptr;
  decltype(&::app_indicator_set_status) set_status = nullptr;
  decltype(&::app_indicator_set_icon_full) set_icon_full = nullptr;
  decltype(&::app_indicator_set_menu) set_menu = nullptr;
  std::optional<FailureText> why;  // none when every function was found
};

const IndicatorApi& indicator_api() {
  // A function-local static is filled once, even with several threads calling; a failed load is
  // remembered in why and not tried again.
  static const IndicatorApi api = [] {
    IndicatorApi a;
    LazyLibrary lib("libayatana-appindicator3.so.1", "the tray indicator library");
    lib.take("app_indicator_new", a.make);
    lib.take("app_indicator_set_title", a.set_title);
    lib.take("app_indicator_set_status", a.set_status);
    lib.take("app_indicator_set_icon_full", a.set_icon_full);
    lib.take("app_indicator_set_menu", a.set_menu);
    a.why = lib.why();
    return a;
  }();
  return api;
}

// The process id keeps two running instances apart. Both the writer and the cleanup at exit
// compute the folder here, so they agree on it.
std::filesystem::path tray_pictures_dir() {
  return std::filesystem::path(g_get_user_runtime_dir()) / ("brinvel-tray-" + std::to_string(getpid()));
}

class GtkTrayHost : public desktop::TrayHost, public std::enable_shared_from_this<GtkTrayHost> {
 public:
  GtkTrayHost() {
    // GLib calls one of the two callbacks soon after this, depending on whether the name has an
    // owner, so a watcher that was already running is noticed too.
    watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                              on_watcher_vanished, this, nullptr);
  }

  Status<> create(const std::string& icon_rgba, const std::string& tooltip, const desktop::TrayMenu& menu,
                  Handlers handlers) override {
    // Stays the answer when run_on_main_sync cannot run the work; every path inside the work
    // overwrites it.
    Status<> out = err("the event loop has ended");
    run_on_main_sync([&] {
      if (indicator_) {
        out = err("the tray icon exists already");
        return;
      }
      const IndicatorApi& api = indicator_api();
      if (api.why) {
        out = err(*api.why);
        return;
      }
      handlers_ = std::move(handlers);
      auto dir = icon_dir();
      if (!dir.ok()) {
        out = err(dir.error());
        return;
      }
      auto path = write_icon(icon_rgba);
      if (!path.ok()) {
        out = err(path.error());
        return;
      }
      // Remembered so that set_icon_image can tell whether a later picture is really a different
      // one.
      icon_path_ = *path;
      indicator_ = api.make(desktop::kTrayId, path->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      if (!indicator_) {
        out = err("app_indicator_new failed");
        return;
      }
      // Connected before the menu and status are set, so that the reports following them reach the
      // host.
      g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
      api.set_title(indicator_, tooltip.c_str());
      install_menu(menu);
      // Activated last, when the title and menu are already in place.
      api.set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
      out = ok_unit();
    });
    return out;
  }

  Status<> set_menu(const desktop::TrayMenu& menu) override {
    return on_main([&]() -> Status<> {
      if (!indicator_) return err("the tray icon does not exist");
      install_menu(menu);
      return ok_unit();
    });
  }

  // Changes the label, enabled state and check mark of the existing widget, without rebuilding the
  // menu. Only normal and check items can be found: separators and submenu parents are not in
  // items_.
  Status<> update_item(const desktop::TrayItem& item) override {
    return on_main([&]() -> Status<> {
      auto it = items_.find(item.id);
      if (it == items_.end()) return err("no menu item " + item.id);
      GtkWidget* w = it->second;
      // Setting the check mark can emit "activate"; the flag makes on_activate ignore it, so the
      // core's own change is not reported as a click.
      updating_ = true;
      gtk_menu_item_set_label(GTK_MENU_ITEM(w), item.label.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      if (GTK_IS_CHECK_MENU_ITEM(w)) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      updating_ = false;
      return ok_unit();
    });
  }

  Status<> set_icon_image(const std::string& icon_rgba) override {
    return on_main([&]() -> Status<> {
      if (!indicator_) return err("the tray icon does not exist");
      TRY_ASSIGN(auto path, write_icon(icon_rgba));
      // write_icon returns the same path for the same picture, so showing the current picture
      // again leaves the indicator alone.
      if (path != icon_path_) {
        icon_path_ = path;
        indicator_api().set_icon_full(indicator_, path.c_str(), "Brinvel");
      }
      return ok_unit();
    });
  }

  Status<> set_tooltip(const std::string& tooltip) override {
    return on_main([&]() -> Status<> {
      if (!indicator_) return err("the tray icon does not exist");
      indicator_api().set_title(indicator_, tooltip.c_str());
      return ok_unit();
    });
  }

  // Needs both a watcher on the bus and no report of a lost connection from the indicator.
  bool host_present() const override { return watcher_present_.load() && connected_.load(); }

 private:
  Status<> on_main(const std::function<Status<>()>& work) {
    Status<> out = err("the event loop has ended");
    // The return value can be ignored: if the work did not run, out still holds the loop error.
    run_on_main_sync([&] { out = work(); });
    return out;
  }

  Result<std::string> icon_dir() {
    // dir_ is set only after the folder was created, so a failed attempt is tried again on the
    // next call.
    if (!dir_.empty()) return dir_;
    std::error_code ec;
    std::filesystem::path dir = tray_pictures_dir();
    std::filesystem::create_directories(dir, ec);
    if (ec) return err("cannot create the tray icon folder " + dir.string() + ": " + AppError::io_message(ec));
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    dir_ = dir.string();
    return dir_;
  }

  // One file per distinct picture: trays cache pictures by name.
  Result<std::string> write_icon(const std::string& rgba) {
    TRY_ASSIGN(auto dir, icon_dir());
    auto known = files_.find(rgba);
    if (known != files_.end()) return known->second;
    // Numbered by the pictures saved so far: tray-0.png, then tray-1.png for the next distinct
    // one. Entries are never removed, so a number in use is not given out again.
    std::string path = dir + "/tray-" + std::to_string(files_.size()) + ".png";
    GdkPixbuf* pixbuf = pixbuf_of(rgba, 32);
    if (!pixbuf) return err("the tray picture is not 32 x 32 RGBA");
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string message = error ? error->message : "?";
      if (error) g_error_free(error);
      return err("cannot write the tray picture: " + message);
    }
    // Recorded only after a successful save, so a failed picture is retried under the same number.
    files_[rgba] = path;
    return path;
  }

  GtkWidget* build_item(const desktop::TrayItem& item) {
    using Kind = desktop::TrayItem::Kind;
    switch (item.kind) {
      case Kind::Separator:
        return gtk_separator_menu_item_new();
      case Kind::Submenu: {
        GtkWidget* w = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* sub = gtk_menu_new();
        // Children go through the same function, so nested items get their ids and signal handlers
        // at any depth.
        for (const auto& child : item.children) gtk_menu_shell_append(GTK_MENU_SHELL(sub), build_item(child));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        return w;
      }
      case Kind::Check:
      case Kind::Normal:
        break;
    }
    GtkWidget* w = item.kind == Kind::Check ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                            : gtk_menu_item_new_with_label(item.label.c_str());
    // Set before the signal is connected below, so the initial check mark does not reach
    // on_activate.
    if (item.kind == Kind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
    gtk_widget_set_sensitive(w, item.enabled);
    // The widget owns this copy of the id and frees it when destroyed; the caller's item need not
    // outlive the call.
    g_object_set_data_full(G_OBJECT(w), "brinvel-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(w, "activate", G_CALLBACK(on_activate), this);
    // If two items share an id, the later one is kept here and is the one update_item changes;
    // clicks on either still report the id.
    items_[item.id] = w;
    return w;
  }

  void install_menu(const desktop::TrayMenu& menu) {
    // Cleared first because these pointers belong to the menu being replaced, whose widgets may go
    // away with it.
    items_.clear();
    GtkWidget* m = gtk_menu_new();
    updating_ = true;
    for (const auto& item : menu) gtk_menu_shell_append(GTK_MENU_SHELL(m), build_item(item));
    updating_ = false;
    // GTK 3 menu items start hidden; this shows the whole tree before it is handed over.
    gtk_widget_show_all(m);
    indicator_api().set_menu(indicator_, GTK_MENU(m));  // the indicator keeps its reference
    menu_ = m;
  }

  static void on_activate(GtkMenuItem* w, gpointer self) {
    auto* host = static_cast<GtkTrayHost*>(self);
    // Setting a check mark from the core activates the item too; only the user's choices count.
    if (host->updating_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "brinvel-id"));
    if (id && host->handlers_.on_menu) host->handlers_.on_menu(id);
  }

  // The indicator says "connected" after every registration with the
  // watcher, and it registers anew each time its menu is replaced (the
  // interface rebuilds the menu once it has started): only a change is
  // logged, so a re-registration does not read as a reconnection.
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    auto* host = static_cast<GtkTrayHost*>(self);
    // Stored on every report, before the check for repeats, which limits only the logging.
    host->connected_ = connected;
    // The optional starts empty, so the first report is always logged: connected, connected,
    // disconnected gives two lines.
    if (host->logged_connection_ == bool(connected)) return;
    host->logged_connection_ = bool(connected);
    log::info(kTarget, std::string("[tray] StatusNotifier ") + (connected ? "connected" : "disconnected"));
  }
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    auto* host = static_cast<GtkTrayHost*>(self);
    host->watcher_present_ = true;
    // Clears an earlier disconnect, so a returning watcher counts as present until the indicator
    // reports otherwise.
    host->connected_ = true;
  }
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    // connected_ is left as it was; the missing watcher alone makes host_present false.
    static_cast<GtkTrayHost*>(self)->watcher_present_ = false;
  }

  guint watch_ = 0;
  AppIndicator* indicator_ = nullptr;  // main thread
  GtkWidget* menu_ = nullptr;
  // Item id to widget, without a reference of its own: the entries are good only for the menu
  // installed last.
  std::map<std::string, GtkWidget*> items_;
  std::map<std::string, std::string> files_;  // picture -> file
  std::string dir_, icon_path_;
  Handlers handlers_;
  // A plain bool is enough, since it is set and read on the main thread only.
  bool updating_ = false;
  std::optional<bool> logged_connection_;  // main thread: the state the log last told
  std::atomic<bool> watcher_present_{false};
  // Starts true so that, before the indicator has reported anything, the watcher's presence alone
  // decides host_present.
  std::atomic<bool> connected_{true};
};

}  // namespace

std::shared_ptr<desktop::TrayHost> make_gtk_tray_host() { return std::make_shared<GtkTrayHost>(); }

void remove_gtk_tray_pictures() {
  std::error_code ec;
  // Errors are dropped, and a folder that was never created is not an error.
  std::filesystem::remove_all(tray_pictures_dir(), ec);
}

}  // namespace brinvel::gtk
