#pragma once
// What the browser knows of each tab's page beyond the page itself: the
// console and request rings merged from the page monitor, the mock rules the
// monitor serves to the page's fetch and XMLHttpRequest calls, the actions
// the monitor reports (clicks, input, the documents loaded), the DevTools
// status (no DevTools endpoint exists on this engine), and the fixed report
// of which automation tools work here.
#include <optional>
#include <string>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

inline constexpr std::size_t kRingSize = 200;
inline constexpr const char* kNoDevtools = "本平台内置浏览器基于系统 WebKit，不支持 Chrome DevTools Protocol";

struct PanelRecord {
  std::vector<Json> console, network;
  std::vector<Json> mock_rules;
  std::optional<std::string> doc_id;
  std::optional<std::string> devtools_status;
  std::uint64_t last_seq = 0;
  bool mock_enabled = false;
  // The dialog answer the page was told (none: unset) and its prompt text.
  std::optional<bool> dialog_accept;
  std::optional<std::string> dialog_prompt;
  // Recorded actions, oldest first, at most kActionLimit.
  std::vector<Json> actions;
  // The dialogs the tab's pages raised and how each was answered, oldest
  // first, at most kDialogLimit: {kind, message, url, accepted}.
  std::vector<Json> dialogs;
  // Whether the tab's pages may open pop-ups (none: unset, they may).
  std::optional<bool> popups_allowed;
  // The pop-ups the tab's pages opened or were refused, oldest first, at
  // most kPopupLimit: {url, opened, label (the tab it became), ts}.
  std::vector<Json> popups;
};
// A copy of the record of a label; none when it has none.
std::optional<PanelRecord> panel_record(const std::string& label);

// Merges the page's rings (the value the monitor pull reads) into the record.
R<std::pair<std::vector<Json>, std::vector<Json>>> merge_panel_monitor(const std::string& label, const Json& page);
R<std::pair<std::vector<Json>, std::vector<Json>>> pull_panel_monitor(shell::AppHandle& app, const std::string& label);
R<Json> browser_console_body(shell::AppHandle& app, const std::string& label);
R<Json> browser_network_body(shell::AppHandle& app, const std::string& label);

// The DevTools side: the status note of a new tab, and every request failing.
void cdp_tab_setup(const std::string& label);
R<Json> cdp_call(const std::string& label, const std::string& method, const Json& params);
R<Json> cdp_evaluate_value(const std::string& label, const std::string& expression);

// The id under which the page monitor reports an action on the report channel.
inline constexpr const char* kActionReportId = "__action";
inline constexpr std::size_t kActionLimit = 500;
// Records an action a tab's page reported: {type: "click", selector, text,
// href} | {type: "input", selector, value, masked} | {type: "goto", url}.
// Typing into one field keeps one action with its last value; a document
// loaded again at the same address is not recorded twice.
S record_page_action(const std::string& label, const std::string& payload);

// Empties the recorded actions of the label's record, when it has one.
void clear_panel_actions(const std::string& label);
// Keeps the dialog answer given for the tab in its record, and whether its
// pages may open pop-ups (none: as before).
void set_panel_dialog(const std::string& label, bool accept, const std::optional<std::string>& prompt,
                      std::optional<bool> popups = std::nullopt);
// Whether the tab's pages may open pop-ups (yes until told otherwise).
bool panel_popups_allowed(const std::string& label);
inline constexpr std::size_t kPopupLimit = 50;
// Keeps a pop-up of the tab's page in its record: the tab it became, or none
// when it was refused.
void record_popup(const std::string& opener, const std::string& url, const std::optional<std::string>& tab);
// The answer the tab's view gives its dialogs, from the record (accept when
// none was given).
shell::DialogPolicy panel_dialog_policy(const std::string& label);
inline constexpr std::size_t kDialogLimit = 50;
// Keeps a dialog the shell answered in its tab's record (browser_console
// lists them).
void record_dialog(const shell::DialogNotice& notice);

// What a page-side mock cannot reach.
inline constexpr const char* kMockCoverage =
    "mock 在页面里接管 fetch / XMLHttpRequest：只有页面脚本发起的这两类请求会命中规则；页面导航（地址栏、链接、"
    "表单提交）、图片 / CSS / 脚本 / iframe 等子资源、WebSocket、Service Worker 与 Worker 内的请求都拦不到。";
// Stores the rules and hands them to the tab's page, now and in every
// document it loads later. Each rule: {urlPattern ("*" wildcards), action
// "fulfill" | "block" | "continue", status, body, headers, contentType}.
R<Json> browser_network_mock_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& rules,
                                  std::optional<bool> enabled);

Json build_browser_capabilities();
R<Json> probe_panel_eval(shell::AppHandle& app, const std::string& label, const std::string& expression);

void reset_panel_records_for_tests();

}  // namespace brinvel::browser
