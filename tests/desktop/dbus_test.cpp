// The desktop services over a private D-Bus session started by the test:
// logind's Inhibit hands out a descriptor the keep-awake closes on release,
// ScreenSaver is the fallback with its cookie, and the notification service
// receives the title and body. The services on the bus are the test's own.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

#include "desktop/dbus_desktop.h"
#include "desktop/keepawake.h"
#include "support.h"

namespace brinvel::desktoptest {
namespace {

// Gives each test two message buses of its own, one used as the system bus and one as the session
// bus, and puts services on them that record the calls they get. The first line a daemon prints is
// its address, through which both the service and the code under test connect. Handlers run on the
// service's thread and share their records with the test under a mutex. Those locals are declared
// before the service, because its destructor joins the thread that uses them.
std::unique_ptr<Peer> start_bus(const testing::TempDir& dir, const std::string& name) {
  return Peer::start({"dbus-daemon", "--session", "--nofork", "--print-address",
                      "--address=unix:path=" + (dir.path() / name).string()});
}

// One object with one interface, owned under a well-known name, served on a
// thread of its own. The handler gets the method name, its parameters and
// the file-descriptor list to fill, and returns the reply (or null for none).
class FakeService {
 public:
  using Handler = std::function<GVariant*(const std::string& method, GVariant* params, GUnixFDList* out_fds)>;

  // Returns only after the name request has come back, so a test can call the service straight
  // after constructing it.
  FakeService(std::string address, std::string bus_name, std::string path, std::string xml, Handler handler)
      : handler_(std::move(handler)) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&, address, bus_name, path, xml] {
      ctx_ = g_main_context_new();
      // GDBus delivers calls in the context that is the thread's default when the object is
      // registered. Without this push they would go to the global default context, which nothing
      // here runs.
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeService::on_call, nullptr, nullptr, {nullptr}};
      // Registered before the name is requested, so whoever finds the name on the bus also finds
      // the object. Passing this lets the static on_call reach handler_.
      g_dbus_connection_register_object(conn_, path.c_str(), info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", bus_name.c_str(), 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      {
        std::lock_guard lock(mu);
        ready = true;
      }
      cv.notify_all();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
  }
  ~FakeService() {
    // The quit is queued on ctx_ and so runs inside the loop. Called directly, it could come
    // before g_main_loop_run and be lost, and the join would then wait forever.
    g_main_context_invoke(
        ctx_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* inv, gpointer self) {
    GUnixFDList* fds = g_unix_fd_list_new();
    GVariant* reply = static_cast<FakeService*>(self)->handler_(method, params, fds);
    // A handle in the reply is an index into fds, so both go out in one message. A null reply
    // becomes a D-Bus error, which is how a handler refuses.
    if (reply)
      g_dbus_method_invocation_return_value_with_unix_fd_list(inv, reply, fds);
    else
      g_dbus_method_invocation_return_dbus_error(inv, "org.example.Refused", "refused by the test");
    g_object_unref(fds);
  }
  Handler handler_;
  std::thread thread_;
  // These three are set on the service's thread; the constructor's wait on ready makes them
  // visible to the destructor.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

// GDBus checks a call's arguments against this signature before on_call runs, so the handler can
// unpack four strings without checking their types.
constexpr const char* kLogindXml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";
constexpr const char* kScreenSaverXml =
    "<node><interface name='org.freedesktop.ScreenSaver'><method name='Inhibit'><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='u' direction='out'/></method><method name='UnInhibit'>"
    "<arg type='u' direction='in'/></method></interface></node>";
constexpr const char* kNotifyXml =
    "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// Looks without waiting: the read end of a pipe reports POLLHUP once no write end is open
// anywhere. With a writer left and no data, poll returns 0 and the answer is false.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

class DbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    system_bus = start_bus(dir, "system");
    session_bus = start_bus(dir, "session");
    ASSERT_TRUE(system_bus && session_bus) << "dbus-daemon is needed for the desktop's bus services";
  }
  // Declared before the buses so that it is destroyed after them; their sockets lie in it.
  testing::TempDir dir;
  std::unique_ptr<Peer> system_bus, session_bus;
};

TEST_F(DbusTest, LogindDescriptorIsHeldUntilTheLastHolderLeaves) {
  std::mutex mu;
  std::vector<std::string> calls;
  int read_end = -1;
  FakeService logind(system_bus->first_line(), "org.freedesktop.login1", "/org/freedesktop/login1", kLogindXml,
                     [&](const std::string& m, GVariant* params, GUnixFDList* fds) -> GVariant* {
                       const char *what, *who, *why, *mode;
                       g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
                       int pipefd[2];
                       if (::pipe(pipefd) != 0) return nullptr;
                       // The list stores a duplicate of the write end, so the service closes its
                       // own copy at once. Left open, that copy would keep the pipe from hanging
                       // up whatever the client released.
                       gint index = g_unix_fd_list_append(fds, pipefd[1], nullptr);
                       ::close(pipefd[1]);
                       std::lock_guard lock(mu);
                       calls.push_back(m + " " + what + " " + who + " " + why + " " + mode);
                       read_end = pipefd[0];
                       return g_variant_new("(h)", index);
                     });
  desktop::KeepAwakeState state(desktop::make_desktop_keepawake(system_bus->first_line(), session_bus->first_line()));
  ASSERT_TRUE(state.acquire("A").ok());
  ASSERT_TRUE(state.acquire("B").ok());
  {
    std::lock_guard lock(mu);
    // Two holders, one call: B joined the inhibitor that A had already obtained.
    ASSERT_EQ(calls, std::vector<std::string>{"Inhibit idle:sleep Brinvel AI agent task in progress block"});
  }
  EXPECT_FALSE(hung_up(read_end));
  state.release("A");
  EXPECT_FALSE(hung_up(read_end));
  state.release("B");
  // Polled for up to five seconds, since the hang-up comes only when the last copy of the write
  // end is closed.
  EXPECT_TRUE(testing::wait_until([&] { return hung_up(read_end); }, std::chrono::seconds(5)));
  ::close(read_end);
}

TEST_F(DbusTest, ScreenSaverIsTheFallbackAndBothRefusalsAreReported) {
  std::mutex mu;
  std::vector<std::string> calls;
  {
    // Nothing owns the logind name on the system bus, so the request falls through to this
    // service. The inner scope ends the service before the second half, which needs both names
    // absent.
    FakeService saver(session_bus->first_line(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                      kScreenSaverXml, [&](const std::string& m, GVariant* params, GUnixFDList*) -> GVariant* {
                        std::lock_guard lock(mu);
                        if (m == "Inhibit") {
                          const char *who, *why;
                          g_variant_get(params, "(&s&s)", &who, &why);
                          calls.push_back(std::string("Inhibit ") + who + " " + why);
                          return g_variant_new("(u)", 7u);
                        }
                        guint32 cookie = 0;
                        g_variant_get(params, "(u)", &cookie);
                        calls.push_back("UnInhibit " + std::to_string(cookie));
                        return g_variant_new("()");
                      });
    desktop::KeepAwakeState state(desktop::make_desktop_keepawake(system_bus->first_line(), session_bus->first_line()));
    ASSERT_TRUE(state.acquire("A").ok());
    state.release_all();
    // No wait comes before this check, so release_all must return only after UnInhibit was
    // handled. Being declared last, the lock is released before the state and the service are
    // destroyed.
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"Inhibit Brinvel AI agent task in progress", "UnInhibit 7"}));
  }
  desktop::KeepAwakeState none(desktop::make_desktop_keepawake(system_bus->first_line(), session_bus->first_line()));
  auto refused = none.acquire("A");
  ASSERT_FALSE(refused.ok());
  // Searching backwards from position 0 tests for a prefix: logind's reason must come first, and
  // ScreenSaver's follows after a semicolon.
  EXPECT_EQ(refused.error().text().shown(words_for_test()).rfind("申请 wake lock 失败: logind: ", 0), 0u) << refused.error().text().shown(words_for_test());
  EXPECT_NE(refused.error().text().shown(words_for_test()).find("; ScreenSaver: "), std::string::npos);
}

TEST_F(DbusTest, TheNotificationServiceGetsTitleAndBody) {
  std::mutex mu;
  std::vector<std::string> seen;
  FakeService service(session_bus->first_line(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      kNotifyXml, [&](const std::string&, GVariant* params, GUnixFDList*) -> GVariant* {
                        const char *app, *icon, *summary, *body;
                        guint32 replaces = 0;
                        // The arguments are read one by one because the actions, hints and timeout
                        // after the body are not needed. The & formats borrow text from params, so
                        // it is copied into seen before the handler returns.
                        g_variant_get_child(params, 0, "&s", &app);
                        g_variant_get_child(params, 1, "u", &replaces);
                        g_variant_get_child(params, 2, "&s", &icon);
                        g_variant_get_child(params, 3, "&s", &summary);
                        g_variant_get_child(params, 4, "&s", &body);
                        std::lock_guard lock(mu);
                        seen.push_back(std::string(app) + "|" + icon + "|" + summary + "|" + body);
                        return g_variant_new("(u)", 1u);
                      });
  auto notifier = desktop::make_dbus_notifier(session_bus->first_line());
  notifier->show("回答完成 · Codex", "标题\n预览");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"Brinvel||回答完成 · Codex|标题\n预览"});
}

}  // namespace
}  // namespace brinvel::desktoptest
