#pragma once
// How the browser reaches pages: the label guards, script literals, sending
// a script to a tab or window, and evaluation with a value, whose answer the
// page posts back through the report command. A failure an agent acts on
// has its kind: a page or element not there is Gone, a time limit TimedOut,
// what this platform cannot do Unsupported, a refusal Refused; anything else
// is a plain failure (the tools answer them as "notfound", "timeout", …).
#include <chrono>
#include <cstdint>
#include <functional>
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
// How long an evaluation waits for a tab that has no page yet (a new tab's
// first page or a navigation still loading on a busy machine), apart from its
// own limit. Only a page that never arrives reaches it.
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

// What the source of an evaluation is: an expression whose value is
// reported, an expression that awaits (`await fetch(u)`: it parses only
// inside an async function, and its value is reported all the same), or a
// statement list run as the body of an async function, whose `return` gives
// the value.
enum class EvalForm { Expression, AwaitedExpression, Body };
// The script the page runs to post the outcome of `source` under `id`. A
// document still being parsed gets up to `parse_wait_ms` to finish (none: the
// source runs at once, on what is parsed).
std::string report_script(std::string_view id, std::string_view source, EvalForm form, std::uint64_t parse_wait_ms);

// Evaluates in a tab and waits for the page's report; `limit_ms` none: 15000.
// While the tab has no page (a new tab, a load not committed yet), the script
// waits up to `page_wait_ms` for one before it is sent; from the sending on,
// the limit is the limit. A document still being parsed gets half the limit
// to finish unless `wait_parsed` is false, and is evaluated on what is parsed
// once it stops growing. A source that is not an expression runs as a
// statement list; one that parses as neither fails at once with the engine's
// message, as does an evaluation whose page was replaced or whose tab closed
// (kind Gone) before it answered, or whose answer is over the report limit.
R<Json> eval_with_report(shell::AppHandle& app, const std::string& label, const std::string& expression,
                         std::optional<std::uint64_t> limit_ms, std::uint64_t page_wait_ms = kPageWaitMs,
                         bool wait_parsed = true);
inline R<Json> eval_value(shell::AppHandle& app, const std::string& label, const std::string& expression) {
  return eval_with_report(app, label, expression, std::nullopt);
}

// Runs a script in a tab for what it does, waiting (up to 15000 ms) until
// it ran: a script that does not parse or throws fails with the engine's
// message; one that leaves the page succeeds. Other windows get the script
// without a wait.
S run_in_page(shell::AppHandle& app, const std::string& label, const std::string& script);

// The report of a page: `caller` is the label of the web view that invoked it.
S embed_driver_report(const std::string& caller, const std::string& id, const std::string& payload);

// What the shell tells of a tab's page loads (see shell::PageLoad).
void note_page_load(const std::string& label, const shell::PageLoadEvent& event);

// A load of a tab that ended without its document, and why: `load` is the
// number of the load it ended (see PageMark::loads).
struct PageFailure {
  shell::LoadFailure why = shell::LoadFailure::Dropped;
  std::string url;  // not words: the page's address
  // The engine's own detail (a certificate's errors, an HTTP realm, a network
  // error's wording), read to tell a redirect loop apart.
  std::string detail;  // peer's words: the engine's
  std::uint64_t load = 0;
  // A tool waited for the load (or it was the first of a tab a tool opened)
  // when it failed: the failure is that tool's to tell.
  bool to_tool = false;
  // The load ended the page's process, and the tab loads its page again.
  bool reloading = false;
};
// The failure in words a person acts on.
FailureText page_failure_text(const PageFailure& f);

// Where the page of a tab stands: how many documents have taken it, how many
// loads have begun in it, whether none is under way, the address of the
// document shown (empty before the first), the last load that failed and
// the last that ended.
struct PageMark {
  std::uint64_t document = 0;
  std::uint64_t loads = 0;
  bool settled = true;
  bool closed = false;
  std::string shown;
  std::optional<PageFailure> failure;
  // The number of the last load whose end was told (a document's load ends
  // after the shell looked for a refresh it would refuse).
  std::uint64_t finished = 0;
};
PageMark page_mark(const std::string& label);
// Waits until `done` holds for the tab's mark (told again at every change of
// the tab's loads) or the time is up; the last mark either way.
PageMark wait_page_mark(const std::string& label, std::chrono::steady_clock::time_point until,
                        const std::function<bool(const PageMark&)>& done);

// How many documents have taken the tab so far (0 for a tab the shell has
// told nothing of).
std::uint64_t page_document(const std::string& label);
// Waits until a document after document number `seen` has taken the tab (or
// the tab is gone); false when the limit ran out first.
bool wait_for_document_after(const std::string& label, std::uint64_t seen, std::chrono::milliseconds limit);

// A tool that waits for the answer of a tab's load holds a claim on the tab
// while it waits: the failure of that load is the tool's to tell in words,
// and the tab keeps the page it showed rather than the failure page a
// person gets.
class ToolLoadClaim {
 public:
  explicit ToolLoadClaim(std::string label);
  ~ToolLoadClaim();
  ToolLoadClaim(const ToolLoadClaim&) = delete;
  ToolLoadClaim& operator=(const ToolLoadClaim&) = delete;

 private:
  std::string label_;
};
// The first load of a tab a tool opened is the tool's as well: until the tab
// has a document, a failure leaves it without a page, which the tools say.
void claim_first_load(const std::string& label);
// Whether the tab's last failed load went to a tool: decided when the
// failure is told, so a tool that hears of it and stops waiting leaves the
// decision as it was.
bool failure_went_to_tool(const std::string& label);

// The number of evaluations waiting now (tests).
std::size_t pending_evaluations();

}  // namespace brinvel::browser
