/*
 * Declares the report as nested plain structs, with the functions that fill it, bundle it and open
 * its log folder. The collector starts from the defaults given here and overwrites what it can
 * learn, so a default is also what a reader sees when a source is absent. Each report struct lists
 * its members in a `fields` tuple that pairs a name with a member pointer; a new member needs an
 * entry there too.
 */
#pragma once
// The diagnostics page: a self-check report of the running program, the zip
// bundle of the report and the log files, the interface's own log lines and
// the log directory opened in the file manager.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/instance.h"
#include "platform/diagnostics_sources.h"
#include "platform/lifecycle.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::app {

// Three outcomes are told apart: skipped (`probed` false, with an error), failed (`probed` true,
// with an error) and answered (`probed` true, no error), where `eval_roundtrip_ok` says whether
// the answer was right.
struct PanelProbe {
  std::string label;
  bool probed = false;
  bool eval_roundtrip_ok = false;
  std::optional<FailureText> eval_error;
  // False also when the question was never asked, because the round trip failed first.
  bool monitor_installed = false;
  static constexpr auto fields = std::make_tuple(
      field("label", &PanelProbe::label), field("probed", &PanelProbe::probed),
      field("eval_roundtrip_ok", &PanelProbe::eval_roundtrip_ok), field("eval_error", &PanelProbe::eval_error),
      field("monitor_installed", &PanelProbe::monitor_installed));
};

// The collector sets the backend, the panels and the recent errors; `native_capture_supported`
// keeps its default.
struct BrowserDiagnostics {
  std::string backend = "unknown";
  bool native_capture_supported = true;
  std::vector<PanelProbe> panels;
  std::vector<platform::BrowserErrorEntry> recent_errors;
  static constexpr auto fields = std::make_tuple(
      field("backend", &BrowserDiagnostics::backend),
      field("native_capture_supported", &BrowserDiagnostics::native_capture_supported),
      field("panels", &BrowserDiagnostics::panels), field("recent_errors", &BrowserDiagnostics::recent_errors));
};

// Zeros are ambiguous: a count or size of 0 may mean none, or that its source was absent or
// failed.
struct DiagnosticReport {
  std::string app_version;
  std::string os = "linux";
  std::string arch = "x86_64";
  // The collector leaves this empty.
  std::optional<std::string> webview2_version;
  std::uint64_t uptime_secs = 0;
  std::uint32_t frontend_heartbeat_count = 0;
  std::uint64_t frontend_heartbeat_age_secs = 0;
  std::uint64_t active_pty_count = 0;
  std::uint32_t db_session_count = 0;
  // The size of the main database file alone, in bytes.
  std::uint64_t db_size_bytes = 0;
  // From 0 to 100, not a fraction.
  double memory_usage_percent = 0;
  std::uint64_t total_memory = 0;
  std::uint64_t available_memory = 0;
  std::string recent_startup_log;
  std::string recent_panic_log;
  std::string log_dir;
  BrowserDiagnostics browser;
  Json webview_runtime;
  static constexpr auto fields = std::make_tuple(
      field("app_version", &DiagnosticReport::app_version), field("os", &DiagnosticReport::os),
      field("arch", &DiagnosticReport::arch), field("webview2_version", &DiagnosticReport::webview2_version),
      field("uptime_secs", &DiagnosticReport::uptime_secs),
      field("frontend_heartbeat_count", &DiagnosticReport::frontend_heartbeat_count),
      field("frontend_heartbeat_age_secs", &DiagnosticReport::frontend_heartbeat_age_secs),
      field("active_pty_count", &DiagnosticReport::active_pty_count),
      field("db_session_count", &DiagnosticReport::db_session_count),
      field("db_size_bytes", &DiagnosticReport::db_size_bytes),
      field("memory_usage_percent", &DiagnosticReport::memory_usage_percent),
      field("total_memory", &DiagnosticReport::total_memory),
      field("available_memory", &DiagnosticReport::available_memory),
      field("recent_startup_log", &DiagnosticReport::recent_startup_log),
      field("recent_panic_log", &DiagnosticReport::recent_panic_log), field("log_dir", &DiagnosticReport::log_dir),
      field("browser", &DiagnosticReport::browser), field("webview_runtime", &DiagnosticReport::webview_runtime));
};


// Both in bytes, converted from the kernel's kB.
struct MemoryFigures {
  std::uint64_t total = 0, available = 0;
};
MemoryFigures read_memory_figures();

// The last n lines of a UTF-8 text file, joined by line feeds; "" when unreadable.
std::string read_log_tail(const std::filesystem::path& path, std::size_t n);

// Probes the panels one after another within a 10-second budget.
std::vector<PanelProbe> probe_panels(const platform::DiagnosticsSources& sources,
                                     std::function<std::chrono::steady_clock::time_point()> clock = {});

// `state` may be null, which leaves the database size at 0. Callbacks in `sources` may be empty:
// most then leave their field at its default, but without `probe_panel_eval` each listed panel is
// reported as skipped.
DiagnosticReport collect_diagnostics(const platform::DiagState& diag, const InstanceState* state,
                                     const platform::DiagnosticsSources& sources);

// Answers the number of entries in the zip. The target's folder has to exist, while a missing log
// directory is accepted.
Result<std::uint32_t> export_diagnostic_bundle(const std::string& save_path,
                                              const std::optional<std::string>& report);

// Creates the directory when it is missing, then hands it to xdg-open.
Status<> open_log_dir();

}  // namespace brinvel::app
