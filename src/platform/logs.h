#pragma once
// The program's own plain-text logs: the start-up log of the current run, the
// forensics log across runs and the panic log. Writing them never fails for
// the caller, takes no lock and works before anything else exists.
#include <concepts>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brinvel::platform {

inline constexpr const char* kStartupLog = "brinvel-startup.log";
inline constexpr const char* kStartupPrevLog = "brinvel-startup.prev.log";
inline constexpr const char* kForensicsLog = "brinvel-forensics.log";
inline constexpr const char* kForensicsOldLog = "brinvel-forensics.old.log";
inline constexpr const char* kPanicLog = "brinvel-panic.log";
inline constexpr std::uintmax_t kForensicsLimit = 524288;

std::filesystem::path resolve_log_dir();
// Fixes the log directory for the rest of the process, so that the logs stay
// where they are whatever the environment says later.
void capture_log_dir();
// "%Y-%m-%d %H:%M:%S.mmm" in local time.
std::string local_timestamp();
void append_startup_log(std::string_view message);
// A failure's words written to the start-up log as they are: the log is a
// place they may leave through (a template, so that a text of our own, which
// would also make failure words, takes the overload above).
template <std::same_as<FailureText> Words>
void append_startup_log(const Words& words);
void write_forensics_log(std::string_view message);
// Appends "[ts] RUN ERROR: {}" to the panic log.
void write_run_error(std::string_view error_text);
// The same for a run that ends on a failure's words.
template <std::same_as<FailureText> Words>
void write_run_error(const Words& error_text);
// Records a fatal failure (an uncaught exception or a terminate) in the panic
// log and the start-up log, the way a panic is recorded.
void record_panic(std::string_view description, std::string_view file, int line, int column);
// The same for a fatal failure the program reports in a failure's words.
template <std::same_as<FailureText> Words>
void record_panic(const Words& description, std::string_view file, int line, int column);
// Installs the terminate handler that records panics, and the handlers of
// fatal signals (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) that record
// "fatal signal N (NAME)" the same way with async-signal-safe calls only and
// then let the signal end the process. The log directory is taken at install.
void install_panic_hook();
// Renews the start-up log at the start of a run and writes its header lines.
void renew_startup_log();

// The tag of the program's own plain-text logs as a sink of failure words.
struct PlainLogs;

}  // namespace brinvel::platform

namespace brinvel {
template <>
struct FailureSink<platform::PlainLogs> {
  static void append_startup_log(const FailureText& words);
  static void write_run_error(const FailureText& error_text);
  static void record_panic(const FailureText& description, std::string_view file, int line, int column);
};
}  // namespace brinvel

namespace brinvel::platform {
template <std::same_as<FailureText> Words>
void append_startup_log(const Words& words) {
  FailureSink<PlainLogs>::append_startup_log(words);
}
template <std::same_as<FailureText> Words>
void write_run_error(const Words& error_text) {
  FailureSink<PlainLogs>::write_run_error(error_text);
}
template <std::same_as<FailureText> Words>
void record_panic(const Words& description, std::string_view file, int line, int column) {
  FailureSink<PlainLogs>::record_panic(description, file, line, column);
}

}  // namespace brinvel::platform
