#pragma once
// How the browser reaches pages: the label guards, script literals, sending
// a script to a tab or window, and evaluation with a value, whose answer the
// page posts back through the report command. Every failure is a text; the
// operations' own texts begin with a bracketed class ("[error]", "[timeout]",
// "[unsupported]", "[notfound]"), the guards' and look-ups' texts do not.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "shell/child_views.h"

namespace brinvel::browser {

using Text = std::string;
template <class T>
using R = Result<T, std::string>;
using S = Status<std::string>;

inline constexpr std::string_view kEmbedPrefix = "embed-";
inline constexpr std::string_view kExtBrowserPrefix = "extbrowser-";
inline constexpr std::uint64_t kDefaultEvalMs = 15000;
inline constexpr std::size_t kReportLimit = 4194304;

S require_embed_label(std::string_view label);
S require_preview_or_embed_label(std::string_view label);
// A single-quoted script literal of the text.
std::string js_single_quote(std::string_view text);
std::string unsupported_on_platform(std::string_view subject);

// The shell's child views; none in a shell that has none.
shell::ChildViews* child_views(shell::AppHandle& app);

// Sends the script to the tab ("embed-") or window of the label; does not wait.
S eval_in_browser_target(shell::AppHandle& app, const std::string& label, const std::string& script);

// The script the page runs to post the outcome of `expression` under `id`.
std::string report_script(std::string_view id, std::string_view expression);

// Evaluates in a tab and waits for the page's report; `limit_ms` none: 15000.
R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms);
inline R<Json> eval_value(shell::AppHandle& app, const std::string& label, const std::string& expression) {
  return eval_with_report(app, label, expression, std::nullopt);
}

// The report of a page: `caller` is the label of the web view that invoked it.
S embed_driver_report(const std::string& caller, const std::string& id, const std::string& payload);

// The number of evaluations waiting now (tests).
std::size_t pending_evaluations();

}  // namespace brinvel::browser
