// Tab web views over a window. The window's own web view moves into a
// GtkOverlay on the first tab; every tab is an overlay child placed at its
// rectangle (inactive tabs far outside, so they keep running). Each data
// directory gets a web context of its own, with its own network process and
// proxy, and without the application's protocols: a tab's page can neither
// load the interface's files nor the workbench's assets. Tab pages get the
// page bridge with their own label and token, so the invoke guard knows a tab
// is calling and lets it reach nothing but the report commands.
#include "window/child_views.h"

#include <chrono>
#include <cmath>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "base/casefold.h"
#include "base/log.h"
#include "shell/engine_loads.h"
#include "window/gtk_shell.h"
#include "window/main_thread.h"

namespace brinvel::gtk {

namespace {

constexpr const char* kTarget = "brinvel_lib::shell";
constexpr const char* kOverlayKey = "brinvel-overlay";
constexpr const char* kRectKey = "brinvel-rect";
constexpr const char* kHandlerName = "brinvel";
constexpr const char* kDownloadsKey = "brinvel-downloads";
constexpr const char* kDownloadOursKey = "brinvel-download-ours";
constexpr const char* kDownloadFailedKey = "brinvel-download-failed";
// The script world of the program's own questions to a page.
constexpr const char* kProgramWorld = "brinvel";
constexpr const char* kMetaRefreshScript =
    "(function(){var m=document.querySelector('meta[http-equiv=\"refresh\" i]');"
    "return m?String(m.getAttribute('content')||''):'';})()";

struct View {
  WebKitWebView* view = nullptr;
  std::string host;
  std::string token;
  std::string label;
  bool inspector_open = false;
  // The scripts added after the view was made, by key; each holds a reference.
  std::map<std::string, WebKitUserScript*> keyed_scripts;
  // The answer the file choosers get until it is taken back; none: the
  // person is asked.
  std::optional<std::vector<std::string>> chooser_files;
  shell::DialogPolicy dialogs;
  // The load under way as told: begun and not yet ended, whether its
  // document took the view, whether its failure was told, and whether the
  // engine has yet to begin the load the program asked for.
  shell::EngineLoads loads;
  // A password prompt of this load was refused.
  bool password_refused = false;
  // The load under way was stopped on purpose: its end is no refusal.
  bool stopped = false;
  // The address of the document shown, and when the view last loaded it
  // again after its page's process ended.
  std::string shown;
  std::chrono::steady_clock::time_point revived{};
  // Where the load under way was last redirected to.
  std::string redirected_to;
  // The failure told of the load under way, whether the page for it was
  // asked for already, and whether the load under way is that page.
  std::optional<shell::PageLoadEvent> told;
  bool failure_page_asked = false;
  bool failure_page_loading = false;
  // The address the load under way began with.
  std::string requested;
};

class GtkChildViews : public shell::ChildViews, public std::enable_shared_from_this<GtkChildViews> {
 public:
  explicit GtkChildViews(GtkApp& app) : app_(app) {}

  shell::ShellStatus add(const shell::ChildViewOptions& o) override {
    std::optional<std::string> failure;
    bool ran = run_on_main_sync([&] { failure = add_on_main(o); });
    if (!ran) return err(std::string("the event loop has ended"));
    if (failure) return err(*failure);
    return ok_unit();
  }

  bool exists(const std::string& label) override {
    std::lock_guard lk(mu_);
    return views_.count(label) > 0;
  }

  std::vector<std::string> labels() override {
    std::lock_guard lk(mu_);
    return order_;
  }

  shell::ShellStatus set_bounds(const std::string& label, shell::Rect r) override {
    return op(label, [r](View& v) {
      auto* rect = static_cast<shell::Rect*>(g_object_get_data(G_OBJECT(v.view), kRectKey));
      if (rect) *rect = r;
      if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(v.view))) gtk_widget_queue_resize(parent);
    });
  }
  shell::ShellStatus show(const std::string& label) override {
    return op(label, [](View& v) { gtk_widget_show(GTK_WIDGET(v.view)); });
  }
  shell::ShellStatus focus(const std::string& label) override {
    return op(label, [](View& v) { gtk_widget_grab_focus(GTK_WIDGET(v.view)); });
  }
  shell::ShellStatus close(const std::string& label) override {
    return op(label, [](View& v) { gtk_widget_destroy(GTK_WIDGET(v.view)); });
  }
  shell::ShellResult<std::string> url(const std::string& label) override {
    std::string out;
    auto r = op(label, [&out](View& v) {
      const char* uri = webkit_web_view_get_uri(v.view);
      out = uri ? uri : "";
    });
    if (!r.ok()) return err(r.error());
    return out;
  }
  shell::ShellStatus eval(const std::string& label, const std::string& script, shell::ScriptFailed failed) override {
    return op(label, [&script, &failed](View& v) {
      if (!failed) {
        webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        return;
      }
      webkit_web_view_evaluate_javascript(v.view, script.c_str(), -1, nullptr, nullptr, nullptr, on_evaluated,
                                          new shell::ScriptFailed(failed));
    });
  }
  // The same engine's parser in a context of the program's own: no page, no
  // document, no listener hears what does not parse. Asked on the main
  // thread, where every other engine call is made.
  // peer's words: the engine's parser's message
  std::optional<std::string> syntax_error(const std::string& script) override {
    std::optional<std::string> why;
    (void)run_on_main_sync([&] {
      static JSCContext* context = jsc_context_new();
      JSCException* e = nullptr;
      auto result = jsc_context_check_syntax(context, script.c_str(), static_cast<gssize>(script.size()),
                                             JSC_CHECK_SYNTAX_MODE_SCRIPT, nullptr, 1, &e);
      // Out of memory or stack the parser says nothing of the script: the
      // page is left to tell.
      if (result != JSC_CHECK_SYNTAX_RESULT_SUCCESS && result != JSC_CHECK_SYNTAX_RESULT_OUT_OF_MEMORY_ERROR &&
          result != JSC_CHECK_SYNTAX_RESULT_STACK_OVERFLOW_ERROR) {
        const char* name = e ? jsc_exception_get_name(e) : nullptr;
        const char* message = e ? jsc_exception_get_message(e) : nullptr;
        // The engine's own words, as the page would hear them ("name: message").
        why = (name && *name ? std::string(name) + ": " : std::string()) + (message ? message : "");
      }
      if (e) g_object_unref(e);
    });
    return why;
  }
  // The engine's outcome of a script: only a script of the page's own (one
  // that did not parse or threw) is told; the view going away is not.
  static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<shell::ScriptFailed> failed(static_cast<shell::ScriptFailed*>(data));
    GError* e = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &e);
    if (value) g_object_unref(value);
    if (!e) return;
    if (e->domain == WEBKIT_JAVASCRIPT_ERROR) (*failed)(e->message ? e->message : "");
    g_error_free(e);
  }
  shell::ShellStatus toggle_devtools(const std::string& label) override {
    return op(label, [](View& v) {
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(v.view);
      if (v.inspector_open) webkit_web_inspector_close(inspector);
      else webkit_web_inspector_show(inspector);
      v.inspector_open = !v.inspector_open;
    });
  }
  shell::ShellStatus set_page_script(const std::string& label, const std::string& key,
                                     const std::optional<std::string>& script) override {
    return op(label, [&](View& v) {
      WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(v.view);
      if (auto it = v.keyed_scripts.find(key); it != v.keyed_scripts.end()) {
        webkit_user_content_manager_remove_script(ucm, it->second);
        webkit_user_script_unref(it->second);
        v.keyed_scripts.erase(it);
      }
      if (!script) return;
      WebKitUserScript* us = webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      v.keyed_scripts[key] = us;  // the reference the view keeps
    });
  }
  shell::ShellStatus answer_file_chooser(const std::string& label,
                                         const std::optional<std::vector<std::string>>& files) override {
    return op(label, [&files](View& v) { v.chooser_files = files; });
  }
  shell::ShellStatus set_dialog_policy(const std::string& label, const shell::DialogPolicy& policy) override {
    return op(label, [&policy](View& v) { v.dialogs = policy; });
  }
  shell::ShellStatus stop_loading(const std::string& label) override {
    return op(label, [](View& v) {
      v.stopped = v.loads.loading();
      webkit_web_view_stop_loading(v.view);
    });
  }
  shell::ShellStatus load_address(const std::string& label, const std::string& url) override {
    auto asked = op(label, [&url](View& v) {
      begin_asked_load(v, url);
      webkit_web_view_load_uri(v.view, url.c_str());
    });
    // Told begun now: the engine reports the start only later, after what it
    // still had to tell of the load this one replaces.
    if (asked.ok()) tell_page(label, shell::PageLoad::Started);
    return asked;
  }
  void on_dialog(shell::DialogHandler handler) override {
    std::lock_guard lk(mu_);
    dialog_handler_ = std::move(handler);
  }
  void on_file_chooser(shell::FileChooserHandler handler) override {
    std::lock_guard lk(mu_);
    chooser_handler_ = std::move(handler);
  }
  shell::ShellStatus set_user_agent(const std::string& label, const std::optional<std::string>& ua) override {
    return op(label, [&ua](View& v) {
      webkit_settings_set_user_agent(webkit_web_view_get_settings(v.view), ua ? ua->c_str() : nullptr);
    });
  }
  shell::ShellStatus toggle_window_devtools(const std::string& window) override {
    auto w = app_.get_window(window);
    if (!w) return err("window `" + window + "` not found");
    auto shell_window = std::static_pointer_cast<GtkShellWindow>(w);
    bool ok = false;
    bool ran = run_on_main_sync([&] {
      WebKitWebView* view = shell_window->web_view();
      if (!view) return;
      ok = true;
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
      if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
      else webkit_web_inspector_show(inspector);
    });
    if (!ran) return err(std::string("the event loop has ended"));
    if (!ok) return err("window `" + window + "` has been destroyed");
    return ok_unit();
  }
  shell::ShellStatus set_cookie(const std::string& label, const shell::Cookie& c) override {
    auto done = std::make_shared<std::promise<std::string>>();  // empty text: written
    auto answer = done->get_future();
    auto r = op(label, [&c, done](View& v) {
      std::string domain = c.domain;
      if (domain.empty()) {
        const char* uri = webkit_web_view_get_uri(v.view);
        GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr;
        if (parsed && g_uri_get_host(parsed)) domain = g_uri_get_host(parsed);
        if (parsed) g_uri_unref(parsed);
      }
      if (domain.empty()) {
        done->set_value("the cookie has no domain and the page no host");
        return;
      }
      SoupCookie* cookie =
          soup_cookie_new(c.name.c_str(), c.value.c_str(), domain.c_str(), c.path.empty() ? "/" : c.path.c_str(), -1);
      soup_cookie_set_secure(cookie, c.secure);
      soup_cookie_set_http_only(cookie, c.http_only);
      if (c.expires) {
        GDateTime* t = g_date_time_new_from_unix_utc(*c.expires);
        if (t) {
          soup_cookie_set_expires(cookie, t);
          g_date_time_unref(t);
        }
      }
      if (c.same_site) {
        soup_cookie_set_same_site_policy(cookie, *c.same_site == "Strict" ? SOUP_SAME_SITE_POLICY_STRICT
                                                 : *c.same_site == "Lax"  ? SOUP_SAME_SITE_POLICY_LAX
                                                                          : SOUP_SAME_SITE_POLICY_NONE);
      }
      auto* holder = new std::shared_ptr<std::promise<std::string>>(done);
      webkit_cookie_manager_add_cookie(
          cookie_manager(v.view), cookie, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> h(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            GError* e = nullptr;
            if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), res, &e)) {
              (*h)->set_value("");
            } else {
              (*h)->set_value(e ? e->message : "the cookie store refused the cookie");
              if (e) g_error_free(e);
            }
          },
          holder);
      soup_cookie_free(cookie);
    });
    if (!r.ok()) return r;
    if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      return err(std::string("the cookie store did not answer"));
    auto why = answer.get();
    if (!why.empty()) return err(why);
    return ok_unit();
  }
  shell::ShellResult<std::vector<shell::Cookie>> cookies(const std::string& label,
                                                         const std::optional<std::string>& url) override {
    using Answer = CookieAnswer;
    auto done = std::make_shared<std::promise<Answer>>();
    auto answer = done->get_future();
    auto r = op(label, [&url, done](View& v) {
      auto* holder = new std::shared_ptr<std::promise<Answer>>(done);
      if (url) {
        webkit_cookie_manager_get_cookies(
            cookie_manager(v.view), url->c_str(), nullptr,
            [](GObject* s, GAsyncResult* res, gpointer d) { finish_list(s, res, d, false); }, holder);
      } else {
        webkit_cookie_manager_get_all_cookies(
            cookie_manager(v.view), nullptr,
            [](GObject* s, GAsyncResult* res, gpointer d) { finish_list(s, res, d, true); }, holder);
      }
    });
    if (!r.ok()) return err(r.error());
    if (answer.wait_for(std::chrono::seconds(15)) != std::future_status::ready)
      return err(std::string("the cookie store did not answer"));
    auto got = answer.get();
    if (!got.second.empty()) return err(got.second);
    return got.first;
  }
  void on_host_closed(std::function<void(const std::string&)> handler) override {
    std::lock_guard lk(mu_);
    host_handlers_.push_back(std::move(handler));
  }
  void on_download(shell::DownloadHandler handler) override {
    {
      std::lock_guard lk(mu_);
      download_handler_ = std::move(handler);
    }
    // The windows' pages share the application's context; each tab data
    // directory has its own, watched from its creation on. The caller (the
    // browser's start-up step) needs nothing back, so it does not wait for a
    // main thread WebKit's start may hold: the watching is posted. A context
    // made before the post runs is in contexts_ by then; one made after it
    // sees the handler stored above and is watched at its creation.
    post_to_main([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->watch_downloads(self->app_.web_context());
      for (auto& [dir, ctx] : self->contexts_) self->watch_downloads(ctx);
    });
  }

  void on_page_load(shell::PageLoadHandler handler) override {
    std::lock_guard lk(mu_);
    page_load_ = std::move(handler);
  }
  void on_popup(shell::PopupHandlers handlers) override {
    std::lock_guard lk(mu_);
    popup_ = std::move(handlers);
  }
  void on_failure_page(shell::FailurePageHandler handler) override {
    std::lock_guard lk(mu_);
    failure_page_ = std::move(handler);
  }

  WebKitWebView* web_view_on_main(const std::string& label) {
    std::lock_guard lk(mu_);
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.view;
  }

 private:
  static WebKitCookieManager* cookie_manager(WebKitWebView* view) {
    return webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
  }
  static shell::Cookie to_record(SoupCookie* c) {
    shell::Cookie out;
    out.name = soup_cookie_get_name(c) ? soup_cookie_get_name(c) : "";
    out.value = soup_cookie_get_value(c) ? soup_cookie_get_value(c) : "";
    out.domain = soup_cookie_get_domain(c) ? soup_cookie_get_domain(c) : "";
    out.path = soup_cookie_get_path(c) ? soup_cookie_get_path(c) : "";
    out.secure = soup_cookie_get_secure(c);
    out.http_only = soup_cookie_get_http_only(c);
    switch (soup_cookie_get_same_site_policy(c)) {
      case SOUP_SAME_SITE_POLICY_STRICT: out.same_site = "Strict"; break;
      case SOUP_SAME_SITE_POLICY_LAX: out.same_site = "Lax"; break;
      case SOUP_SAME_SITE_POLICY_NONE: out.same_site = "None"; break;
    }
    if (GDateTime* t = soup_cookie_get_expires(c)) out.expires = g_date_time_to_unix(t);
    return out;
  }
  using CookieAnswer = std::pair<std::vector<shell::Cookie>, std::string>;
  static void finish_list(GObject* source, GAsyncResult* res, gpointer data, bool all) {
    std::unique_ptr<std::shared_ptr<std::promise<CookieAnswer>>> h(
        static_cast<std::shared_ptr<std::promise<CookieAnswer>>*>(data));
    GError* e = nullptr;
    auto* m = WEBKIT_COOKIE_MANAGER(source);
    GList* list = all ? webkit_cookie_manager_get_all_cookies_finish(m, res, &e)
                      : webkit_cookie_manager_get_cookies_finish(m, res, &e);
    CookieAnswer out;
    if (e) {
      out.second = e->message;
      g_error_free(e);
    }
    for (GList* it = list; it; it = it->next) out.first.push_back(to_record(static_cast<SoupCookie*>(it->data)));
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*h)->set_value(std::move(out));
  }

  shell::ShellStatus op(const std::string& label, const std::function<void(View&)>& work) {
    bool found = false;
    bool ran = run_on_main_sync([&] {
      View* v = nullptr;
      {
        std::lock_guard lk(mu_);
        auto it = views_.find(label);
        if (it != views_.end()) v = &it->second;
      }
      if (!v) return;
      found = true;
      work(*v);
    });
    if (!ran) return err(std::string("the event loop has ended"));
    if (!found) return err("webview `" + label + "` not found");
    return ok_unit();
  }

  // The overlay of the host window, made on first use.
  GtkOverlay* overlay_of(GtkWindow* window, const std::string& host) {
    if (auto* o = g_object_get_data(G_OBJECT(window), kOverlayKey)) return GTK_OVERLAY(o);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* overlay = gtk_overlay_new();
    if (child) {
      g_object_ref(child);
      gtk_container_remove(GTK_CONTAINER(window), child);
      gtk_container_add(GTK_CONTAINER(overlay), child);
      g_object_unref(child);
    }
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show(overlay);
    g_object_set_data(G_OBJECT(window), kOverlayKey, overlay);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    g_signal_connect_data(overlay, "destroy", G_CALLBACK(on_overlay_destroy), new Ref(weak_from_this(), host), free_ref,
                          GConnectFlags(0));
    return GTK_OVERLAY(overlay);
  }

  // What a signal handler holds: the views (weakly) and a label.
  using Ref = std::pair<std::weak_ptr<GtkChildViews>, std::string>;
  static void free_ref(gpointer data, GClosure*) { delete static_cast<Ref*>(data); }
  static void on_overlay_destroy(GtkWidget*, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    if (auto self = c->first.lock()) self->host_gone(c->second);
  }
  void tell_page(const std::string& label, const shell::PageLoadEvent& event) {
    shell::PageLoadHandler handler;
    {
      std::lock_guard lk(mu_);
      handler = page_load_;
    }
    if (handler) handler(label, event);
  }
  void tell_page(const std::string& label, shell::PageLoad phase) {
    shell::PageLoadEvent e;
    e.phase = phase;
    tell_page(label, e);
  }
  // What a view keeps of the load under way starts afresh with a load.
  static void reset_load(View& v, std::string requested) {
    v.requested = std::move(requested);
    v.password_refused = false;
    v.stopped = false;
    v.redirected_to.clear();
    v.told.reset();
    v.failure_page_asked = false;
  }
  // The program asks the view for `url`; the caller tells it begun.
  static void begin_asked_load(View& v, const std::string& url) {
    v.loads.asked();
    reset_load(v, url);
  }
  // The view of a signal's label under the lock, or null.
  template <class Work>
  static bool with_view(Ref* c, Work work) {
    auto self = c->first.lock();
    if (!self) return false;
    std::lock_guard lk(self->mu_);
    auto it = self->views_.find(c->second);
    if (it == self->views_.end()) return false;
    work(it->second);
    return true;
  }
  // Tells that the load under way ended without its document, once per load.
  void tell_failure(const std::string& label, shell::LoadFailure why, const std::string& url, const std::string& detail,
                    const GError* error = nullptr, bool reloading = false) {
    shell::PageLoadEvent e;
    e.phase = shell::PageLoad::Failed;
    e.failure = why;
    e.url = url;
    e.detail = detail;
    e.reloading = reloading;
    if (error) {
      const char* domain = g_quark_to_string(error->domain);
      e.engine_domain = domain ? domain : "";
      e.engine_code = error->code;
    }
    {
      std::lock_guard lk(mu_);
      auto it = views_.find(label);
      if (it == views_.end() || !it->second.loads.failing()) return;
      it->second.told = e;
    }
    tell_page(label, e);
  }
  // The engine would show its own page for the failed load: the view shows
  // the program's instead, at the failed address (so going back returns to
  // the page before, and the address bar keeps what was asked), when the
  // handler gives one. Asked once per load, never for the failure page's own.
  void offer_failure_page(WebKitWebView* view, const std::string& label, const char* failed_uri) {
    std::optional<shell::PageLoadEvent> failed;
    shell::FailurePageHandler handler;
    std::string requested;
    {
      std::lock_guard lk(mu_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      View& v = it->second;
      if (!v.told || v.failure_page_asked || v.failure_page_loading) return;
      v.failure_page_asked = true;
      failed = v.told;
      handler = failure_page_;
      requested = v.requested;
    }
    if (!handler) return;
    auto html = handler(label, *failed);
    if (!html) return;
    {
      std::lock_guard lk(mu_);
      auto it = views_.find(label);
      if (it == views_.end()) return;
      it->second.failure_page_loading = true;
    }
    // A load sent on to a local address is shown at the address asked for:
    // the page may not stand at the local one.
    std::string address = failed_uri && *failed_uri ? failed_uri : failed->url;
    if (local_address(address) && !requested.empty()) address = requested;
    webkit_web_view_load_alternate_html(view, html->c_str(), address.c_str(), nullptr);
  }
  // The addresses a web page may not be redirected to: the engine refuses
  // them with a stand-in document or an error of its own words.
  static bool local_address(const std::string& url) {
    for (const char* scheme : {"data:", "file:", "javascript:", "about:"})
      if (url.rfind(scheme, 0) == 0) return true;
    return false;
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return;
    switch (event) {
      case WEBKIT_LOAD_STARTED: {
        // The start of a load the program asked for was told when asked, and
        // what was told of it since (a password prompt) stays its own.
        const char* asked = webkit_web_view_get_uri(view);
        bool own = false;
        with_view(c, [&](View& v) {
          own = v.loads.started();
          if (own) reset_load(v, asked ? asked : "");
        });
        if (own) self->tell_page(c->second, shell::PageLoad::Started);
        break;
      }
      case WEBKIT_LOAD_COMMITTED: {
        shell::PageLoadEvent e;
        e.phase = shell::PageLoad::Committed;
        const char* uri = webkit_web_view_get_uri(view);
        e.url = uri ? uri : "";
        bool replaced = false;
        with_view(c, [&](View& v) {
          replaced = v.loads.replaced_load();
          v.loads.committed();
          v.shown = e.url;
          e.failure_page = v.failure_page_loading;
          v.failure_page_loading = false;
        });
        // The program's failure page has no answer of a server behind it,
        // and is no refusal; nor is the document of a load an asked one
        // replaced (what the engine says of the view's address then is the
        // asked load's).
        if (e.failure_page || replaced) {
          self->tell_page(c->second, e);
          break;
        }
        // A redirect the engine would not follow (to data:) commits an empty
        // document of its own, with no answer of the server behind it: the
        // address asked for did not open. Told with the commit, so nobody
        // sees the one without the other.
        WebKitWebResource* main = webkit_web_view_get_main_resource(view);
        WebKitURIResponse* response = main ? webkit_web_resource_get_response(main) : nullptr;
        guint status = response ? webkit_uri_response_get_status_code(response) : 0;
        std::string refused_target;
        with_view(c, [&](View& v) { refused_target = v.redirected_to; });
        bool refused = !refused_target.empty() && refused_target != e.url && local_address(refused_target);
        bool web = e.url.rfind("http:", 0) == 0 || e.url.rfind("https:", 0) == 0;
        // A Refresh header to a local address is refused by the engine in the
        // page, without a word, once the document has loaded: it is the
        // refusal of a redirect as well.
        if (!refused && web && response) {
          SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
          const char* refresh = headers ? soup_message_headers_get_one(headers, "Refresh") : nullptr;
          if (auto target = refresh_target(refresh ? refresh : ""); refused_refresh(target)) {
            refused = true;
            refused_target = target;
          }
        }
        bool stand_in = refused || (status >= 300 && status < 400) || (web && !response);
        if (stand_in) {
          e.refused = true;
          if (refused) e.detail = refused_target;
          shell::PageLoadEvent failed;
          failed.phase = shell::PageLoad::Failed;
          failed.failure = shell::LoadFailure::Dropped;
          failed.url = e.detail.empty() ? e.url : e.detail;
          with_view(c, [&](View& v) {
            (void)v.loads.failing();
            v.told = failed;
          });
        }
        self->tell_page(c->second, e);
        // The engine's stand-in is no page for a person: the failure page
        // takes its place, unless a tool has the failure.
        if (stand_in) self->offer_failure_page(view, c->second, e.url.c_str());
        break;
      }
      case WEBKIT_LOAD_FINISHED: {
        // The end of a load an asked one replaced is no end of the asked one.
        bool ended = false, web = false;
        with_view(c, [&](View& v) {
          bool committed = v.loads.has_committed();
          ended = v.loads.finished();
          web = committed && (v.shown.rfind("http:", 0) == 0 || v.shown.rfind("https:", 0) == 0);
        });
        if (!ended) break;
        if (!web) {
          self->tell_page(c->second, shell::PageLoad::Finished);
          break;
        }
        // A meta refresh to a local address is refused the same way as the
        // header: the document is asked for it (in a world of the program's
        // own, out of the page's reach) before the load's end is told.
        webkit_web_view_evaluate_javascript(view, kMetaRefreshScript, -1, kProgramWorld, nullptr, nullptr,
                                            on_meta_refresh, new Ref(self->weak_from_this(), c->second));
        break;
      }
      case WEBKIT_LOAD_REDIRECTED: {
        const char* to = webkit_web_view_get_uri(view);
        std::string target = to ? to : "";
        with_view(c, [&](View& v) { v.redirected_to = target; });
        break;
      }
    }
  }
  // The address a refresh (header or meta) sends the page to: the `url=`
  // part of "5; url=…", unquoted; empty when there is none.
  static std::string refresh_target(std::string content) {
    std::string lower = text::fold_ascii(content);
    auto at = lower.find("url");
    if (at == std::string::npos) return "";
    auto eq = content.find('=', at);
    if (eq == std::string::npos) return "";
    std::string target = content.substr(eq + 1);
    auto trim = [](std::string& t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(t.begin());
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    };
    trim(target);
    if (!target.empty() && (target.front() == '\'' || target.front() == '"')) {
      char quote = target.front();
      target.erase(target.begin());
      if (auto end = target.find(quote); end != std::string::npos) target.resize(end);
    }
    trim(target);
    for (std::size_t i = 0; i < target.size() && target[i] != ':'; ++i)
      target[i] = text::fold_ascii_byte(target[i]);
    return target;
  }
  // The engine lets a page refresh to about:blank, and to nothing else local.
  static bool refused_refresh(const std::string& target) {
    return local_address(target) && target.rfind("about:", 0) != 0;
  }
  static void on_meta_refresh(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Ref> c(static_cast<Ref*>(data));
    GError* e = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &e);
    std::string content;
    if (value) {
      if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        content = text ? text : "";
        g_free(text);
      }
      g_object_unref(value);
    }
    if (e) g_error_free(e);
    auto self = c->first.lock();
    if (!self) return;
    std::string target = refresh_target(content);
    if (refused_refresh(target)) self->tell_failure(c->second, shell::LoadFailure::Dropped, target, "refresh");
    self->tell_page(c->second, shell::PageLoad::Finished);
  }
  // A load whose error the page's own navigation caused (replaced by
  // another, or turned into a download) is no failure of the address. The
  // load's end is told when the engine is idle again (on_is_loading).
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, const gchar* uri, GError* error, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self || !error) return FALSE;
    bool password = false;
    with_view(c, [&](View& v) { password = v.password_refused; });
    // The refused password prompt ends its load as cancelled: the failure
    // was told with the prompt, and the page for it is shown now.
    if (password && g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      self->offer_failure_page(view, c->second, uri);
      return TRUE;
    }
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      // A load cancelled by the one the program asked for may have been
      // told begun only after that ask: it is not the asked load.
      std::string cancelled = uri ? uri : "";
      with_view(c, [&](View& v) {
        v.loads.cancelled(!v.stopped && v.redirected_to.empty() && cancelled != v.requested);
      });
      return FALSE;
    }
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
      return FALSE;
    // A redirect to a local address (data:, file:) fails with the engine's
    // words for a blocked port: it is the refusal of that address.
    std::string failed = uri ? uri : "";
    bool local = local_address(failed);
    const char* domain = g_quark_to_string(error->domain);
    log::info(kTarget, "[shell] load of " + c->second + " failed: " + (domain ? domain : "") + " " +
                           std::to_string(error->code) + " " + (error->message ? error->message : ""));
    self->tell_failure(c->second,
                       password ? shell::LoadFailure::Password
                                : (local ? shell::LoadFailure::Dropped : shell::LoadFailure::Network),
                       failed, error->message ? error->message : "", error);
    // Never the engine's own error page (English, whatever the person reads):
    // the program's, or the page the tab showed where a tool asked for the
    // load and has the failure in words.
    self->offer_failure_page(view, c->second, uri);
    return TRUE;
  }
  static gboolean on_tls_errors(WebKitWebView* view, const gchar* uri, GTlsCertificate*, GTlsCertificateFlags flags,
                                gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    static const std::pair<GTlsCertificateFlags, const char*> kFlags[] = {
        {G_TLS_CERTIFICATE_UNKNOWN_CA, "unknown-ca"},   {G_TLS_CERTIFICATE_BAD_IDENTITY, "bad-identity"},
        {G_TLS_CERTIFICATE_NOT_ACTIVATED, "not-activated"}, {G_TLS_CERTIFICATE_EXPIRED, "expired"},
        {G_TLS_CERTIFICATE_REVOKED, "revoked"},         {G_TLS_CERTIFICATE_INSECURE, "insecure"},
        {G_TLS_CERTIFICATE_GENERIC_ERROR, "generic"}};
    std::string words;
    for (auto& [flag, word] : kFlags)
      if (flags & flag) words += (words.empty() ? "" : ",") + std::string(word);
    self->tell_failure(c->second, shell::LoadFailure::Certificate, uri ? uri : "", words);
    self->offer_failure_page(view, c->second, uri);
    return TRUE;
  }
  // The engine ended a load without an error and without its document (a
  // redirect to an address a page may not open): told once it is idle, so
  // an error it reports in the same turn is told first.
  static void on_is_loading(WebKitWebView* view, GParamSpec*, gpointer data) {
    if (webkit_web_view_is_loading(view)) return;
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return;
    auto* later = new Ref(self->weak_from_this(), c->second);
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        +[](gpointer d) -> gboolean {
          auto* r = static_cast<Ref*>(d);
          auto me = r->first.lock();
          bool dropped = false, stopped = false;
          std::string url;
          if (me)
            with_view(r, [&](View& v) {
              if (!v.loads.loading() || v.loads.has_committed() || v.loads.replaced_load() ||
                  webkit_web_view_is_loading(v.view))
                return;
              dropped = v.loads.finished();
              stopped = v.stopped;
              const char* uri = webkit_web_view_get_uri(v.view);
              url = uri ? uri : "";
            });
          if (dropped) {
            if (!stopped) me->tell_failure(r->second, shell::LoadFailure::Dropped, url, "");
            me->tell_page(r->second, shell::PageLoad::Finished);
          }
          return G_SOURCE_REMOVE;
        },
        later, [](gpointer d) { delete static_cast<Ref*>(d); });
  }
  // The page's process ended: during a load that had not committed (the
  // engine ends the process of a page redirected to a local file) that load
  // was refused; else the page crashed. Either way the tab
  // loads the page it showed again, so its tools have a page to reach.
  static void on_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return;
    std::string shown, redirected;
    bool revive = false, provisional = false;
    with_view(c, [&](View& v) {
      provisional = v.loads.loading() && !v.loads.has_committed();
      redirected = v.redirected_to;
      v.loads.process_gone();
      shown = v.shown;
      auto now = std::chrono::steady_clock::now();
      revive = !shown.empty() && now - v.revived > std::chrono::seconds(5);
      if (revive) v.revived = now;
    });
    const char* uri = webkit_web_view_get_uri(view);
    std::string url = uri && *uri ? uri : redirected;
    // Told as reloading: whoever waits on the answer (a navigation) waits
    // for the page loaded again, so the next call reaches the new process's
    // document rather than the ended one's.
    self->tell_failure(c->second, provisional ? shell::LoadFailure::Dropped : shell::LoadFailure::Crashed, url, "",
                       nullptr, revive);
    // Reloaded, the tab has no page until the shown one commits again (the
    // engine tells of that load's start only later).
    if (revive) {
      with_view(c, [&](View& v) { begin_asked_load(v, shown); });
      self->tell_page(c->second, shell::PageLoad::Started);
      webkit_web_view_load_uri(view, shown.c_str());
    } else {
      self->tell_page(c->second, shell::PageLoad::Finished);
    }
  }
  void tell_dialog(const shell::DialogNotice& n) {
    shell::DialogHandler handler;
    {
      std::lock_guard lk(mu_);
      handler = dialog_handler_;
    }
    if (handler) handler(n);
  }
  // Every dialog a page raises, in any frame, is answered by the view's
  // policy at once: an engine dialog left open would hold the page's script.
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    shell::DialogPolicy policy;
    with_view(c, [&](View& v) { policy = v.dialogs; });
    shell::DialogNotice n;
    n.label = c->second;
    const char* message = webkit_script_dialog_get_message(dialog);
    n.message = message ? message : "";
    const char* uri = webkit_web_view_get_uri(view);
    n.url = uri ? uri : "";
    n.accepted = policy.accept;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: n.kind = "alert"; break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        n.kind = "confirm";
        webkit_script_dialog_confirm_set_confirmed(dialog, policy.accept);
        break;
      case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
        n.kind = "beforeunload";
        webkit_script_dialog_confirm_set_confirmed(dialog, policy.accept);
        break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: {
        n.kind = "prompt";
        if (policy.accept) {
          const char* fallback = webkit_script_dialog_prompt_get_default_text(dialog);
          std::string text = policy.prompt_text ? *policy.prompt_text : std::string(fallback ? fallback : "");
          webkit_script_dialog_prompt_set_text(dialog, text.c_str());
        }
        break;
      }
    }
    self->tell_dialog(n);
    return TRUE;
  }
  // Printing has no printer to go to: the request is answered (nothing is
  // printed) and told.
  static gboolean on_print(WebKitWebView* view, WebKitPrintOperation*, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    shell::DialogNotice n;
    n.label = c->second;
    n.kind = "print";
    const char* uri = webkit_web_view_get_uri(view);
    n.url = uri ? uri : "";
    with_view(c, [&](View& v) { n.accepted = v.dialogs.accept; });
    self->tell_dialog(n);
    return TRUE;
  }
  // The program has no password to give a site: the prompt is refused at
  // once, and the load is told as failed for it.
  static gboolean on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    shell::DialogNotice n;
    n.label = c->second;
    n.kind = "password";
    const char* realm = webkit_authentication_request_get_realm(request);
    const char* host = webkit_authentication_request_get_host(request);
    n.message = std::string(host ? host : "") + (realm && *realm ? " (" + std::string(realm) + ")" : "");
    const char* uri = webkit_web_view_get_uri(view);
    n.url = uri ? uri : "";
    n.accepted = false;
    with_view(c, [](View& v) { v.password_refused = true; });
    webkit_authentication_request_cancel(request);
    self->tell_dialog(n);
    self->tell_failure(c->second, shell::LoadFailure::Password, n.url, n.message);
    return TRUE;
  }
  // Every file chooser the page opens while an answer waits takes its files
  // (a click may open several); one that takes a single file is closed
  // unanswered rather than given several.
  static gboolean on_run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    std::optional<std::vector<std::string>> files;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->views_.find(c->second);
      if (it == self->views_.end()) return FALSE;
      files = it->second.chooser_files;
    }
    if (!files) return FALSE;
    shell::FileChooserNotice n;
    n.label = c->second;
    n.multiple = webkit_file_chooser_request_get_select_multiple(request);
    if (files->size() > 1 && !n.multiple) {
      webkit_file_chooser_request_cancel(request);
    } else {
      std::vector<const gchar*> paths;
      for (auto& f : *files) paths.push_back(f.c_str());
      paths.push_back(nullptr);
      webkit_file_chooser_request_select_files(request, paths.data());
      n.files = std::move(files);
    }
    shell::FileChooserHandler handler;
    {
      std::lock_guard lk(self->mu_);
      handler = self->chooser_handler_;
    }
    if (handler) handler(n);
    return TRUE;
  }
  static void on_view_destroy(GtkWidget*, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    if (auto self = c->first.lock()) self->forget(c->second);
  }

  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    auto* r = static_cast<shell::Rect*>(g_object_get_data(G_OBJECT(widget), kRectKey));
    if (!r) return FALSE;
    allocation->x = static_cast<int>(std::lround(r->x));
    allocation->y = static_cast<int>(std::lround(r->y));
    allocation->width = std::max(1, static_cast<int>(std::lround(r->width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(r->height)));
    return TRUE;
  }

  WebKitWebContext* context_for(const std::string& dir) {
    auto it = contexts_.find(dir);
    if (it != contexts_.end()) return it->second;
    WebKitWebsiteDataManager* data =
        dir.empty() ? webkit_website_data_manager_new_ephemeral()
                    : webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                                      (dir + "/cache").c_str(), nullptr);
    WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    contexts_[dir] = ctx;
    bool hooked;
    {
      std::lock_guard lk(mu_);
      hooked = static_cast<bool>(download_handler_);
    }
    if (hooked) watch_downloads(ctx);
    return ctx;
  }

  // --- downloads that pages start ----------------------------------------------
  void watch_downloads(WebKitWebContext* ctx) {
    if (!ctx || g_object_get_data(G_OBJECT(ctx), kDownloadsKey)) return;
    g_object_set_data(G_OBJECT(ctx), kDownloadsKey, GINT_TO_POINTER(1));
    g_signal_connect_data(ctx, "download-started", G_CALLBACK(on_download_started), new Ref(weak_from_this(), ""),
                          free_ref, GConnectFlags(0));
  }
  // The label of the tab or window whose page started the download.
  std::optional<std::string> label_of(WebKitWebView* view) {
    if (!view) return std::nullopt;
    {
      std::lock_guard lk(mu_);
      for (auto& [label, v] : views_)
        if (v.view == view) return label;
    }
    for (auto& w : app_.windows()) {
      auto gw = std::dynamic_pointer_cast<GtkShellWindow>(w);
      if (gw && gw->web_view() == view) return gw->label();
    }
    return std::nullopt;
  }
  std::optional<std::string> tell_download(const shell::DownloadNotice& n) {
    shell::DownloadHandler handler;
    {
      std::lock_guard lk(mu_);
      handler = download_handler_;
    }
    return handler ? handler(n) : std::nullopt;
  }
  static std::string download_url(WebKitDownload* d) {
    WebKitURIRequest* request = webkit_download_get_request(d);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
  }
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto self = static_cast<Ref*>(data)->first.lock();
    if (!self) return;
    auto label = self->label_of(webkit_download_get_web_view(download));
    if (!label) return;
    g_signal_connect_data(download, "decide-destination", G_CALLBACK(on_decide_destination),
                          new Ref(self->weak_from_this(), *label), free_ref, GConnectFlags(0));
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError*, gpointer) {
                       g_object_set_data(G_OBJECT(d), kDownloadFailedKey, GINT_TO_POINTER(1));
                     }),
                     nullptr);
    g_signal_connect_data(download, "finished", G_CALLBACK(on_download_finished),
                          new Ref(self->weak_from_this(), *label), free_ref, GConnectFlags(0));
  }
  static gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return FALSE;
    shell::DownloadNotice n;
    n.phase = shell::DownloadNotice::Phase::Requested;
    n.label = c->second;
    n.url = download_url(download);
    n.proposed = suggested ? suggested : "";
    auto path = self->tell_download(n);
    if (!path) return FALSE;  // the engine's own choice
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    if (!uri) return FALSE;
    webkit_download_set_destination(download, uri);
    g_free(uri);
    g_object_set_data(G_OBJECT(download), kDownloadOursKey, GINT_TO_POINTER(1));
    return TRUE;
  }
  static void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self || !g_object_get_data(G_OBJECT(download), kDownloadOursKey)) return;
    shell::DownloadNotice n;
    n.phase = shell::DownloadNotice::Phase::Finished;
    n.label = c->second;
    n.url = download_url(download);
    if (const char* dest = webkit_download_get_destination(download)) {
      if (gchar* file = g_filename_from_uri(dest, nullptr, nullptr)) {
        n.path = std::string(file);
        g_free(file);
      }
    }
    n.success = !g_object_get_data(G_OBJECT(download), kDownloadFailedKey);
    (void)self->tell_download(n);
  }

  static void apply_proxy(WebKitWebContext* ctx, const std::optional<std::string>& proxy, bool loopback) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(ctx);
    if (!proxy) {
      webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    }
    const char* ignore[] = {"localhost", "127.0.0.1", "::1", nullptr};
    WebKitNetworkProxySettings* s = webkit_network_proxy_settings_new(proxy->c_str(), loopback ? nullptr : ignore);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, s);
    webkit_network_proxy_settings_free(s);
  }

  std::optional<std::string> add_on_main(const shell::ChildViewOptions& o) {
    if (exists(o.label)) return "a webview with label `" + o.label + "` already exists";
    GtkOverlay* overlay = host_overlay(o.host);
    if (!overlay) return "window `" + o.host + "` not found";
    WebKitWebView* view = make_view(o, overlay);
    // The engine reports the start of the first load only later: until then
    // the view holds no page a script could reach.
    {
      std::lock_guard lk(mu_);
      if (auto it = views_.find(o.label); it != views_.end()) begin_asked_load(it->second, o.url);
    }
    tell_page(o.label, shell::PageLoad::Started);
    webkit_web_view_load_uri(view, o.url.c_str());
    if (o.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
    log::info(kTarget, "[shell] tab web view " + o.label + " in " + o.host);
    return std::nullopt;
  }

  // The overlay of a host window by its label; null when it is not there.
  GtkOverlay* host_overlay(const std::string& label) {
    auto host = app_.get_window(label);
    GtkWindow* window = host ? std::static_pointer_cast<GtkShellWindow>(host)->gtk_window() : nullptr;
    return window ? overlay_of(window, label) : nullptr;
  }

  // A tab's web view over the overlay, kept under its label.
  WebKitWebView* make_view(const shell::ChildViewOptions& o, GtkOverlay* overlay) {
    View v;
    v.host = o.host;
    v.label = o.label;
    v.token = new_bridge_token();
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect_data(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                          G_CALLBACK(on_message), new Ref(weak_from_this(), o.label), free_ref, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    std::vector<std::string> scripts{bridge_script(o.label, v.token)};
    scripts.insert(scripts.end(), o.init_scripts.begin(), o.init_scripts.end());
    for (const auto& text : scripts) {
      WebKitUserScript* us = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, o.devtools ? TRUE : FALSE);
    // Every window a page opens, with a click or on its own, reaches `create`,
    // where the tab's policy makes it a tab or refuses it, and says so: the
    // engine's own blocker would drop it without a word.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (o.user_agent) webkit_settings_set_user_agent(settings, o.user_agent->c_str());
    WebKitWebContext* ctx = context_for(o.data_dir);
    apply_proxy(ctx, o.proxy, o.proxy_loopback);
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                          "settings", settings, nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);

    auto* rect = new shell::Rect(o.bounds);
    g_object_set_data_full(G_OBJECT(v.view), kRectKey, rect, [](gpointer p) { delete static_cast<shell::Rect*>(p); });
    g_signal_connect_data(v.view, "destroy", G_CALLBACK(on_view_destroy), new Ref(weak_from_this(), o.label), free_ref,
                          GConnectFlags(0));
    g_signal_connect_data(v.view, "load-changed", G_CALLBACK(on_load_changed), new Ref(weak_from_this(), o.label),
                          free_ref, GConnectFlags(0));
    g_signal_connect_data(v.view, "run-file-chooser", G_CALLBACK(on_run_file_chooser),
                          new Ref(weak_from_this(), o.label), free_ref, GConnectFlags(0));
    g_signal_connect_data(v.view, "create", G_CALLBACK(on_create), new Ref(weak_from_this(), o.label), free_ref,
                          GConnectFlags(0));
    struct Hook {
      const char* signal;
      GCallback callback;
    };
    for (const Hook& h : {Hook{"load-failed", G_CALLBACK(on_load_failed)},
                          Hook{"load-failed-with-tls-errors", G_CALLBACK(on_tls_errors)},
                          Hook{"notify::is-loading", G_CALLBACK(on_is_loading)},
                          Hook{"web-process-terminated", G_CALLBACK(on_process_gone)},
                          Hook{"script-dialog", G_CALLBACK(on_script_dialog)}, Hook{"print", G_CALLBACK(on_print)},
                          Hook{"authenticate", G_CALLBACK(on_authenticate)}})
      g_signal_connect_data(v.view, h.signal, h.callback, new Ref(weak_from_this(), o.label), free_ref,
                            GConnectFlags(0));
    gtk_overlay_add_overlay(overlay, GTK_WIDGET(v.view));
    gtk_widget_show(GTK_WIDGET(v.view));
    WebKitWebView* view = v.view;
    {
      std::lock_guard lk(mu_);
      views_[o.label] = std::move(v);
      order_.push_back(o.label);
    }
    return view;
  }

  // A page asks for a window: the program's answer makes it a tab of its
  // own at the address, or refuses it. The engine's window is never made:
  // one it opens for the page takes the opener's scripts and bridge (and so
  // its label), whatever the view is made with, and the tools could not tell
  // the two apart. The page's window.open answers null either way.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) return nullptr;
    shell::PopupRequest request;
    request.opener = c->second;
    WebKitURIRequest* asked = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = asked ? webkit_uri_request_get_uri(asked) : nullptr;
    request.url = uri ? uri : "";
    shell::PopupHandlers handlers;
    std::string host;
    {
      std::lock_guard lk(self->mu_);
      handlers = self->popup_;
      if (auto it = self->views_.find(c->second); it != self->views_.end()) host = it->second.host;
    }
    if (!handlers.decide || host.empty()) return nullptr;
    auto options = handlers.decide(request);
    if (!options) return nullptr;
    options->host = host;
    if (auto failed = self->add_on_main(*options)) {
      log::warn(kTarget, "[shell] pop-up of " + c->second + " not opened: " + *failed);
      return nullptr;
    }
    log::info(kTarget, "[shell] pop-up of " + c->second + " as tab web view " + options->label);
    if (handlers.opened) {
      // Told outside the engine's signal.
      struct Opened {
        shell::PopupHandlers handlers;
        shell::PopupRequest request;
        std::string label;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          +[](gpointer d) -> gboolean {
            auto* o = static_cast<Opened*>(d);
            o->handlers.opened(o->request, o->label);
            return G_SOURCE_REMOVE;
          },
          new Opened{handlers, request, options->label}, [](gpointer d) { delete static_cast<Opened*>(d); });
    }
    return nullptr;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* c = static_cast<Ref*>(data);
    auto self = c->first.lock();
    if (!self) {
      webkit_script_message_reply_return_error_message(reply, "the tab is gone");
      return TRUE;
    }
    std::string token, host, url;
    {
      std::lock_guard lk(self->mu_);
      auto it = self->views_.find(c->second);
      if (it == self->views_.end()) {
        webkit_script_message_reply_return_error_message(reply, "the tab is gone");
        return TRUE;
      }
      token = it->second.token;
      host = it->second.host;
      const char* uri = webkit_web_view_get_uri(it->second.view);
      url = uri ? uri : "";
    }
    // A tab's page is never the window's own web view.
    route_page_message(self->app_, value, reply, token, commands::Caller{host, c->second, url, false});
    return TRUE;
  }

  void forget(const std::string& label) {
    bool had;
    {
      std::lock_guard lk(mu_);
      if (auto it = views_.find(label); it != views_.end())
        for (auto& [key, script] : it->second.keyed_scripts) webkit_user_script_unref(script);
      had = views_.erase(label) > 0;
      std::erase(order_, label);
    }
    if (had) tell_page(label, shell::PageLoad::Closed);
  }

  void host_gone(const std::string& host) {
    std::vector<std::function<void(const std::string&)>> handlers;
    std::vector<std::string> gone;
    {
      std::lock_guard lk(mu_);
      std::erase_if(order_, [&](const std::string& l) {
        auto it = views_.find(l);
        return it != views_.end() && it->second.host == host;
      });
      for (auto& [l, v] : views_)
        if (v.host == host) gone.push_back(l);
      std::erase_if(views_, [&](const auto& p) { return p.second.host == host; });
      handlers = host_handlers_;
    }
    for (auto& l : gone) tell_page(l, shell::PageLoad::Closed);
    for (auto& h : handlers) h(host);
  }

  GtkApp& app_;
  std::mutex mu_;
  std::map<std::string, View> views_;
  std::vector<std::string> order_;
  std::vector<std::function<void(const std::string&)>> host_handlers_;
  std::map<std::string, WebKitWebContext*> contexts_;  // main thread only; they live as long as the program
  shell::DownloadHandler download_handler_;
  shell::PageLoadHandler page_load_;
  shell::DialogHandler dialog_handler_;
  shell::FileChooserHandler chooser_handler_;
  shell::PopupHandlers popup_;
  shell::FailurePageHandler failure_page_;
};

}  // namespace

std::shared_ptr<shell::ChildViews> make_gtk_child_views(GtkApp& app) { return std::make_shared<GtkChildViews>(app); }

WebKitWebView* gtk_child_web_view(shell::ChildViews& views, const std::string& label) {
  auto* gtk = dynamic_cast<GtkChildViews*>(&views);
  return gtk ? gtk->web_view_on_main(label) : nullptr;
}

}  // namespace brinvel::gtk
