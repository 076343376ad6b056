#pragma once
// Child web views without a display: each is a record of what it was asked
// (address, place, scripts), so tests and command-line runs can follow the
// browser's tabs. Nothing runs in them; a page's reports are simulated by
// invoking the report commands as the view's label, and a script the engine
// could not run by calling what it was sent with.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include "shell/app_handle.h"
#include "shell/child_views.h"

namespace brinvel::shell {

class HeadlessChildViews : public ChildViews {
 public:
  explicit HeadlessChildViews(AppHandle& app) : app_(app) {}
  ShellStatus add(const ChildViewOptions& options) override;
  bool exists(const std::string& label) override;
  std::vector<std::string> labels() override;
  ShellStatus set_bounds(const std::string& label, Rect bounds) override;
  ShellStatus show(const std::string& label) override;
  ShellStatus focus(const std::string& label) override;
  ShellStatus close(const std::string& label) override;
  ShellResult<std::string> url(const std::string& label) override;
  ShellStatus eval(const std::string& label, const std::string& script, ScriptFailed failed = {}) override;
  // peer's words: the script parser's message
  std::optional<std::string> syntax_error(const std::string& script) override;
  ShellStatus toggle_devtools(const std::string& label) override;
  ShellStatus set_user_agent(const std::string& label, const std::optional<std::string>& user_agent) override;
  ShellStatus answer_file_chooser(const std::string& label,
                                  const std::optional<std::vector<std::string>>& files) override;
  ShellStatus set_page_script(const std::string& label, const std::string& key,
                              const std::optional<std::string>& script) override;
  ShellStatus toggle_window_devtools(const std::string& window) override;
  void on_host_closed(std::function<void(const std::string& host)> handler) override;
  ShellStatus set_cookie(const std::string& label, const Cookie& cookie) override;
  ShellResult<std::vector<Cookie>> cookies(const std::string& label, const std::optional<std::string>& url) override;
  void on_page_load(PageLoadHandler handler) override;
  ShellStatus set_dialog_policy(const std::string& label, const DialogPolicy& policy) override;
  ShellStatus stop_loading(const std::string& label) override;
  ShellStatus load_address(const std::string& label, const std::string& url) override;
  void on_dialog(DialogHandler handler) override;
  void on_file_chooser(FileChooserHandler handler) override;
  void on_popup(PopupHandlers handlers) override;
  void on_failure_page(FailurePageHandler handler) override;

  // The parser a test gives the views in the engine's place (none: the
  // views cannot tell, and every script is sent).
  std::function<std::optional<std::string>(const std::string& script)> parser;

  // What tests look at and do.
  struct View {
    ChildViewOptions options;
    Rect bounds;
    std::string url;
    bool shown = false;
    int focused = 0;
    bool devtools_open = false;
    std::optional<std::string> user_agent;
    std::map<std::string, std::string> page_scripts;
    std::optional<std::vector<std::string>> chooser_files;
    // Every answer the view was given for its file chooser, in order.
    std::vector<std::optional<std::vector<std::string>>> chooser_answers;
    DialogPolicy dialog_policy;
    int stops = 0;
    // The addresses loaded as by the address bar, in order (each one's
    // document takes the view at once).
    std::vector<std::string> loaded;
    std::vector<std::string> scripts;
    // What each script was sent with to hear that the engine could not run
    // it (empty when nobody asked): a test calls it as the engine would.
    std::vector<ScriptFailed> script_failed;
    // The failure pages the view was given, in order.
    std::vector<std::string> failure_pages;
  };
  std::optional<View> view(const std::string& label) const;
  // Blocks until the view's record satisfies `ready` (looked at again each
  // time something is recorded for a view), or until `limit` has passed or
  // the view is gone: whether it was satisfied. A stand-in page answers what
  // it is sent when it is sent, not on a guessed schedule.
  bool wait(const std::string& label, const std::function<bool(const View&)>& ready,
            std::chrono::milliseconds limit) const;
  // The page moved to another address by itself.
  void navigate(const std::string& label, const std::string& url);
  // A view that vanished without being closed (its process died).
  void drop(const std::string& label);
  // The page of a view goes through a phase of a load, as a real page would.
  void load(const std::string& label, PageLoad phase);
  void load(const std::string& label, const PageLoadEvent& event);
  // A load of the view failed as the engine would tell it (`Failed`): the
  // failure page it is given, if any, takes the view at the failed address,
  // and the load ends.
  void fail(const std::string& label, const PageLoadEvent& failed);
  // The page raised a dialog: it is answered by the view's policy and told.
  DialogNotice dialog(const std::string& label, const std::string& kind, const std::string& message);
  // The page opened a file chooser (one that takes several files or not):
  // the waiting answer, if any, is given (and stays for the next) and told.
  void open_file_chooser(const std::string& label, bool multiple);
  // The page of `opener` opened a window at `url`: the handlers decide, and
  // a view granted is made in the opener's host and told. The new view's
  // label, or none when it was refused.
  std::optional<std::string> open_popup(const std::string& opener, const std::string& url);
  // The host window went away, and its views with it.
  void host_closed(const std::string& host);

 private:
  AppHandle& app_;
  mutable std::mutex mu_;
  // Told whenever a view's record changes or a view goes.
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, View>> views_;
  std::vector<std::function<void(const std::string&)>> handlers_;
  PageLoadHandler page_load_;
  DialogHandler dialog_;
  FileChooserHandler chooser_;
  PopupHandlers popup_;
  FailurePageHandler failure_page_;
  std::map<std::string, bool> window_devtools_;
  // One store for all views; a listing by address gives every cookie.
  std::vector<Cookie> cookies_;
  View* find_locked(const std::string& label);
};

}  // namespace brinvel::shell
