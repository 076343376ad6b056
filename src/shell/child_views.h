#pragma once
// Web views placed inside another window: the tabs of the built-in browser.
// Each lives in the host window at a rectangle of logical pixels, runs the
// scripts it was given at the start of every document of its top frame, and
// keeps its cookies and storage in the data directory it was given (views
// with the same directory share them). A child view is not a window: it gets
// no events of the program, and its pages reach the program only through the
// page bridge with the view's own label, so the invoke guard sees who calls.
// The shell registers its implementation as managed state under this type.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/window.h"

namespace brinvel::shell {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct ChildViewOptions {
  std::string host;   // label of the window that holds the view
  std::string label;  // the view's own label; unique among all views
  std::string url;
  Rect bounds;
  // Run at document start in the top frame, in this order.
  std::vector<std::string> init_scripts;
  // Where the view's browsing data lives; empty: the engine's default.
  std::string data_dir;
  // "http://host:port" or "socks5://host:port"; none: no proxy at all (not
  // even the desktop's). Loopback addresses never go through it.
  std::optional<std::string> proxy;
  // Loopback addresses go through the proxy too: it leads to another
  // machine, whose own loopback the page means.
  bool proxy_loopback = false;
  bool devtools = true;
  bool focus = false;
  // What the view's pages see as navigator.userAgent and send as the
  // User-Agent header; none: the engine's own.
  std::optional<std::string> user_agent;
};

// One cookie of a view's store. `expires` in seconds since the epoch; none:
// a session cookie. `same_site` "Strict", "Lax" or "None"; none: not set.
struct Cookie {
  std::string name, value, domain, path;
  bool secure = false, http_only = false;
  std::optional<std::string> same_site;
  std::optional<long long> expires;
};

// A download that a page started, in a tab or in one of the program's
// windows. `Requested`: the address and the file name the engine proposes
// (empty when it has none). `Finished`: the final path (none when the
// engine reports none) and whether the download worked.
struct DownloadNotice {
  enum class Phase { Requested, Finished };
  Phase phase = Phase::Requested;
  std::string label;  // the tab's label, or the window's
  std::string url;
  std::string proposed;
  std::optional<std::string> path;
  bool success = false;
};
// Answers a requested download with the path to save to, or none to leave
// the engine's own choice (also for a download that is not the handler's).
// The answer to a finished download is ignored. Runs on the shell's main
// thread while the engine waits for the destination.
using DownloadHandler = std::function<std::optional<std::string>(const DownloadNotice&)>;

// The life of the page in a tab. `Started`: a load of its top frame began
// (also when the view is made, before its first address loads); the page
// that was there may still answer until `Committed`, when the new document
// took its place and the old one is gone with whatever it was running.
// `Finished`: the load ended, loaded or failed (a failed load leaves the
// earlier document). `Failed`: the load ended without its document for a
// reason the engine gave (told before its `Finished`, or alone where the
// engine dropped the load without a word). `Closed`: the view is gone.
enum class PageLoad { Started, Committed, Finished, Failed, Closed };
// Why a load ended without the document it asked for.
enum class LoadFailure {
  Dropped,      // the engine stopped it without an error (a refused redirect)
  Network,      // no connection, a refused or broken answer, a redirect loop
  Certificate,  // the site's certificate is not trusted
  Password,     // the site asks for a password (HTTP authentication), refused
  Crashed,      // the page's process ended
};
struct PageLoadEvent {
  PageLoad phase = PageLoad::Started;
  // Committed: the new document's address; Failed: the address that failed.
  std::string url;
  LoadFailure failure = LoadFailure::Dropped;  // Failed only
  // The engine's own words for a failure (English), or the certificate's
  // problems as words; may be empty. Committed and `refused`: the address
  // the load was redirected to, if the engine told it.
  std::string detail;
  // Committed only: the document is the engine's empty stand-in for a load
  // it refused (a redirect to a local address), not the page asked for.
  bool refused = false;
  // Failed: the engine's error as it named it (its error domain and code),
  // for a table to word; empty where the engine gave no error (the
  // certificate, password and crash kinds name their cause already).
  // Committed: the document is the failure page the view was given.
  std::string engine_domain;
  int engine_code = 0;
  bool failure_page = false;
  // Failed: the page's process ended with the load, and the view loads the
  // page it showed again (its `Started` follows): the tab has no page to
  // answer until that document commits.
  bool reloading = false;
};
using PageLoadHandler = std::function<void(const std::string& label, const PageLoadEvent& event)>;
// Asked (on the shell's main thread, right after a load's `Failed` was told
// for an error the engine would otherwise answer with a page of its own) for
// the document the view shows in its place at the failed address: a whole
// HTML document, or none to keep the page the view showed.
using FailurePageHandler = std::function<std::optional<std::string>(const std::string& label, const PageLoadEvent& failed)>;

// How a view answers the dialogs its pages raise, in any frame: alert,
// confirm, prompt, the leave-page question, print and a site's password
// prompt. `accept` false dismisses them; a prompt accepted takes
// `prompt_text` (none: its default). A password prompt is always refused
// (the program has no password to give) and told as a failed load.
struct DialogPolicy {
  bool accept = true;
  std::optional<std::string> prompt_text;
};
// A dialog a view answered: `kind` "alert", "confirm", "prompt",
// "beforeunload", "print" or "password"; `message` the page's text (the
// realm and host for a password prompt).
struct DialogNotice {
  std::string label;
  std::string kind;
  std::string message;
  std::string url;
  bool accepted = false;
};
using DialogHandler = std::function<void(const DialogNotice&)>;

// A file chooser a view's page opened while it had an answer waiting
// (`answer_file_chooser`): the files it took, or none when it was closed
// unanswered because it takes one file and was to be given several.
struct FileChooserNotice {
  std::string label;
  bool multiple = false;
  std::optional<std::vector<std::string>> files;
};
using FileChooserHandler = std::function<void(const FileChooserNotice&)>;

// A page of a view asked for a window of its own: window.open, a link or a
// form aimed at a new window, a script's window opened on a timer. `opener`
// is the view it came from, `url` the address it asked for (empty for an
// empty window). A pop-up is never a window of the engine's: it becomes a
// view of the program or nothing.
struct PopupRequest {
  std::string opener;
  std::string url;
};
// `decide` answers a request with the options of the view it becomes (a
// view of its own like any other, in the opener's host, loading the
// address), or none to refuse it; `opened` is told the new view's label once
// it exists. Both run on the shell's main thread, `decide` while the page
// waits. The page gets no handle to the window either way (window.open
// answers null).
struct PopupHandlers {
  std::function<std::optional<ChildViewOptions>(const PopupRequest&)> decide;
  std::function<void(const PopupRequest&, const std::string& label)> opened;
};

// Told (on any thread) the engine's message when a script sent to a view
// could not run: it did not parse, or it threw at its top level.
using ScriptFailed = std::function<void(const std::string& message)>;

class ChildViews {
 public:
  virtual ~ChildViews() = default;
  // Fails with the shell's text when the host is missing or the label is taken.
  virtual ShellStatus add(const ChildViewOptions& options) = 0;
  virtual bool exists(const std::string& label) = 0;
  // Labels of every live child view, in creation order.
  virtual std::vector<std::string> labels() = 0;
  virtual ShellStatus set_bounds(const std::string& label, Rect bounds) = 0;
  virtual ShellStatus show(const std::string& label) = 0;
  virtual ShellStatus focus(const std::string& label) = 0;
  virtual ShellStatus close(const std::string& label) = 0;
  // The address shown now.
  virtual ShellResult<std::string> url(const std::string& label) = 0;
  // Runs a script in the top frame without waiting for its value; `failed`
  // (when given) hears of a script the engine could not run.
  virtual ShellStatus eval(const std::string& label, const std::string& script, ScriptFailed failed = {}) = 0;
  // The engine's words ("SyntaxError: …") for why `script` would not parse
  // as a script the views run, read without any page; nothing when it parses
  // or the shell cannot tell without running it. A script a page never sees
  // fail leaves nothing in the page (its error listeners hear a script that
  // did not parse).
  // peer's words: the script parser's message
  virtual std::optional<std::string> syntax_error(const std::string& script) {
    (void)script;
    return std::nullopt;
  }
  virtual ShellStatus toggle_devtools(const std::string& label) = 0;
  // A script of its own under `key` that every later document of the view
  // runs at its start, after the scripts it was made with (replacing the
  // script given before under that key; none: no script under it any more).
  // The document shown now is not changed.
  virtual ShellStatus set_page_script(const std::string& label, const std::string& key,
                                      const std::optional<std::string>& script) = 0;
  // Every file chooser the view's page opens from now on is answered with
  // these files (absolute paths) instead of asking the person, until the
  // answer is taken back with none.
  virtual ShellStatus answer_file_chooser(const std::string& label,
                                          const std::optional<std::vector<std::string>>& files) = 0;
  // The answer to every later dialog of the view's pages (the document
  // shown now included); a view starts accepting them.
  virtual ShellStatus set_dialog_policy(const std::string& label, const DialogPolicy& policy) = 0;
  // Stops the load under way in the view, leaving the page it shows.
  virtual ShellStatus stop_loading(const std::string& label) = 0;
  // Loads an address in the view as its address bar would, replacing the
  // load under way: for a view that has no page a script could move. The
  // load is told Started before this returns, and what is told of loads
  // after that is of this load (or of a later one), never of the replaced.
  virtual ShellStatus load_address(const std::string& label, const std::string& url) = 0;
  // The user agent of the view from its next request on; none: the engine's own.
  virtual ShellStatus set_user_agent(const std::string& label, const std::optional<std::string>& user_agent) = 0;
  // The same for the web view of a window of the program.
  virtual ShellStatus toggle_window_devtools(const std::string& window) = 0;
  // The cookie store of the view's data directory. Setting waits until the
  // store has the cookie (a cookie without a domain takes the host of the
  // view's address); listing gives all cookies, or those the store would
  // send to `url`.
  virtual ShellStatus set_cookie(const std::string& label, const Cookie& cookie) = 0;
  virtual ShellResult<std::vector<Cookie>> cookies(const std::string& label, const std::optional<std::string>& url) = 0;
  // Called (on any thread) with the label of a host window whose child views
  // died with it.
  virtual void on_host_closed(std::function<void(const std::string& host)> handler) = 0;
  // The one handler of downloads that pages start; a shell without
  // downloads never calls it.
  virtual void on_download(DownloadHandler handler) { (void)handler; }
  // The one handler of the file choosers answered with the files a view
  // was given, called on the shell's main thread.
  virtual void on_file_chooser(FileChooserHandler handler) = 0;
  // The one handler of the dialogs the views answered, called on the
  // shell's main thread.
  virtual void on_dialog(DialogHandler handler) = 0;
  // The one handler of the tabs' page loads, called on the shell's main
  // thread; `Started` for a new view comes before `add` returns.
  virtual void on_page_load(PageLoadHandler handler) = 0;
  // The one pair of handlers of the pop-ups the views' pages open; a shell
  // without them refuses every pop-up.
  virtual void on_popup(PopupHandlers handlers) = 0;
  // The one handler of the pages shown for failed loads; a shell without it
  // keeps the page a view showed.
  virtual void on_failure_page(FailurePageHandler handler) { (void)handler; }
};

}  // namespace brinvel::shell
