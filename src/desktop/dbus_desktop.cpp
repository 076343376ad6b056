/*
 * Shows desktop notifications and holds off sleep or the screen saver through blocking D-Bus
 * calls. The notifier opens one connection on first use and keeps it, with a mutex around the
 * opening. The keep-awake side connects anew for each request, tries logind first and falls back
 * to the ScreenSaver service. What it returns is a handle whose destruction ends the inhibition,
 * so the caller keeps the machine awake by keeping the handle.
 */
#include "desktop/dbus_desktop.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>

#include "base/log.h"
#include "base/library_message.h"
#include "desktop/keepawake.h"

namespace brinvel::desktop {

namespace {

// Limit for each method call below, 5 seconds; the calling thread blocks for that long at worst.
constexpr int kCallTimeoutMs = 5000;

// Owns the GError that a GLib call may fill in. GLib expects the pointer to be null on entry, so
// use a fresh object for each call.
struct GErrorText {
  GError* e = nullptr;
  ~GErrorText() {
    if (e) g_error_free(e);
  }
  std::string text() const { return text::library_message(e ? e->message : nullptr, "unknown D-Bus error"); }
};

// A private connection to the bus at `address`, or the shared standard bus.
Result<GDBusConnection*> connect(GBusType type, const std::string& address) {
  GErrorText error;
  GDBusConnection* c = nullptr;
  // The caller owns one reference in both cases and must release it. A given address makes `type`
  // irrelevant.
  if (address.empty()) {
    c = g_bus_get_sync(type, nullptr, &error.e);
  } else {
    // The message-bus flag makes GIO register with the bus by its Hello call; without it a bus
    // daemon would not accept the calls that follow.
    c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error.e);
  }
  if (!c) return err(error.text());
  return c;
}

class DbusNotifier : public DesktopNotifier {
 public:
  explicit DbusNotifier(std::string address) : address_(std::move(address)) {}
  ~DbusNotifier() override {
    if (conn_) g_object_unref(conn_);
  }
  void show(const std::string& title, const std::string& body) override {
    GDBusConnection* c = connection();
    if (!c) return;
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GErrorText error;
    // The call consumes the floating parameter tuple, and g_variant_new consumes both builders, so
    // none of them is freed here. The 0 asks for a new notice instead of replacing one, and -1
    // leaves the display time to the server.
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", kKeepAwakeApp, 0u, "", title.c_str(), body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.e);
    if (r)
      g_variant_unref(r);
    else
      log::debug(kNotifyTarget, "[通知] 系统通知未显示: " + error.text());
  }

 private:
  GDBusConnection* connection() {
    // Covers only the opening, so that two threads do not connect twice; the Notify call runs
    // outside the lock. A failed attempt stores nothing, and the next notice tries again.
    std::lock_guard lock(mu_);
    if (!conn_) {
      auto c = connect(G_BUS_TYPE_SESSION, address_);
      if (!c.ok()) {
        log::debug(kNotifyTarget, "[通知] 无法连接会话总线: " + c.error().text());
        return nullptr;
      }
      conn_ = *c;
    }
    return conn_;
  }
  std::string address_;
  std::mutex mu_;
  GDBusConnection* conn_ = nullptr;  // guarded by mu_
};

// logind hands out a file descriptor; the inhibition lasts while it is open.
class FdHandle : public InhibitHandle {
 public:
  explicit FdHandle(int fd) : fd_(fd) {}
  ~FdHandle() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// ScreenSaver hands out a cookie bound to our bus connection.
class CookieHandle : public InhibitHandle {
 public:
  CookieHandle(GDBusConnection* c, guint32 cookie) : conn_(c), cookie_(cookie) {}
  ~CookieHandle() override {
    // Must run on the connection that obtained the cookie, which is why the handle holds a
    // reference to it. A failure is ignored, since a destructor has nobody to report to, and the
    // reference is dropped afterwards.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                              "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", cookie_),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r) g_variant_unref(r);
    g_object_unref(conn_);
  }

 private:
  GDBusConnection* conn_;
  guint32 cookie_;
};

class DesktopKeepAwake : public KeepAwakeFacility {
 public:
  DesktopKeepAwake(std::string system_address, std::string session_address)
      : system_(std::move(system_address)), session_(std::move(session_address)) {}

  Result<std::unique_ptr<InhibitHandle>> inhibit(std::string_view reason, std::string_view app) override {
    // A failure of logind alone stays silent when ScreenSaver succeeds; only when both fail does
    // the caller get both reasons in one text.
    auto first = logind(reason, app);
    if (first.ok()) return first;
    auto second = screensaver(reason, app);
    if (second.ok()) return second;
    return err("logind: " + first.error().text() + "; ScreenSaver: " + second.error().text());
  }

 private:
  Result<std::unique_ptr<InhibitHandle>> logind(std::string_view reason, std::string_view app) {
    TRY_ASSIGN(GDBusConnection * c, connect(G_BUS_TYPE_SYSTEM, system_));
    GErrorText error;
    GUnixFDList* fds = nullptr;
    // The views need not end in a null character, which the C strings in the variant require.
    std::string who(app), why(reason);
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        c, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle:sleep", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error.e);
    // The connection can go at once, because the inhibition hangs on the descriptor and not on the
    // bus name.
    g_object_unref(c);
    if (!r) return err(error.text());
    // The reply carries an index into the descriptor list, not a descriptor.
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    int fd = -1;
    if (fds) {
      GErrorText fd_error;
      // This returns a duplicate that we own, so releasing the list closes only its own copy and
      // FdHandle must close ours.
      fd = g_unix_fd_list_get(fds, index, &fd_error.e);
      g_object_unref(fds);
    }
    if (fd < 0) return err("logind 没有给出文件描述符");
    return std::unique_ptr<InhibitHandle>(new FdHandle(fd));
  }

  Result<std::unique_ptr<InhibitHandle>> screensaver(std::string_view reason, std::string_view app) {
    TRY_ASSIGN(GDBusConnection * c, connect(G_BUS_TYPE_SESSION, session_));
    GErrorText error;
    std::string who(app), why(reason);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                              "org.freedesktop.ScreenSaver", "Inhibit",
                                              g_variant_new("(ss)", who.c_str(), why.c_str()), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error.e);
    if (!r) {
      g_object_unref(c);
      return err(error.text());
    }
    guint32 cookie = 0;
    g_variant_get(r, "(u)", &cookie);
    g_variant_unref(r);
    // Our connection reference passes to the handle here; the failure branch above releases it
    // itself.
    return std::unique_ptr<InhibitHandle>(new CookieHandle(c, cookie));
  }

  std::string system_, session_;
};

}  // namespace

// No bus is contacted here, so creation works without one; the first show connects.
std::shared_ptr<DesktopNotifier> make_dbus_notifier(std::string address) {
  return std::make_shared<DbusNotifier>(std::move(address));
}

std::shared_ptr<KeepAwakeFacility> make_desktop_keepawake(std::string system_bus_address,
                                                          std::string session_bus_address) {
  return std::make_shared<DesktopKeepAwake>(std::move(system_bus_address), std::move(session_bus_address));
}

}  // namespace brinvel::desktop
