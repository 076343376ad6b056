#pragma once
// The figures the diagnostics report takes from the subsystems that own them:
// each installs its own at start-up from its module, below every subsystem so
// that none has to reach the report's owner to do it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::platform {

struct BrowserErrorEntry {
  std::string tool, kind, message;
  std::optional<std::string> label;
  std::uint64_t at_uptime_secs = 0;
  static constexpr auto fields = std::make_tuple(
      field("tool", &BrowserErrorEntry::tool), field("kind", &BrowserErrorEntry::kind),
      field("message", &BrowserErrorEntry::message), field("label", &BrowserErrorEntry::label),
      field("at_uptime_secs", &BrowserErrorEntry::at_uptime_secs));
};

// Figures the report takes from other subsystems, installed by them at
// start-up. A source that is not installed gives its neutral value (0, an
// empty list, "unknown"), the same as a source that fails.
struct DiagnosticsSources {
  std::function<std::uint64_t()> active_pty_count;  // sessions of the in-process terminal table
  std::function<Result<std::uint32_t>()> count_live_sessions;
  std::function<Json()> browser_capabilities;
  std::function<std::vector<std::string>()> embed_panel_labels;
  // Evaluates a script in a panel, waiting at most the given time.
  std::function<Result<Json>(const std::string& label, const std::string& script,
                                std::chrono::milliseconds limit)>
      probe_panel_eval;
  std::function<std::vector<BrowserErrorEntry>()> recent_browser_errors;
};
// Lets one subsystem install its own figures without touching the others'.
void update_diagnostics_sources(const std::function<void(DiagnosticsSources&)>& edit);
DiagnosticsSources diagnostics_sources();

}  // namespace brinvel::platform
