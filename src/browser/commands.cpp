// The built-in browser's rows: window backgrounds, evaluation and the pages'
// report channels, design mode, the page monitor, tabs and their menu,
// preview windows and link previews. Browser rows answer a value or an error
// text, never a coded error. Rows that wait on a page's report, the host
// window or the network (up to 15 s) run on the blocking pool, so a hung page
// cannot hold the workers every other task needs.
#include "base/path_arg.h"
#include "browser/automation.h"
#include "remote/saved_hosts.h"
#include "browser/backgrounds.h"
#include "browser/cookies.h"
#include "browser/bridge.h"
#include "browser/design.h"
#include "browser/devices.h"
#include "browser/devtools_probe.h"
#include "browser/downloads.h"
#include "browser/monitor.h"
#include "browser/recording.h"
#include "browser/screenshot.h"
#include "browser/tabs.h"
#include "browser/uploads.h"
#include "browser/url_preview.h"
#include "browser/windows.h"
#include "browser/module.h"
#include "platform/app_state.h"

namespace brinvel::commands {

namespace {

using platform::AppState;
using SA = State<AppState>;
namespace b = brinvel::browser;

// The returned pointer owns nothing. The holder that try_get gives is a temporary that is gone
// when this returns, so the pointer is good only while the app state itself keeps the store. It is
// handed on without a null check to the four rows that use it: adding a tab, loading a URL,
// activating a tab and setting a device preference.
platform::SettingsStore* settings_of(shell::AppHandle& app) {
  return app.state().try_get<platform::SettingsStore>().get();
}

// The web view a page invoked from: a tab's own label, else its window's.
std::string caller_label(const Caller& c) { return c.webview_label.empty() ? c.window_label : c.webview_label; }

// Starting from Json::array() matters for an empty list: no push_back runs, and the answer is
// still [] rather than null, so the interface can loop over it without a special case.
Json texts(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

// Fills the table with one row per command. The entries of params line up by position with the
// lambda's parameters, while the text inside Arg is the name the caller sends, so renaming a
// lambda parameter is harmless and renaming an Arg breaks callers. SA, AppCtx and CallerCtx have
// no such name: they come from the shell's side, not from the call's arguments. The lambdas
// capture nothing, so the rows hold no reference to this function's locals and get the app or
// state afresh on each call.
void register_browser_commands(CommandTable& t) {
  // Window backgrounds.
  t.add("set_background_image", Kind::Blocking, params(SA{"state"}, Arg<FilePath>{"sourcePath"}),
        [](AppState& s, std::string src) { return b::set_background_image(s.instance_dir, src); })
      .on_failure("背景图任务执行失败: ");
  // Both arguments are plain strings, so swapping them in params or in the lambda would still
  // compile and pass the image data as the extension. The order has to be kept by hand: data
  // first, then ext.
  t.add("set_background_image_from_data", Kind::Blocking,
        params(SA{"state"}, Arg<std::string>{"dataBase64"}, Arg<std::string>{"ext"}),
        [](AppState& s, std::string data, std::string ext) {
          // The instance directory comes from the state and is no argument of the row, so a caller
          // cannot choose which instance the image is stored for.
          return b::set_background_image_from_data(s.instance_dir, data, ext);
        })
      .on_failure("背景图任务执行失败: ");
  t.add("read_background_image_base64", Kind::Blocking, params(SA{"state"}, Arg<FilePath>{"path"}),
        [](AppState& s, std::string path) { return b::read_background_image_base64(s.instance_dir, path); })
      .on_failure("背景图任务执行失败: ");
  // The three Inline background rows (list, clear, delete) set no on_failure text; the four
  // Blocking ones share the same prefix. A new Blocking background row should set it too, so that
  // its failures read like the others.
  t.add("list_background_images", Kind::Inline, params(SA{"state"}),
        [](AppState& s) { return b::list_background_images(s.instance_dir); });
  t.add("apply_background_preset", Kind::Blocking, params(SA{"state"}, Arg<std::string>{"id"}),
        [](AppState& s, std::string id) { return b::apply_background_preset(s.instance_dir, id); })
      .on_failure("背景图任务执行失败: ");
  t.add("clear_background_image", Kind::Inline, params(SA{"state"}),
        [](AppState& s) { return b::clear_background_image(s.instance_dir); });
  t.add("delete_background_image", Kind::Inline, params(SA{"state"}, Arg<FilePath>{"path"}),
        [](AppState& s, std::string path) { return b::delete_background_image(s.instance_dir, path); });

  // Evaluation, windows, developer tools, the report channel, design mode.
  t.add("browser_eval", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"script"}),
        [](shell::AppHandle& app, std::string label, std::string script) -> b::S {
          // Must come before the script is sent: a label that is neither a preview nor a tab
          // leaves here with its error, and nothing runs. The lambda spells out b::S as its return
          // type so that this early return and the last one agree.
          TRY(b::require_preview_or_embed_label(label));
          // What success means depends on the label. For an "embed-" tab the row waits until the
          // script ran and passes on a parse error or a throw; for a preview window the script is
          // sent without a wait, so a script that throws there still answers success.
          return b::run_in_page(app, label, script);
        });
  t.add("browser_navigate", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"url"}),
        [](shell::AppHandle& app, std::string label, std::string url) { return b::browser_navigate(app, label, url); });
  t.add("browser_list_windows", Kind::Inline, params(AppCtx{}),
        [](shell::AppHandle& app) { return texts(b::browser_list_windows(app)); });
  t.add("browser_toggle_devtools", Kind::Inline, params(AppCtx{}, CallerCtx{}),
        [](shell::AppHandle& app, const Caller& c) -> b::S {
          // The toggle below goes by window label, and a tab's page carries the label of the
          // window that hosts it as well as its own. Without this test a call from such a page
          // would act on the developer tools of the whole window.
          if (!c.own_webview) return err("browser_toggle_devtools: the caller is not a window's own web view");
          // child_views gives null in a shell without child views, so the pointer has to be tested
          // before the toggle; that case is answered as an ordinary error text.
          auto* views = b::child_views(app);
          if (!views) return err(std::string("browser_toggle_devtools: this shell has no developer tools"));
          // Only the failure is of interest. Whatever the toggle returns on success is dropped,
          // and the row answers an empty success, so a caller does not learn from it whether the
          // tools are now open.
          auto r = views->toggle_window_devtools(c.window_label);
          if (!r.ok()) return err(r.error());
          return ok_unit();
        });
  // timeoutMs limits the evaluation, not the whole call. The wait for a tab that has no page yet
  // comes on top and keeps its default of 60000 ms: with timeoutMs 4000 the row can take up to
  // 60000 + 4000 = 64000 ms, and with none given up to 60000 + 15000 = 75000 ms. A caller's own
  // time limit has to allow for both.
  t.add("browser_eval_result", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"expression"},
               Arg<std::optional<std::uint64_t>>{"timeoutMs"}),
        [](shell::AppHandle& app, std::string label, std::string expression,
           std::optional<std::uint64_t> limit) -> b::R<Json> {
          TRY(b::require_preview_or_embed_label(label));
          // Leaves out the last two parameters, so the defaults hold: the page wait of 60000 ms,
          // and up to half the limit for a document still being parsed. With a limit of 4000 that
          // is at most 2000 ms before the source is evaluated on what is there.
          TRY_ASSIGN(auto value, b::eval_with_report(app, label, expression, limit));
          Json rec = Json::object();
          // This is true whenever the record exists: a failed evaluation has already left through
          // TRY_ASSIGN as the row's error, so no caller will see ok as false here.
          rec["ok"] = true;
          rec["value"] = std::move(value);
          // The answer is a JSON string holding the serialized record, not the record itself. An
          // expression worth 3 comes back as the text {"ok":true,"value":3}, which the caller has
          // to parse once more. Returning rec directly would change the type that callers get.
          return Json(rec.dump());
        });
  // The other half of browser_eval_result: that row waits while the page's answer comes in here.
  // It is Inline, so it needs no thread of the blocking pool, where the waiting evaluations sit.
  // If reports queued there too, a pool full of waits could not receive the answers that would end
  // them. The label is taken from the caller and not from an argument, so a page reports as the
  // web view it runs in.
  t.add("embed_driver_report", Kind::Inline,
        params(CallerCtx{}, Arg<std::string>{"id"}, Arg<std::string>{"payload"}),
        [](const Caller& c, std::string id, std::string payload) {
          // The page monitor reports the person's (or an agent's) actions on the same channel.
          if (id == b::kActionReportId) return b::record_page_action(caller_label(c), payload);
          // Reached by every id other than kActionReportId. An evaluation must therefore not use
          // that id, or its answer would be recorded as a page action and the evaluation would
          // wait until its limit.
          return b::embed_driver_report(caller_label(c), id, payload);
        });
  t.add("browser_design_mode_start", Kind::Inline, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_design_mode_start(app, label); });
  t.add("browser_design_mode_stop", Kind::Inline, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_design_mode_stop(app, label); });
  // As with embed_driver_report, the pick is tied to the web view that made the call: the payload
  // is the page's, but the label comes from CallerCtx.
  t.add("embed_design_pick", Kind::Inline, params(AppCtx{}, CallerCtx{}, Arg<std::string>{"payload"}),
        [](shell::AppHandle& app, const Caller& c, std::string payload) {
          return b::embed_design_pick(app, caller_label(c), payload);
        });

  // The page monitor and the request mock.
  t.add("browser_console", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_console_body(app, label); });
  t.add("browser_network", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_network_body(app, label); });
  // enabled stays optional down to the body, so leaving it out can be told from sending false. The
  // rules must come as a list, but each entry is handed on as plain Json, so checking an entry's
  // shape is the body's task.
  t.add("browser_network_mock", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::vector<Json>>{"rules"},
               Arg<std::optional<bool>>{"enabled"}),
        [](shell::AppHandle& app, std::string label, std::vector<Json> rules, std::optional<bool> enabled) {
          return b::browser_network_mock_body(app, label, rules, enabled);
        });

  // Preview windows, tabs and the tab menu.
  t.add("open_local_preview_window", Kind::Task,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"targetUrl"}, Arg<double>{"width"},
               Arg<double>{"height"}, Arg<double>{"x"}, Arg<double>{"y"}, Arg<bool>{"alwaysOnTop"},
               Arg<double>{"minWidth"}, Arg<double>{"minHeight"}),
        [](shell::AppHandle& app, std::string label, std::string target, double w, double h, double x, double y,
           bool top, double mw, double mh) {
          // The struct is filled by position. Four doubles stand in a row (width, height, x, y)
          // and the two minimum sizes follow the alwaysOnTop flag, so a changed field order in
          // PreviewWindowArgs could swap sizes and positions without a compile error.
          return b::open_local_preview_window(app, b::PreviewWindowArgs{label, target, w, h, x, y, top, mw, mh});
        });
  // The interface opens the tabs' host window before it adds a tab.
  t.add("browser_open_host_window", Kind::Task, params(AppCtx{}),
        [](shell::AppHandle& app) { return b::open_browser_host_window(app); });
  t.add("browser_add_tab", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"url"}, Arg<std::optional<std::string>>{"ownerSessionId"},
               Arg<std::optional<std::string>>{"forceChildLabel"}, Arg<std::optional<bool>>{"background"},
               Arg<std::optional<bool>>{"reposition"}, Arg<std::optional<bool>>{"forceProxy"},
               Arg<std::optional<remote::HostId>>{"remoteHostId"}),
        [](shell::AppHandle& app, std::string url, std::optional<std::string> owner,
           std::optional<std::string> force_label, std::optional<bool> background, std::optional<bool> reposition,
           std::optional<bool> force_proxy, std::optional<std::string> host) {
          // AddTabArgs is filled by position as well, with background, reposition and force_proxy
          // side by side as the same optional type. A new field in the struct has to be added at
          // the same place here, or the flags shift silently.
          return b::browser_add_tab(app, settings_of(app),
                                    b::AddTabArgs{url, owner, force_label, background, reposition, force_proxy, host});
        });
  // The rows that manage tabs name their argument childLabel, while those that work on a page name
  // it label. The names are part of the call, so the interface has to be changed along with them.
  t.add("browser_load_url", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"childLabel"}, Arg<std::string>{"url"}),
        [](shell::AppHandle& app, std::string label, std::string url) {
          return b::browser_load_url(app, settings_of(app), label, url);
        });
  t.add("browser_activate_tab", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"childLabel"}),
        [](shell::AppHandle& app, std::string label) {
          return b::browser_activate_tab(app, settings_of(app), label);
        });
  t.add("browser_close_tab", Kind::Inline,
        params(AppCtx{}, Arg<std::string>{"childLabel"}, Arg<std::optional<bool>>{"focus"}),
        [](shell::AppHandle& app, std::string label, std::optional<bool> focus) {
          return b::browser_close_tab(app, label, focus);
        });
  t.add("browser_list_tabs", Kind::Inline, params(AppCtx{}),
        [](shell::AppHandle& app) { return b::to_json(b::snapshot_browser_tabs(app)); });
  t.add("browser_tab_menu", Kind::Task, params(AppCtx{}, Arg<b::TabMenuPayload>{"payload"}),
        [](shell::AppHandle& app, b::TabMenuPayload payload) { return b::browser_tab_menu(app, payload); });
  t.add("browser_tab_menu_prewarm", Kind::Task, params(AppCtx{}),
        [](shell::AppHandle& app) { return b::ensure_tab_menu_window(app); });
  t.add("browser_tab_menu_payload", Kind::Inline, [] {
    auto p = b::browser_tab_menu_payload();
    // Both arms are made Json so that the conditional has one type. With no payload held the row
    // succeeds with JSON null, so the reader has to expect null and not an error.
    return p ? Json(*p) : Json(nullptr);
  });
  t.add("browser_tab_menu_show", Kind::Inline,
        params(AppCtx{}, Arg<double>{"x"}, Arg<double>{"y"}, Arg<double>{"width"}, Arg<double>{"height"}),
        [](shell::AppHandle& app, double x, double y, double w, double h) {
          return b::browser_tab_menu_show(app, x, y, w, h);
        });
  // The body has no return, unlike its neighbours: the row answers nothing, and a result of the
  // close, if there were one, would not reach the caller.
  t.add("browser_tab_menu_close", Kind::Inline, params(AppCtx{}, Arg<std::optional<bool>>{"focusHost"}),
        [](shell::AppHandle& app, std::optional<bool> focus) { b::browser_tab_menu_close(app, focus); });
  t.add("browser_pin_tab", Kind::Inline, params(AppCtx{}, Arg<std::string>{"childLabel"}, Arg<bool>{"pinned"}),
        [](shell::AppHandle& app, std::string label, bool pinned) { return b::browser_pin_tab(app, label, pinned); });
  // The probe of whether a tab's web view could expose a DevTools port (a diagnostic).
  t.add("embed_spike", Kind::Task, params(AppCtx{}), [](shell::AppHandle& app) { return b::embed_spike(app); });
  // Acts on the tab named in the argument, whoever calls. browser_toggle_devtools is the
  // counterpart that takes its target from the caller and accepts only a window's own web view.
  t.add("browser_tab_devtools", Kind::Inline, params(AppCtx{}, Arg<std::string>{"childLabel"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_tab_devtools(app, label); });
  t.add("browser_park_behind_main", Kind::Inline, params(Arg<bool>{"reposition"}), [](bool) {});

  // Page automation: pointer, keyboard, scroll, select, wait, dialogs,
  // frames, assertions, extraction and the page snapshot.
  using OptText = std::optional<std::string>;
  t.add("browser_click", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}),
        [](shell::AppHandle& app, std::string label, std::string sel) { return b::browser_click_body(app, label, sel); });
  t.add("browser_click_at", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<double>{"x"}, Arg<double>{"y"}),
        [](shell::AppHandle& app, std::string label, double x, double y) {
          return b::browser_click_at_body(app, label, x, y);
        });
  t.add("browser_tap", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<double>{"x"}, Arg<double>{"y"}),
        [](shell::AppHandle& app, std::string label, double x, double y) {
          return b::browser_tap_body(app, label, x, y);
        });
  t.add("browser_hover", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}),
        [](shell::AppHandle& app, std::string label, std::string sel) { return b::browser_hover_body(app, label, sel); });
  t.add("browser_type", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}, Arg<std::string>{"text"}),
        [](shell::AppHandle& app, std::string label, std::string sel, std::string text) {
          return b::browser_type_body(app, label, sel, text);
        });
  t.add("browser_press_key", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"key"}),
        [](shell::AppHandle& app, std::string label, std::string key) {
          return b::browser_press_key_body(app, label, key);
        });
  // Only toBottom gets a default: left out, it counts as false. selector, x and y stay optional,
  // so the body can tell a missing coordinate from 0. A call with just y 300 arrives as no
  // selector, bottom false, no x, y 300.
  t.add("browser_scroll", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"selector"}, Arg<std::optional<bool>>{"toBottom"},
               Arg<std::optional<double>>{"x"}, Arg<std::optional<double>>{"y"}),
        [](shell::AppHandle& app, std::string label, OptText sel, std::optional<bool> bottom, std::optional<double> x,
           std::optional<double> y) { return b::browser_scroll_body(app, label, sel, bottom.value_or(false), x, y); });
  t.add("browser_select", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}, Arg<std::string>{"value"}),
        [](shell::AppHandle& app, std::string label, std::string sel, std::string value) {
          return b::browser_select_body(app, label, sel, value);
        });
  t.add("browser_wait_for", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"selector"}, Arg<OptText>{"state"},
               Arg<OptText>{"urlContains"}, Arg<std::optional<std::uint64_t>>{"timeoutMs"}),
        [](shell::AppHandle& app, std::string label, OptText sel, OptText state, OptText url,
           std::optional<std::uint64_t> limit) {
          // The first three fields are all optional texts, so their order (selector, state, URL
          // part) is not checked by the compiler. A missing timeoutMs goes on as none, which
          // leaves the choice of a default to the body.
          return b::browser_wait_for_body(app, label, b::WaitArgs{sel, state, url, limit});
        });
  // accept has to be given, while promptText may be left out. Being optional, an absent text stays
  // distinct from an empty one, which is a valid answer to a prompt.
  t.add("browser_handle_dialog", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<bool>{"accept"}, Arg<OptText>{"promptText"},
               Arg<std::optional<bool>>{"openPopups"}),
        [](shell::AppHandle& app, std::string label, bool accept, OptText prompt, std::optional<bool> popups) {
          return b::browser_handle_dialog_body(app, label, accept, prompt, popups);
        });
  t.add("browser_list_frames", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_list_frames_body(app, label); });
  t.add("browser_assert", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::vector<Json>>{"assertions"}),
        [](shell::AppHandle& app, std::string label, std::vector<Json> list) {
          return b::browser_assert_body(app, label, list);
        });
  // limit is an argument of that name here, not the timeoutMs that the lambdas of browser_wait_for
  // and browser_download also call limit.
  t.add("browser_extract", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::vector<Json>>{"fields"}, Arg<OptText>{"container"},
               Arg<std::optional<std::uint64_t>>{"limit"}),
        [](shell::AppHandle& app, std::string label, std::vector<Json> fields, OptText container,
           std::optional<std::uint64_t> limit) { return b::browser_extract_body(app, label, fields, container, limit); });
  t.add("browser_extract_table", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"selector"}),
        [](shell::AppHandle& app, std::string label, OptText sel) {
          return b::browser_extract_table_body(app, label, sel);
        });
  t.add("browser_storage_get", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"kind"}),
        [](shell::AppHandle& app, std::string label, OptText kind) {
          return b::browser_storage_get_body(app, label, kind);
        });
  // A missing clear counts as false, so clearing has to be asked for. items is taken as any Json,
  // and kind stays optional as in browser_storage_get, so the default kind is chosen in the
  // bodies; a change of it has to be made for both, or a get would not read what a set wrote.
  t.add("browser_storage_set", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<Json>{"items"}, Arg<OptText>{"kind"},
               Arg<std::optional<bool>>{"clear"}),
        [](shell::AppHandle& app, std::string label, Json items, OptText kind, std::optional<bool> clear) {
          return b::browser_storage_set_body(app, label, items, kind, clear.value_or(false));
        });
  // The optional list keeps three cases apart: no urls given, an empty list, and a list with
  // entries. Replacing it by a plain vector would merge the first two.
  t.add("browser_get_cookies", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::optional<std::vector<std::string>>>{"urls"}),
        [](shell::AppHandle& app, std::string label, std::optional<std::vector<std::string>> urls) {
          return b::browser_get_cookies_body(app, label, urls);
        });
  t.add("browser_set_cookies", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::vector<Json>>{"cookies"}),
        [](shell::AppHandle& app, std::string label, std::vector<Json> cookies) {
          return b::browser_set_cookies_body(app, label, cookies);
        });
  // Takes the label alone and no app handle, so unlike most page rows it does not send a script
  // and wait for an answer. That is why this row and browser_recording_clear can be Inline while
  // the replay is Blocking.
  t.add("browser_recording_get", Kind::Inline, params(Arg<std::string>{"label"}),
        [](std::string label) { return b::browser_recording_get(label); });
  t.add("browser_recording_clear", Kind::Inline, params(Arg<std::string>{"label"}),
        [](std::string label) { return b::browser_recording_clear(label); });
  t.add("browser_recording_replay", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::optional<std::vector<Json>>>{"actions"},
               Arg<std::optional<std::uint64_t>>{"delayMs"}),
        [](shell::AppHandle& app, std::string label, std::optional<std::vector<Json>> actions,
           std::optional<std::uint64_t> delay) { return b::browser_recording_replay_body(app, label, actions, delay); });
  t.add("browser_screenshot", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::optional<bool>>{"fullPage"}),
        [](shell::AppHandle& app, std::string label, std::optional<bool> full) {
          return b::browser_screenshot(app, label, full.value_or(false));
        });
  t.add("browser_screenshot_element", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}),
        [](shell::AppHandle& app, std::string label, std::string sel) {
          return b::browser_screenshot_element_body(app, label, sel);
        });
  t.add("browser_design_capture", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<double>{"x"}, Arg<double>{"y"}, Arg<double>{"width"},
               Arg<double>{"height"}, Arg<std::optional<double>>{"dpr"}),
        [](shell::AppHandle& app, std::string label, double x, double y, double w, double h,
           std::optional<double> dpr) { return b::browser_design_capture(app, label, x, y, w, h, dpr); });
  // Waits for a page to load in a hidden window (up to about 17 s).
  t.add("capture_url_screenshot", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"url"}),
        [](shell::AppHandle& app, std::string url) { return b::capture_url_screenshot(app, url); });
  t.add("browser_reposition_active", Kind::Task, params(AppCtx{}),
        [](shell::AppHandle& app) { return b::browser_reposition_active(app); });
  t.add("browser_get_device", Kind::Inline, params(Arg<std::string>{"label"}),
        [](std::string label) { return b::browser_get_device(label); });
  // A row without arguments passes its function directly and has no params list, as
  // browser_tab_menu_payload does.
  t.add("browser_device_presets", Kind::Inline, [] { return b::browser_device_presets(); });
  // The preference goes by URL and not by label, and is given the settings store, so the call
  // names no open tab. browser_set_device below is the one that addresses a tab.
  t.add("browser_set_device_pref", Kind::Inline, params(AppCtx{}, Arg<std::string>{"url"}, Arg<std::string>{"device"}),
        [](shell::AppHandle& app, std::string url, std::string device) {
          return b::browser_set_device_pref(settings_of(app), url, device);
        });
  t.add("browser_set_device", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"device"}, Arg<std::optional<bool>>{"landscape"},
               Arg<std::optional<std::uint32_t>>{"width"}, Arg<std::optional<std::uint32_t>>{"height"},
               Arg<std::optional<double>>{"dpr"}, Arg<OptText>{"ua"}, Arg<std::optional<bool>>{"reload"}),
        [](shell::AppHandle& app, std::string label, OptText device, std::optional<bool> landscape,
           std::optional<std::uint32_t> w, std::optional<std::uint32_t> h, std::optional<double> dpr, OptText ua,
           std::optional<bool> reload) {
          // Filled by position: width and height are neighbours of the same type, so swapping them
          // would turn 390 by 844 into 844 by 390 without a compile error. All fields are
          // optional, and unset ones reach the body as unset.
          return b::browser_set_device_body(app, label, b::SetDeviceArgs{device, landscape, w, h, dpr, ua, reload});
        });
  t.add("browser_emulate_mobile", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<bool>{"enabled"}, Arg<std::optional<std::uint32_t>>{"width"},
               Arg<std::optional<std::uint32_t>>{"height"}, Arg<OptText>{"ua"}),
        [](shell::AppHandle& app, std::string label, bool enabled, std::optional<std::uint32_t> w,
           std::optional<std::uint32_t> h, OptText ua) {
          return b::browser_emulate_mobile_body(app, label, enabled, w, h, ua);
        });
  t.add("browser_download", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<OptText>{"selector"}, Arg<OptText>{"url"}, Arg<std::optional<BlankOr<FolderPath>>>{"dir"},
               Arg<std::optional<std::uint64_t>>{"timeoutMs"}),
        [](shell::AppHandle& app, std::string label, OptText sel, OptText url, const std::optional<BlankOr<FolderPath>>& dir,
           std::optional<std::uint64_t> limit) {
          // dir arrives in one of three states: missing, blank, or a folder path. cleared_or
          // reduces them to what DownloadArgs takes, which is why this lambda receives the wrapped
          // type, where other path arguments arrive as ready strings.
          return b::browser_download_body(app, label, b::DownloadArgs{sel, url, cleared_or(dir), limit});
        });
  t.add("browser_find_file_inputs", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_find_file_inputs_body(app, label); });
  t.add("browser_paste_file", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"},
               Arg<FilePaths>{"files"}, Arg<OptText>{"mode"}),
        [](shell::AppHandle& app, std::string label, std::string sel, std::vector<std::string> files, OptText mode) {
          return b::browser_paste_file_body(app, label, sel, files, mode);
        });
  t.add("browser_upload", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"selector"}, Arg<FilePaths>{"files"}),
        [](shell::AppHandle& app, std::string label, std::string sel, std::vector<std::string> files) {
          return b::browser_upload_body(app, label, sel, files);
        });
  // The argument is named clickSelector where browser_upload has selector, so a call written for
  // one row does not fit the other, although the lambdas look alike.
  t.add("browser_upload_by_click", Kind::Blocking,
        params(AppCtx{}, Arg<std::string>{"label"}, Arg<std::string>{"clickSelector"},
               Arg<FilePaths>{"files"}),
        [](shell::AppHandle& app, std::string label, std::string sel, std::vector<std::string> files) {
          return b::browser_upload_by_click_body(app, label, sel, files);
        });
  t.add("browser_snapshot", Kind::Blocking, params(AppCtx{}, Arg<std::string>{"label"}),
        [](shell::AppHandle& app, std::string label) { return b::browser_snapshot_body(app, label); });

  // Link previews.
  t.add("fetch_url_preview", Kind::Blocking, params(Arg<std::string>{"url"}), [](std::string url) -> b::R<Json> {
    // A failed fetch leaves here as the row's error, so to_json sees only a complete preview. The
    // row takes no app handle, since no tab or window is involved; it is Blocking because it waits
    // on the network.
    TRY_ASSIGN(auto p, b::fetch_url_preview(url));
    return b::to_json(p);
  });
}

}  // namespace brinvel::commands
