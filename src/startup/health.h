#pragma once
// Signs of life while the main thread may be stuck: a heartbeat line every
// 15 s (with a hang suspicion when the interface's heartbeat is 10 s old), the
// main-thread health file the watchdog reads every 5 s, and the fallback that
// shows the main window after 5 s whatever the interface does. They run on
// plain threads of their own so that they keep going while the main thread is
// blocked.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/lifecycle.h"
#include "commands/invoke_guard.h"
#include "shell/app_handle.h"

namespace brinvel::startup {

// "uptime={}s fe_hb_count={} fe_hb_age={}s", or "diag_state=unavailable".
// `age` is the heartbeat's age as the caller read it, so that every line of
// one monitor pass tells the same age.
std::string heartbeat_diag_part(const platform::DiagState* diag, std::uint64_t age);
// "visible", "hidden" or "unknown" for the window "main". The shell answers
// the visibility query on its main thread; the monitor waits at most `limit`
// for that answer and reads "unknown" when it does not come, so a hanging
// main thread cannot stop the very lines that report the hang. While an
// earlier query is still unanswered no new one is queued.
inline constexpr std::chrono::milliseconds kWindowQueryLimit{2000};
std::string heartbeat_window_part(shell::AppHandle& app, std::chrono::milliseconds limit = kWindowQueryLimit);
// True while a visibility query has not been answered yet.
bool heartbeat_window_query_pending();

// The hang suspicion for a heartbeat `age` (as read from `diag`) over 9 s;
// nullopt otherwise, or without a diagnostic state.
std::optional<std::string> hang_suspect_line(const platform::DiagState* diag,
                                             const std::optional<commands::InflightCommand>& inflight,
                                             std::uint64_t age);

// One pass of the monitor: the heartbeat line and, when due, the suspicion.
void heartbeat_monitor_pass(shell::AppHandle& app, std::chrono::milliseconds window_limit = kWindowQueryLimit);
// 15 s. A test driver (BRINVEL_TEST_AUTOMATION=1) may shorten it with
// BRINVEL_TEST_HEARTBEAT_MS (100 to 15000), so that a hang the test causes is
// reported within seconds; any other value keeps 15 s.
inline constexpr std::chrono::milliseconds kHeartbeatPeriod{15000};
std::chrono::milliseconds heartbeat_period();
void start_heartbeat_monitor(shell::AppHandle& app);

// "{secs} {elapsed_ms} {command}\n" ("0 -" when nothing is in flight).
std::string health_file_line(std::uint64_t unix_secs, const std::optional<commands::InflightCommand>& inflight);
void write_health_file(const std::filesystem::path& path);
void start_mainthread_health_writer(std::filesystem::path path);

void show_main_window_fallback(shell::AppHandle& app);
void start_show_main_window_fallback(shell::AppHandle& app);

}  // namespace brinvel::startup
