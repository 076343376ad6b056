#pragma once
// The recent failures of browser operations, kept in memory (at most 50) for
// the diagnostics report, each with the word of its kind as the tools say it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace brinvel::browser {

struct BrowserErrorEntry {
  std::string tool;
  std::string kind;
  // The failure's words, cut to their first 200 characters.
  FailureText message = "";
  std::optional<std::string> label;
  std::uint64_t at_uptime_secs = 0;
};
Json to_json(const BrowserErrorEntry& e);

inline constexpr std::size_t kBrowserErrorLogSize = 50;

// The first `n` characters (code points) of a UTF-8 text, with "…" after
// them when the text was longer.
std::string cut_chars(const std::string& text, std::size_t n);

void push_browser_error(const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                        const FailureText& message);
// The failure of an operation, under the word its kind has for the tools.
void push_browser_error(const std::string& tool, const std::optional<std::string>& label, const AppError& error);
std::vector<BrowserErrorEntry> browser_error_log();
void clear_browser_error_log_for_tests();

}  // namespace brinvel::browser
