#pragma once
// How the browser reaches pages: the label guards, script literals, sending
// a script to a tab or window, and evaluation with a value, whose answer the
// page posts back through the report command. A failure an agent acts on
// has its kind: a page or element not there is Gone, a time limit TimedOut,
// what this platform cannot do Unsupported, a refusal Refused; anything else
// is a plain failure (the tools answer them as "notfound", "timeout", …).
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
using R = Result<T>;
using S = Status<>;

inline constexpr std::string_view kEmbedPrefix = "embed-";
inline constexpr std::string_view kExtBrowserPrefix = "extbrowser-";
inline constexpr std::uint64_t kDefaultEvalMs = 15000;
// How long an evaluation waits for the tab's page itself, apart from its own
// limit: a new tab's first page or a navigation still loading on a busy
// machine is not a page that fails to answer. Only a page that never arrives
// reaches it.
inline constexpr std::uint64_t kPageWaitMs = 60000;
inline constexpr std::size_t kReportLimit = 4194304;

S require_embed_label(std::string_view label);
S require_preview_or_embed_label(std::string_view label);
// A single-quoted script literal of the text.
std::string js_single_quote(std::string_view text);
// What this platform cannot do for `subject` (kind Unsupported).
AppError unsupported_on_platform(std::string_view subject);

// The shell's child views; none in a shell that has none.
shell::ChildViews* child_views(shell::AppHandle& app);

// Sends the script to the tab ("embed-") or window of the label; does not
// wait for its outcome. A tab whose first page has not committed yet gets it
// once that page is there (`kPageWaitMs` at most).
S eval_in_browser_target(shell::AppHandle& app, const std::string& label, const std::string& script);

// The script the page runs to post the outcome of `expression` under `id`.
std::string report_script(std::string_view id, std::string_view expression);

// Evaluates in a tab and waits for the page's report; `limit_ms` none: 15000.
// While the tab loads, the script waits (up to `page_wait_ms`) for the new
// page to commit before it is sent, and a page still parsing its document
// when the script arrives says so and gets the same room to finish: the limit
// counts the evaluation itself, from when the document can run it. An
// evaluation whose page was replaced or closed before it answered fails at
// once.
R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms, std::uint64_t page_wait_ms = kPageWaitMs);
inline R<Json> eval_value(shell::AppHandle& app, const std::string& label, const std::string& expression) {
  return eval_with_report(app, label, expression, std::nullopt);
}

// The report of a page: `caller` is the label of the web view that invoked it.
S embed_driver_report(const std::string& caller, const std::string& id, const std::string& payload);

// What the shell tells of a tab's page loads (see shell::PageLoad).
void note_page_load(const std::string& label, shell::PageLoad phase);

// How many documents have taken the tab so far (0 for a tab the shell has
// told nothing of).
std::uint64_t page_document(const std::string& label);
// Waits until a document after document number `seen` has taken the tab (or
// the tab is gone); false when the limit ran out first.
bool wait_for_document_after(const std::string& label, std::uint64_t seen, std::chrono::milliseconds limit);

// The number of evaluations waiting now (tests).
std::size_t pending_evaluations();

}  // namespace brinvel::browser
