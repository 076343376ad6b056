// The application handle of the desktop shell, its web context with the two
// protocols, test automation, and the start of the program.
#include "window/gtk_app.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/task_owner.h"
#include "base/encoding.h"
#include "startup/application.h"
#include "startup/entry.h"
#include "app/close_handler.h"
#include "app/instance.h"
#include "platform/logs.h"
#include "platform/paths.h"
#include <gio/gunixinputstream.h>

#include "base/env.h"
#include "base/process.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/text.h"
#include "context/app_config.h"
#include "context/embedded_files.h"
#include "context/permissions.h"
#include "context/protocol.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"
#include "window/reply_streams.h"
#include "window/clipboard.h"
#include "window/snapshot.h"
#include "window/child_views.h"
#include "window/voice_desktop.h"
#include "window/tray_host.h"
#include "platform/lifecycle.h"
#include "desktop/tray.h"

namespace brinvel::gtk {

namespace {

constexpr const char* kTarget = "brinvel_lib::shell";

std::string json_text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Hands a protocol response to WebKit (main thread).
void finish_request(WebKitURISchemeRequest* request, context::ProtocolResponse r) {
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The origin of the page that made a request: its web view's page.
std::string requesting_origin(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  std::string origin = uri ? context::origin_of(uri) : "";
  return origin.empty() ? std::string(context::kAppOrigin) : origin;
}

// Serves a request on the blocking pool (decompression and file reads stay
// off the main thread) and finishes it on the main thread.
void serve_async(WebKitURISchemeRequest* request, std::function<context::ProtocolResponse()> work) {
  g_object_ref(request);
  Runtime::global().spawn_blocking([request, work = std::move(work)] {
    auto response = std::make_shared<context::ProtocolResponse>(work());
    post_to_main([request, response] {
      finish_request(request, std::move(*response));
      g_object_unref(request);
    });
  });
}

const context::AssetScope& asset_scope() {
  static const context::AssetScope scope = context::AssetScope::application();
  return scope;
}

}  // namespace

bool bench_enabled() {
  static const bool on = env::get("BRINVEL_BENCH").value_or("") == "1";
  return on;
}

double ms_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  // After the command name: field 3 (state) onwards; the start time is field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string new_bridge_token() {
  unsigned char raw[24];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return encoding::hex_encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// The locale as a JSON text: a string, or null when the desktop has none.
static std::string shell_locale_json() {
  auto l = env::message_locale();
  return l ? json_text(*l) : std::string("null");
}

std::string bridge_script(const std::string& label, const std::string& token) {
  // Runs before any page script, in the top frame only. The token lives in
  // this closure: frames of other origins can post to the message channel
  // but cannot read it, so their messages are refused.
  return R"JS((function () {
  'use strict';
  if (window.__BRINVEL__) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brinvel;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var TOKEN = )JS" + json_text(token) + R"JS(;
  var LABEL = )JS" + json_text(label) + R"JS(;
  // The desktop's language of messages, for the first picture: read here, the
  // page needs no answer from the program before it draws.
  var LOCALE = )JS" + shell_locale_json() + R"JS(;
  var parse = JSON.parse, stringify = JSON.stringify, fromCharCode = String.fromCharCode;
  var STREAMED = Symbol.for('brinvel.streamedReply');
  var b64encode = window.btoa.bind(window), b64decode = window.atob.bind(window);
  var listeners = new Map();
  var nextId = 1;
  function toBase64(bytes) {
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return b64encode(s);
  }
  function fromBase64(text) {
    var s = b64decode(text);
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }
  function invoke(cmd, args) {
    var msg = { token: TOKEN, cmd: String(cmd) };
    if (args instanceof ArrayBuffer) args = new Uint8Array(args);
    if (args instanceof Uint8Array) msg.bytes = toBase64(args);
    else msg.args = args === undefined ? {} : args;
    var text;
    try { text = stringify(msg); } catch (e) { return Promise.reject(String(e)); }
    return post(text).then(function (reply) {
      var tag = reply.charAt(0), body = reply.slice(1);
      if (tag === 'j') return parse(body);
      if (tag === 'b') return fromBase64(body);
      // A reply written as it is produced: read from its stream.
      if (tag === 's') { var ref = {}; ref[STREAMED] = body; return Object.freeze(ref); }
      throw body;
    }, function (e) {
      throw (e && e.message !== undefined) ? String(e.message) : String(e);
    });
  }
  function listen(event, cb) {
    var id = nextId++;
    listeners.set(id, { event: String(event), cb: cb });
    return id;
  }
  function unlisten(id) { listeners.delete(id); }
  function dispatch(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.cb(payload); } catch (e) { setTimeout(function () { throw e; }, 0); }
    });
  }
  Object.defineProperty(window, '__BRINVEL__', {
    value: Object.freeze({ label: LABEL, locale: LOCALE, invoke: invoke, listen: listen, unlisten: unlisten }),
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, '__BRINVEL_DISPATCH__', {
    value: dispatch, writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

// ---- the application handle ----------------------------------------------------------

GtkApp::GtkApp(std::vector<std::string> argv) : argv_(std::move(argv)) {}

GtkApp::~GtkApp() {
  if (loop_) g_main_loop_unref(loop_);
}

void GtkApp::init_web_context() {
  context_ = webkit_web_context_get_default();
  // This context shows only the program's own pages, read from memory and
  // never navigated back and forth: WebKit's resource and page caches would
  // hold second copies of what the scheme handler gives at once. (The
  // browser views have contexts of their own and keep their caches.)
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  for (const char* scheme : {context::kAppScheme, context::kAssetScheme}) {
    // Secure contexts, and fetches across the two schemes answered with CORS headers.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context_, context::kAppScheme, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context_, context::kAssetScheme, on_asset_scheme, this, nullptr);
  if (env::get("BRINVEL_TEST_AUTOMATION").value_or("") == "1") {
    automation_ = true;
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    log::warn(kTarget, "[shell] BRINVEL_TEST_AUTOMATION=1: the main window accepts WebDriver automation");
  }
}

// Answers the page's read of a streamed reply with the socket the reply is
// written to; WebKit reads it as the row writes.
bool serve_reply_stream(WebKitURISchemeRequest* request, const std::string& origin) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view p = path ? path : "";
  if (p.substr(0, kReplyStreamPath.size()) != kReplyStreamPath) return false;
  // Only the application's own pages read replies.
  int fd = origin == context::kAppOrigin ? take_reply_stream(p.substr(kReplyStreamPath.size())) : -1;
  if (fd < 0) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such reply");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return true;
  }
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, -1);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  return true;
}

void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = requesting_origin(request);
  if (serve_reply_stream(request, origin)) return;
  double asked = bench_enabled() ? ms_since_process_start() : 0;
  serve_async(request, [uri, origin, asked] {
    auto response = context::resolve_interface_request(uri, context::embedded_files(), origin);
    if (bench_enabled())
      std::fprintf(stderr, "[bench] file=%s asked=%.1f served=%.1f\n", uri.c_str(), asked, ms_since_process_start());
    return response;
  });
}

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* request, gpointer) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string origin = requesting_origin(request);
  std::optional<std::string> range;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request))
    if (const char* r = soup_message_headers_get_one(h, "Range")) range = r;
  serve_async(request, [uri, origin, range] {
    return context::serve_local_file(uri, range ? std::optional<std::string_view>(*range) : std::nullopt,
                                     asset_scope(), origin);
  });
}

void GtkApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "brinvel");
  webkit_application_info_set_version(info, 6, 0, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  log::info(kTarget, "[shell] automation session started");
}

WebKitWebView* GtkApp::on_create_web_view(WebKitAutomationSession*, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  // The session drives the real main window; it gets no other.
  if (app->automation_view_given_) return nullptr;
  std::shared_ptr<GtkShellWindow> main;
  {
    std::lock_guard lk(app->mu_);
    auto it = app->windows_.find("main");
    if (it != app->windows_.end()) main = it->second;
  }
  if (!main || !main->web_view()) return nullptr;
  app->automation_view_given_ = true;
  return main->web_view();
}

std::shared_ptr<shell::Window> GtkApp::get_window(std::string_view label) {
  std::lock_guard lk(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed()) return nullptr;
  return it->second;
}

std::vector<std::shared_ptr<shell::Window>> GtkApp::windows() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<shell::Window>> out;
  for (auto& [label, w] : windows_)
    if (!w->destroyed()) out.push_back(w);
  return out;
}

shell::ShellResult<std::shared_ptr<shell::Window>> GtkApp::create_window(const shell::WindowOptions& options) {
  shell::ShellResult<std::shared_ptr<shell::Window>> out = err(std::string("the event loop has ended"));
  run_on_main_sync([&] {
    {
      std::lock_guard lk(mu_);
      auto it = windows_.find(options.label);
      if (it != windows_.end() && !it->second->destroyed()) {
        out = err("a window with the label `" + options.label + "` already exists");
        return;
      }
    }
    if (!context_) {
      out = err(std::string("the web context is not ready"));
      return;
    }
    auto w = GtkShellWindow::create(*this, options);
    {
      std::lock_guard lk(mu_);
      windows_[options.label] = w;
    }
    out = std::shared_ptr<shell::Window>(w);
  });
  return out;
}

void GtkApp::forget_window(const std::string& label, const GtkShellWindow* which) {
  bool none_left = false;
  {
    std::lock_guard lk(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end() && it->second.get() == which) windows_.erase(it);
    none_left = windows_.empty();
  }
  // As with any window shell: when the last window is gone, the program ends.
  if (none_left) request_exit(0);
}

shell::ShellStatus GtkApp::send_event(std::optional<std::string_view> label, std::string_view event,
                                      const Json& payload) {
  auto e = std::make_shared<std::string>(json_text(std::string(event)));
  auto p = std::make_shared<std::string>(json_text(payload));
  if (!label) {
    post_to_main([this, e, p] {
      for (auto& w : windows()) static_cast<GtkShellWindow&>(*w).dispatch_event(*e, *p);
    });
    return ok_unit();
  }
  std::string target(*label);
  post_to_main([this, e, p, target] {
    if (auto w = get_window(target)) static_cast<GtkShellWindow&>(*w).dispatch_event(*e, *p);
  });
  return ok_unit();
}

void GtkApp::request_exit(int code) {
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  app::on_app_exit(*this, app::RunEvent::ExitRequested);
  if (loop_ && g_main_loop_is_running(loop_)) g_main_loop_quit(loop_);
}

void GtkApp::exit(int code) {
  if (on_main_thread()) request_exit(code);
  else post_to_main([this, code] { request_exit(code); });
}

void GtkApp::restart() {
  auto work = [this] {
    // The same program and arguments; argv[0] stays as it was given.
    std::vector<const char*> argv;
    argv.push_back("/proc/self/exe");
    for (const auto& a : argv_) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // The successor takes over this instance: its lock is handed over now,
    // else the new process would find it taken and start as another instance.
    auto instance = state().try_get<app::InstanceState>();
    if (instance) instance->lock.release();
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr,
                       nullptr, nullptr, &error)) {
      // Without a new instance this one stays, rather than leaving nothing running.
      log::error(kTarget, std::string("[shell] 重启失败: ") + (error ? error->message : "?"));
      if (error) g_error_free(error);
      return;
    }
    request_exit(0);
  };
  if (on_main_thread()) work();
  else post_to_main(work);
}

void GtkApp::run_on_main(std::function<void()> work) { run_on_main_sync(work); }

bool GtkApp::tray_shows_icon() {
  auto tray = state().try_get<desktop::TrayState>();
  return tray && tray->icon_shown();
}

GtkWindow* GtkApp::dialog_parent() {
  GtkWindow* fallback = nullptr;
  for (auto& w : windows()) {
    auto& gw = static_cast<GtkShellWindow&>(*w);
    GtkWindow* win = gw.gtk_window();
    if (!win) continue;
    if (gtk_window_is_active(win)) return win;
    if (gw.label() == "main") fallback = win;
  }
  return fallback;
}

shell::ShellResult<std::optional<std::vector<std::string>>> GtkApp::file_dialog(const shell::FileDialogOptions& o) {
  std::optional<std::vector<std::string>> picked;
  bool ran = run_on_main_sync([&] {
    GtkFileChooserAction action = o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                  : o.save    ? GTK_FILE_CHOOSER_ACTION_SAVE
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), dialog_parent(), action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, o.multiple && !o.save);
    if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (o.default_path) {
      std::error_code ec;
      std::filesystem::path p(*o.default_path);
      if (std::filesystem::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
      } else if (o.save) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, p.c_str());
      }
    }
    for (const auto& [name, extensions] : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      std::vector<std::string> files;
      GSList* list = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = list; l; l = l->next) {
        files.emplace_back(static_cast<char*>(l->data));
        g_free(l->data);
      }
      g_slist_free(list);
      picked = std::move(files);
    }
    g_object_unref(dialog);
  });
  if (!ran) return err(std::string("the event loop has ended"));
  return picked;
}

shell::ShellResult<bool> GtkApp::message_dialog(const std::string& title, const std::string& message,
                                                shell::MessageKind kind, bool ask) {
  bool answer = false;
  bool ran = run_on_main_sync([&] {
    GtkMessageType type = kind == shell::MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : kind == shell::MessageKind::Warning ? GTK_MESSAGE_WARNING
                          : ask                                 ? GTK_MESSAGE_QUESTION
                                                                : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(dialog_parent(), GTK_DIALOG_MODAL, type,
                                               ask ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    answer = response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK;
    gtk_widget_destroy(dialog);
  });
  if (!ran) return err(std::string("the event loop has ended"));
  return answer;
}

void GtkApp::set_router(std::function<void(commands::Invocation&&)> router) {
  router_ = std::move(router);
  auto waiting = std::move(waiting_calls_);
  waiting_calls_.clear();
  for (auto& inv : waiting) router_(std::move(inv));
}

void GtkApp::route(commands::Invocation&& inv) {
  if (router_) router_(std::move(inv));
  else waiting_calls_.push_back(std::move(inv));
}

int GtkApp::run_loop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  if (!exit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

// ---- start ------------------------------------------------------------------------------

namespace {
// A start-up stage for the benchmark (BRINVEL_BENCH=1).
void bench_mark(const char* stage) {
  if (!bench_enabled()) return;
  char line[160];
  std::snprintf(line, sizeof line, "[bench] stage=%s ms_since_process_start=%.1f", stage, ms_since_process_start());
  std::fprintf(stderr, "%s\n", line);
  platform::append_startup_log(line);
}
}  // namespace

void tune_own_web_processes() {
  // The interface runs most of its code a few times at start (building the
  // views) and little of it often. WebKit compiles a function to machine code
  // after some 500 runs by default; at 5,000 the code run only while the
  // views are built stays bytecode, which holds some 6 MiB less in the web
  // process at rest, while the code that does run often (a terminal's
  // output, a long conversation's rows) still reaches the compilers.
  static constexpr std::pair<const char*, const char*> kOptions[] = {{"JSC_thresholdForJITAfterWarmUp", "5000"}};
  std::vector<std::string> set_here;
  for (const auto& [name, value] : kOptions) {
    if (std::getenv(name)) continue;
    ::setenv(name, value, 0);
    set_here.emplace_back(name);
  }
  process::keep_from_children(std::move(set_here));
}

int run_application(int argc, char** argv, const startup::SetupOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  mark_main_thread();
  bench_mark("shell-start");
  // A start that cannot build its window ends with the code the watchdog
  // does not restart on: another start would fail the same way.
  auto fail_build = [](const FailureText& error) { return startup::fail_start(error); };
  if (!gtk_init_check(&argc, &argv)) return fail_build("cannot open the display");
  bench_mark("gtk-ready");

  // The shell lives until the process ends; nothing outlives it that could
  // reach a dead handle.
  auto* shell = new GtkApp(args);
  shell->init_web_context();
  bench_mark("web-context-ready");
  // On screen from the start, in the interface's colour, while the web
  // process starts and the page loads (the definition keeps it hidden for
  // the headless shells, which show it when the page asks); the core puts it
  // where the user left it once it has started, and the page's own show
  // finds it shown and leaves it.
  auto main_options = context::main_window_definition();
  main_options.visible = true;
  auto main_window = shell->create_window(main_options);
  if (!main_window.ok()) return fail_build(main_window.error().text());
  bench_mark("main-window-created");

  // The tray step of start-up finds the desktop's tray here.
  shell->state().manage(make_gtk_tray_host());
  platform::exit_steps(*shell).add("tray pictures", [] { remove_gtk_tray_pictures(); });
  shell->state().manage(make_gtk_snapshotter(*shell));
  shell->state().manage<shell::ChildViews>(make_gtk_child_views(*shell));
  shell->state().manage(make_gtk_clipboard());
  shell->state().manage(make_x11_shortcuts());
  shell->state().manage(make_x11_desktop_input());
  // The core starts beside the loop: the web process starts and the page
  // loads meanwhile, and the page's calls wait for the router.
  tasks::Thread core_start("core start", [shell, options] {
    // The router is handed to the page as soon as the rows can answer: the
    // start's background steps (the voice keys' grabs, each a round trip to
    // the main thread, and the sweep of stale drafts) run after it.
    bool published = false;
    auto publish = [shell, &published] {
      if (published) return;
      published = true;
      auto* application = new startup::Application(*shell);
      post_to_main([shell, application] {
        shell->set_router([application](commands::Invocation&& inv) { application->router().route(std::move(inv)); });
        bench_mark("core-ready");
      });
    };
    startup::SetupOptions own = options;
    own.commands_ready = publish;
    auto setup = startup::setup_core(*shell, own);
    if (!setup.ok()) {
      platform::record_panic("Failed to setup app: " + setup.error().text(), __FILE__, __LINE__, 0);
      std::fflush(nullptr);
      _exit(101);
    }
    publish();
  });

  bench_mark("loop-start");
  int code = shell->run_loop();
  mark_loop_ended();
  // Exit steps registered by the start-up run only once it has finished.
  core_start.join();
  app::on_app_exit(*shell, app::RunEvent::Exit);
  // Worker threads may still run commands; the process ends here without
  // waiting for them, as the loop's end means the program's end.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace brinvel::gtk
