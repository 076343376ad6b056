#pragma once
// The GTK implementation of the shell interface: windows with one WebKit web
// view each, the application and asset protocols, the page bridge, events,
// exit and restart, native dialogs. Only this folder includes GTK or WebKit.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module/command_table.h"
#include "shell/app_handle.h"

namespace brinvel::gtk {

class GtkApp;

class GtkShellWindow : public shell::Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Builds the window and its web view; main thread only.
  static std::shared_ptr<GtkShellWindow> create(GtkApp& app, const shell::WindowOptions& options);
  ~GtkShellWindow() override = default;

  std::string label() const override { return label_; }
  shell::ShellStatus show() override;
  shell::ShellStatus hide() override;
  shell::ShellStatus set_focus() override;
  shell::ShellStatus minimize() override;
  shell::ShellStatus unminimize() override;
  shell::ShellStatus maximize() override;
  shell::ShellStatus unmaximize() override;
  shell::ShellStatus set_always_on_top(bool on) override;
  shell::ShellStatus start_dragging() override;
  shell::ShellStatus close() override;
  shell::ShellStatus destroy() override;
  shell::ShellStatus set_title(const std::string& title) override;
  shell::ShellStatus set_size(shell::Size logical) override;
  shell::ShellStatus set_position(shell::Position logical) override;
  shell::ShellResult<bool> is_visible() override;
  shell::ShellResult<bool> was_shown() override;
  shell::ShellResult<bool> is_minimized() override;
  shell::ShellResult<bool> is_maximized() override;
  shell::ShellResult<bool> is_focused() override;
  shell::ShellResult<bool> is_always_on_top() override;
  shell::ShellResult<shell::Size> inner_size() override;
  shell::ShellResult<shell::Position> outer_position() override;
  shell::ShellResult<double> scale_factor() override;
  shell::ShellStatus eval(const std::string& script) override;

  // Main thread only; null once the window is destroyed.
  GtkWindow* gtk_window() const { return destroyed_ ? nullptr : window_; }
  WebKitWebView* web_view() const { return destroyed_ ? nullptr : view_; }
  bool destroyed() const { return destroyed_.load(); }
  // The address of the page shown now (main thread).
  std::string page_url() const;
  // Hands an event to the page's listeners when the page is one of the
  // application's own (main thread).
  void dispatch_event(const std::string& event_json, const std::string& payload_json);

 private:
  GtkShellWindow(GtkApp& app, const shell::WindowOptions& options);
  void build(const shell::WindowOptions& options);
  // Runs the operation on the main thread; a destroyed window fails.
  shell::ShellStatus op(const std::function<void()>& work);
  template <class T>
  shell::ShellResult<T> query(const std::function<T()>& work);
  shell::ShellStatus gone() const;

  // Signal handlers.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_show(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer self);

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  GtkApp& app_;
  std::string label_;
  std::string token_;  // the page bridge's secret for this web view
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> destroyed_{false};
  // Main-thread state.
  GdkWindowState state_ = GdkWindowState(0);
  bool on_top_ = false;
  bool shown_ = false;  // has been visible once
  struct Press {
    int button;
    double x_root, y_root;
    guint32 time;
  };
  std::optional<Press> last_press_;
  bool first_paint_logged_ = false;
  bool first_message_logged_ = false;
  bool committed_ = false;
};

class GtkApp : public shell::AppHandle {
 public:
  GtkApp(std::vector<std::string> argv);
  ~GtkApp() override;

  std::shared_ptr<shell::Window> get_window(std::string_view label) override;
  std::vector<std::shared_ptr<shell::Window>> windows() override;
  shell::ShellResult<std::shared_ptr<shell::Window>> create_window(const shell::WindowOptions& options) override;
  void exit(int code) override;
  void restart() override;
  void run_on_main(std::function<void()> work) override;
  shell::ShellResult<std::optional<std::vector<std::string>>> file_dialog(
      const shell::FileDialogOptions& options) override;
  shell::ShellResult<bool> message_dialog(const std::string& title, const std::string& message,
                                          shell::MessageKind kind, bool ask) override;

  // Main thread: the web context with its protocols (and automation when allowed).
  void init_web_context();
  WebKitWebContext* web_context() const { return context_; }
  bool automation() const { return automation_; }
  // Main thread: where invocations from the pages go, set once the core has
  // started. The pages load while it starts; their calls until then wait
  // here and go on, in order, when the router is set.
  void set_router(std::function<void(commands::Invocation&&)> router);
  void route(commands::Invocation&& inv);

  // Runs the loop until exit; returns the exit code.
  int run_loop();
  // Called by a window when it is gone.
  void forget_window(const std::string& label, const GtkShellWindow* which);
  // The window dialogs attach to: the active one, else "main".
  GtkWindow* dialog_parent();

  std::chrono::steady_clock::time_point started() const { return started_; }
  // Whether a desktop tray shows the program's icon, so a hidden main window
  // can be brought back through it.
  bool tray_shows_icon();

 protected:
  shell::ShellStatus send_event(std::optional<std::string_view> label, std::string_view event,
                                const Json& payload) override;

 private:
  void request_exit(int code);  // main thread
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);

  std::vector<std::string> argv_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
  WebKitWebContext* context_ = nullptr;
  bool automation_ = false;
  bool automation_view_given_ = false;
  GMainLoop* loop_ = nullptr;
  bool exit_requested_ = false;  // main thread
  int exit_code_ = 0;
  std::function<void(commands::Invocation&&)> router_;  // main thread
  std::vector<commands::Invocation> waiting_calls_;     // main thread, until the router is set
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The page bridge: the script injected at document start into the top frame.
std::string bridge_script(const std::string& label, const std::string& token);
// A fresh random token (hex).
std::string new_bridge_token();
// Hands a message of the page bridge to the application as an invocation by
// `caller`, after checking the web view's token; answers `reply` once.
void route_page_message(GtkApp& app, JSCValue* value, WebKitScriptMessageReply* reply, const std::string& token,
                        commands::Caller caller);
// The reply text the bridge script decodes: "j" + JSON, "b" + base64, "e" + error.
std::string encode_reply_for_page(const commands::Reply& reply);

// Whether start-up figures are logged (BRINVEL_BENCH=1).
bool bench_enabled();
// Milliseconds since the process started (from /proc), for start-up figures.
double ms_since_process_start();

}  // namespace brinvel::gtk
