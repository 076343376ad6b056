#pragma once
// Page automation: the input, wait, dialog, frame, assertion, extraction and
// snapshot tools. Each composes one of the page scripts shipped with the
// program (browser/scripts) with its arguments as script literals, evaluates
// it in the tab through the bridge and shapes the page's value. All events
// are created by the page script itself, so every result says `trusted`
// false.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser/bridge.h"

namespace brinvel::browser {

// A number as page scripts take it: the shortest digits that read back to the
// same double, no exponent, no fraction for a whole number.
std::string js_number(double v);
// The debug form of an optional text in failure texts: None or Some("…").
std::string debug_opt(const std::optional<std::string>& v);

// A page-script expression for the first element `quoted_selector` (a
// quoted JS string) matches in the document or, failing that, in its open
// shadow roots, nested ones included: every tool that takes a selector finds
// an element of a shadow root by the selector it was handed for it.
std::string element_lookup(std::string_view quoted_selector);
// Substitutes `__NAME__` placeholders of a page script; `__FIND__(…)` is the
// element lookup above, `__WHERE__(…)` the document a selector's frame hops
// lead to and its last hop ({d, s}, null when a frame is not reached; for
// the tools that take every match), `__OFFSET__(el)` where the element's
// frames put its document in the tab ({x, y}), and `__KEYS__` the table of the nested
// records' keys (browser/page_keys.h).
std::string fill_script(std::string_view tmpl, const std::vector<std::pair<std::string, std::string>>& values);
// The script text shipped under a file name of browser/scripts (without
// ".js"); empty when there is none.
std::string_view page_script(std::string_view name);

struct KeyCombo {
  std::string key, code;
  int key_code = 0;
  int modifiers = 0;  // alt 1, ctrl 2, meta 4, shift 8
};
std::optional<KeyCombo> parse_key_combo(std::string_view combo);
// "insert", "backspace", "delete" or "none".
std::string key_edit_op(const KeyCombo& k);

std::string build_synthetic_click_script(std::string_view element_expr, double x, double y);

// Words for a selector that matched nothing, naming the page's closed shadow
// roots when it has any; empty when it has none.
std::string closed_roots_note(shell::AppHandle& app, const std::string& label);
// The failure of a miss whose frame hops stopped short of a document: a
// frame of another origin refused, a hop naming nothing, no frame, or a
// frame not loaded yet named; nothing when the hops were not why.
std::optional<AppError> frame_miss_error(shell::AppHandle& app, const std::string& label, const std::string& selector);
// A wait for an element in a frame of another origin, refused at once: no
// later look can enter it.
std::optional<AppError> cross_origin_wait(shell::AppHandle& app, const std::string& label, const std::string& selector);
// A selector that matched nothing: a frame of another origin is refused, a
// frame hop that stops short named, else the closed shadow roots.
AppError not_found_element(shell::AppHandle& app, const std::string& label, const std::string& selector);

Json highlight_point(shell::AppHandle& app, const std::string& label, double x, double y);
// `tool` is the tool that clicks, named when the page's answer does not decode.
R<Json> synthetic_click_at(shell::AppHandle& app, const std::string& label, double x, double y,
                           std::string_view tool);

R<Json> browser_click_body(shell::AppHandle& app, const std::string& label, const std::string& selector);
R<Json> browser_click_at_body(shell::AppHandle& app, const std::string& label, double x, double y);
R<Json> browser_tap_body(shell::AppHandle& app, const std::string& label, double x, double y);
R<Json> browser_hover_body(shell::AppHandle& app, const std::string& label, const std::string& selector);
R<Json> browser_type_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                          const std::string& text);
R<Json> browser_press_key_body(shell::AppHandle& app, const std::string& label, const std::string& key);

R<Json> browser_scroll_body(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& selector,
                            bool to_bottom, std::optional<double> x, std::optional<double> y);
R<Json> browser_select_body(shell::AppHandle& app, const std::string& label, const std::string& selector,
                            const std::string& value);
struct WaitArgs {
  std::optional<std::string> selector, state, url_contains;
  std::optional<std::uint64_t> timeout_ms;
};
R<Json> browser_wait_for_body(shell::AppHandle& app, const std::string& label, const WaitArgs& args);

// The tab's answer to its pages' dialogs, and whether they may open pop-ups
// (none: as before), for the page shown and every later one.
R<Json> browser_handle_dialog_body(shell::AppHandle& app, const std::string& label, bool accept,
                                   const std::optional<std::string>& prompt_text,
                                   std::optional<bool> open_popups = std::nullopt);
R<Json> browser_list_frames_body(shell::AppHandle& app, const std::string& label);
R<Json> browser_assert_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& assertions);

R<Json> browser_extract_table_body(shell::AppHandle& app, const std::string& label,
                                   const std::optional<std::string>& selector);
R<Json> browser_extract_body(shell::AppHandle& app, const std::string& label, const std::vector<Json>& fields,
                             const std::optional<std::string>& container, std::optional<std::uint64_t> limit);

R<Json> browser_storage_get_body(shell::AppHandle& app, const std::string& label, const std::optional<std::string>& kind);
R<Json> browser_storage_set_body(shell::AppHandle& app, const std::string& label, const Json& items,
                                 const std::optional<std::string>& kind, bool clear);

// How long a page script scans a large page before it answers with what it
// read (and says it was cut), and how many rows an extraction gives at most
// when the caller names no limit.
inline constexpr std::uint64_t kPageScanMs = 4000;
inline constexpr std::uint64_t kExtractRows = 500;
R<Json> browser_snapshot_body(shell::AppHandle& app, const std::string& label);

}  // namespace brinvel::browser
