/*
 * Keeps child webviews as in-memory records: operations on a view change its record or note the
 * request, and nothing is rendered or fetched. The views, the cookies and the registered handlers
 * are guarded by mu_. Page events go through load, and registered handlers are copied under the
 * lock and called after it is released, so they may call back into this object. Tests of state
 * from another thread can block in wait, which changed_ wakes. A view must be added under an
 * existing window before other calls can find its label.
 */
#include "headless/child_views.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/casefold.h"

namespace brinvel::shell {

namespace {
ShellStatus missing(const std::string& label) { return err("webview `" + label + "` not found"); }

// Whether the store would send the cookie with a request to the address, as
// a browser's cookie store decides it: the host matches the cookie's domain
// or ends in "." and it, the path starts with the cookie's path at a "/"
// boundary, and a secure cookie goes to https only. The records stand in for
// the engine's store, so an address must read only what the engine would give.
bool cookie_applies(const Cookie& c, std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = text::fold_ascii(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first of these; with none of them, the rest of the address is all
  // authority.
  const auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host_part = authority;
  // A bracketed IPv6 host has colons of its own, so "[::1]:8080" is cut after the bracket and
  // gives "[::1]". Without a closing bracket, npos + 1 wraps to 0 and the host is empty, which
  // matches no cookie.
  if (!host_part.empty() && host_part.front() == '[') {
    host_part = host_part.substr(0, host_part.find(']') + 1);
  } else if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
    host_part = host_part.substr(0, colon);
  }
  const std::string host = text::fold_ascii(host_part);
  std::string path = "/";
  if (path_at != std::string_view::npos && rest[path_at] == '/') {
    std::string_view p = rest.substr(path_at);
    path = std::string(p.substr(0, p.find_first_of("?#")));
  }
  std::string domain = text::fold_ascii(c.domain);
  // ".example.com" and "example.com" mean the same here; a cookie left with no domain applies
  // nowhere.
  if (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  if (domain.empty()) return false;
  // The character before the suffix must be a dot. For domain "example.com" (11 characters),
  // "app.example.com" has "." at 15 - 11 - 1 = 3 and matches, while "badexample.com" has "d" at 2
  // and does not.
  const bool domain_ok = host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                                            host[host.size() - domain.size() - 1] == '.');
  if (!domain_ok) return false;
  const std::string cookie_path = c.path.empty() ? "/" : c.path;
  // Cookie path "/docs" covers "/docs" and "/docs/a" but not "/docsier". The index is in range:
  // equal paths were accepted first, so a path that starts with the cookie's is longer than it.
  const bool path_ok = path == cookie_path ||
                       (path.starts_with(cookie_path) &&
                        (cookie_path.back() == '/' || path[cookie_path.size()] == '/'));
  if (!path_ok) return false;
  return !c.secure || scheme == "https";
}
}  // namespace

// The caller must hold mu_, and the pointer is good only while it does: adding or erasing a view
// can move the records.
HeadlessChildViews::View* HeadlessChildViews::find_locked(const std::string& label) {
  for (auto& [l, v] : views_)
    if (l == label) return &v;
  return nullptr;
}

// Fails when the host window is missing or the label is taken; labels are unique across all
// windows, not per window.
ShellStatus HeadlessChildViews::add(const ChildViewOptions& options) {
  if (!app_.get_window(options.host)) return err("window `" + options.host + "` not found");
  std::lock_guard lk(mu_);
  if (find_locked(options.label)) return err("a webview with label `" + options.label + "` already exists");
  View v;
  v.options = options;
  v.bounds = options.bounds;
  v.url = options.url;
  v.shown = true;
  v.user_agent = options.user_agent;
  // focused counts focus requests, so a view opened with focus starts at one and focus() adds to
  // it.
  if (options.focus) v.focused = 1;
  views_.emplace_back(options.label, std::move(v));
  return ok_unit();
}

bool HeadlessChildViews::exists(const std::string& label) {
  std::lock_guard lk(mu_);
  return find_locked(label) != nullptr;
}

std::vector<std::string> HeadlessChildViews::labels() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [l, v] : views_) out.push_back(l);
  return out;
}

// Runs body under mu_ with v as the found view, then wakes waiters; an unknown label returns
// before body. It relies on a parameter named label. Statements in body are separated by
// semicolons, since a comma outside parentheses would split the macro argument.
#define CHILD_OP(body)                        \
  std::lock_guard lk(mu_);                    \
  View* v = find_locked(label);               \
  if (!v) return missing(label);              \
  body;                                       \
  changed_.notify_all();                      \
  return ok_unit()

ShellStatus HeadlessChildViews::set_bounds(const std::string& label, Rect bounds) { CHILD_OP(v->bounds = bounds); }
ShellStatus HeadlessChildViews::show(const std::string& label) { CHILD_OP(v->shown = true); }
ShellStatus HeadlessChildViews::focus(const std::string& label) { CHILD_OP(++v->focused); }
// The script is recorded, not run. It and its failure callback are pushed under one lock, so the
// two lists line up by position.
ShellStatus HeadlessChildViews::eval(const std::string& label, const std::string& script, ScriptFailed failed) {
  CHILD_OP(v->scripts.push_back(script); v->script_failed.push_back(std::move(failed)));
}
// peer's words: the script parser's message
std::optional<std::string> HeadlessChildViews::syntax_error(const std::string& script) {
  // The parser is copied out so that it runs without the lock; with none set, no error is
  // reported.
  std::function<std::optional<std::string>(const std::string&)> check;
  {
    std::lock_guard lk(mu_);
    check = parser;
  }
  return check ? check(script) : std::nullopt;
}
ShellStatus HeadlessChildViews::toggle_devtools(const std::string& label) {
  CHILD_OP(v->devtools_open = !v->devtools_open);
}
// No script removes the key, and a key that was not there is no failure.
ShellStatus HeadlessChildViews::set_page_script(const std::string& label, const std::string& key,
                                                const std::optional<std::string>& script) {
  CHILD_OP(if (script) v->page_scripts[key] = *script; else v->page_scripts.erase(key));
}
// chooser_files is the standing answer that open_file_chooser reads, and no value withdraws it;
// chooser_answers keeps the whole sequence, withdrawals included.
ShellStatus HeadlessChildViews::answer_file_chooser(const std::string& label,
                                                    const std::optional<std::vector<std::string>>& files) {
  CHILD_OP(v->chooser_files = files; v->chooser_answers.push_back(files));
}
ShellStatus HeadlessChildViews::set_user_agent(const std::string& label, const std::optional<std::string>& user_agent) {
  CHILD_OP(v->user_agent = user_agent);
}
#undef CHILD_OP

ShellStatus HeadlessChildViews::toggle_window_devtools(const std::string& window) {
  if (!app_.get_window(window)) return err("window `" + window + "` not found");
  std::lock_guard lk(mu_);
  // A window not seen before starts as false, so its first toggle opens the tools.
  window_devtools_[window] = !window_devtools_[window];
  return ok_unit();
}

// The record is erased before the Closed event goes out, so a handler that looks the label up no
// longer finds it and may add it again. The lock is released first because load takes it too.
ShellStatus HeadlessChildViews::close(const std::string& label) {
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(views_.begin(), views_.end(), [&](auto& p) { return p.first == label; });
    if (it == views_.end()) return missing(label);
    views_.erase(it);
  }
  changed_.notify_all();
  load(label, PageLoad::Closed);
  return ok_unit();
}

ShellResult<std::string> HeadlessChildViews::url(const std::string& label) {
  std::lock_guard lk(mu_);
  View* v = find_locked(label);
  // missing gives a ShellStatus, so its error is wrapped again for this result type.
  if (!v) return err(missing(label).error());
  return v->url;
}

// Handlers add up here, whereas the other on_ setters replace the one before.
void HeadlessChildViews::on_host_closed(std::function<void(const std::string&)> handler) {
  std::lock_guard lk(mu_);
  handlers_.push_back(std::move(handler));
}

// All views share one cookie list; the label only has to name an existing view.
ShellStatus HeadlessChildViews::set_cookie(const std::string& label, const Cookie& cookie) {
  std::lock_guard lk(mu_);
  if (!find_locked(label)) return err("webview `" + label + "` not found");
  // A cookie of the same name, domain and path replaces the earlier one.
  std::erase_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  cookies_.push_back(cookie);
  return ok_unit();
}

ShellResult<std::vector<Cookie>> HeadlessChildViews::cookies(const std::string& label,
                                                             const std::optional<std::string>& url) {
  std::lock_guard lk(mu_);
  if (!find_locked(label)) return err("webview `" + label + "` not found");
  // Without an address the whole list is returned, with no domain, path or secure check.
  if (!url) return cookies_;
  std::vector<Cookie> out;
  for (auto& c : cookies_)
    if (cookie_applies(c, *url)) out.push_back(c);
  return out;
}

// Returns a copy, so the caller can read it without the lock while the view changes or closes.
std::optional<HeadlessChildViews::View> HeadlessChildViews::view(const std::string& label) const {
  std::lock_guard lk(mu_);
  for (auto& [l, v] : views_)
    if (l == label) return v;
  return std::nullopt;
}

// Returns true only if ready accepted the view within the limit. The condition is checked before
// any blocking, so a state already reached returns at once. ready is called with mu_ held.
bool HeadlessChildViews::wait(const std::string& label, const std::function<bool(const View&)>& ready,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  bool gone = false;
  const bool met = changed_.wait_for(lk, limit, [&] {
    for (auto& [l, v] : views_)
      if (l == label) return ready(v);
    // A missing view ends the wait instead of using up the limit; gone then turns the result to
    // false.
    gone = true;
    return true;
  });
  return met && !gone;
}

// Changes the address only: no page events are sent, unlike load_address, and an unknown label is
// ignored.
void HeadlessChildViews::navigate(const std::string& label, const std::string& url) {
  std::lock_guard lk(mu_);
  if (View* v = find_locked(label)) v->url = url;
  changed_.notify_all();
}

void HeadlessChildViews::drop(const std::string& label) { (void)close(label); }

void HeadlessChildViews::on_page_load(PageLoadHandler handler) {
  std::lock_guard lk(mu_);
  page_load_ = std::move(handler);
}

void HeadlessChildViews::load(const std::string& label, PageLoad phase) {
  PageLoadEvent e;
  e.phase = phase;
  load(label, e);
}

// An event is delivered whether or not the label still has a view, which close and host_closed
// depend on to report Closed.
void HeadlessChildViews::load(const std::string& label, const PageLoadEvent& event) {
  PageLoadHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = page_load_;
  }
  if (handler) handler(label, event);
}

ShellStatus HeadlessChildViews::set_dialog_policy(const std::string& label, const DialogPolicy& policy) {
  std::lock_guard lk(mu_);
  View* v = find_locked(label);
  if (!v) return missing(label);
  v->dialog_policy = policy;
  return ok_unit();
}

ShellStatus HeadlessChildViews::stop_loading(const std::string& label) {
  std::lock_guard lk(mu_);
  View* v = find_locked(label);
  if (!v) return missing(label);
  // Only the request is counted; no page event follows.
  ++v->stops;
  return ok_unit();
}

// Nothing is fetched here: the address's document takes the view at once.
ShellStatus HeadlessChildViews::load_address(const std::string& label, const std::string& url) {
  {
    std::lock_guard lk(mu_);
    View* v = find_locked(label);
    if (!v) return missing(label);
    v->loaded.push_back(url);
    v->url = url;
  }
  changed_.notify_all();
  // The record already holds the new address when Started is sent. The three phases are sent in
  // order without looking the view up again, so they continue even if a handler closes it.
  load(label, PageLoad::Started);
  PageLoadEvent committed;
  committed.phase = PageLoad::Committed;
  committed.url = url;
  load(label, committed);
  load(label, PageLoad::Finished);
  return ok_unit();
}

void HeadlessChildViews::on_dialog(DialogHandler handler) {
  std::lock_guard lk(mu_);
  dialog_ = std::move(handler);
}

void HeadlessChildViews::on_file_chooser(FileChooserHandler handler) {
  std::lock_guard lk(mu_);
  chooser_ = std::move(handler);
}

DialogNotice HeadlessChildViews::dialog(const std::string& label, const std::string& kind, const std::string& message) {
  DialogNotice n;
  n.label = label;
  n.kind = kind;
  n.message = message;
  DialogHandler handler;
  {
    std::lock_guard lk(mu_);
    // An unknown label still produces a notice, not accepted and with no address filled in.
    View* v = find_locked(label);
    // A password prompt is never answered with one.
    n.accepted = v && kind != "password" && v->dialog_policy.accept;
    if (v) n.url = v->url;
    handler = dialog_;
  }
  if (handler) handler(n);
  return n;
}

// Stays silent when the view is missing or has no standing answer; otherwise the handler is told,
// even if no files could be given.
void HeadlessChildViews::open_file_chooser(const std::string& label, bool multiple) {
  FileChooserNotice n;
  n.label = label;
  n.multiple = multiple;
  FileChooserHandler handler;
  {
    std::lock_guard lk(mu_);
    View* v = find_locked(label);
    if (!v || !v->chooser_files) return;
    auto files = *v->chooser_files;
    // Two prepared files for a chooser that takes one are not cut down to the first: files is left
    // as it was. With multiple set, both are passed on.
    if (files.size() <= 1 || multiple) n.files = std::move(files);
    handler = chooser_;
  }
  if (handler) handler(n);
}

void HeadlessChildViews::on_failure_page(FailurePageHandler handler) {
  std::lock_guard lk(mu_);
  failure_page_ = std::move(handler);
}

// Reports the failed load, asks the handler for a page to show instead, and finishes that load.
// Only if a page was given does a second Started, Committed, Finished round follow, marked
// failure_page and carrying the failed address.
void HeadlessChildViews::fail(const std::string& label, const PageLoadEvent& failed) {
  load(label, failed);
  FailurePageHandler handler;
  {
    std::lock_guard lk(mu_);
    handler = failure_page_;
  }
  std::optional<std::string> page = handler ? handler(label, failed) : std::nullopt;
  load(label, PageLoad::Finished);
  if (!page) return;
  {
    std::lock_guard lk(mu_);
    // Looked up again because the handlers ran without the lock and may have closed the view.
    View* v = find_locked(label);
    if (!v) return;
    v->failure_pages.push_back(*page);
    v->url = failed.url;
  }
  load(label, PageLoad::Started);
  PageLoadEvent committed;
  committed.phase = PageLoad::Committed;
  committed.url = failed.url;
  committed.failure_page = true;
  load(label, committed);
  load(label, PageLoad::Finished);
}

void HeadlessChildViews::on_popup(PopupHandlers handlers) {
  std::lock_guard lk(mu_);
  popup_ = std::move(handlers);
}

// Returns the new view's label, or nothing when the opener is unknown, no decide handler is set,
// it declines, or add refuses, for instance over a label in use. opened is called only once the
// view exists and Started has been sent.
std::optional<std::string> HeadlessChildViews::open_popup(const std::string& opener, const std::string& url) {
  PopupHandlers handlers;
  std::string host;
  {
    std::lock_guard lk(mu_);
    View* v = find_locked(opener);
    if (!v) return std::nullopt;
    host = v->options.host;
    handlers = popup_;
  }
  if (!handlers.decide) return std::nullopt;
  PopupRequest request{opener, url};
  auto options = handlers.decide(request);
  if (!options) return std::nullopt;
  // The popup goes in its opener's window and at the requested address, whatever decide put in
  // these two fields.
  options->host = host;
  options->url = url;
  if (!add(*options).ok()) return std::nullopt;
  load(options->label, PageLoad::Started);
  if (handlers.opened) handlers.opened(request, options->label);
  return options->label;
}

// Labels are collected before the views are erased, as Closed must still be sent for each. The
// order is views, then the window if it still exists, then the handlers, so by the time those run
// the host's views are off the list.
void HeadlessChildViews::host_closed(const std::string& host) {
  std::vector<std::function<void(const std::string&)>> handlers;
  std::vector<std::string> gone;
  {
    std::lock_guard lk(mu_);
    for (auto& [l, v] : views_)
      if (v.options.host == host) gone.push_back(l);
    std::erase_if(views_, [&](auto& p) { return p.second.options.host == host; });
    handlers = handlers_;
  }
  for (auto& l : gone) load(l, PageLoad::Closed);
  if (auto w = app_.get_window(host)) (void)w->destroy();
  for (auto& h : handlers) h(host);
}

}  // namespace brinvel::shell
