#pragma once
// The recent failures of browser operations, kept in memory (at most 50) for
// the diagnostics report; and the kind a failure text names by its class.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brinvel::browser {

struct BrowserErrorEntry {
  std::string tool;
  std::string kind;
  std::string message;
  std::optional<std::string> label;
  std::uint64_t at_uptime_secs = 0;
};
Json to_json(const BrowserErrorEntry& e);

inline constexpr std::size_t kBrowserErrorLogSize = 50;

// The first `n` characters (code points) of a UTF-8 text, with "…" after
// them when the text was longer.
std::string cut_chars(const std::string& text, std::size_t n);

// "notfound", "timeout", "unsupported" by the text's bracketed class, else "error".
std::string classify_error_message(const std::string& text);
void push_browser_error(const std::string& tool, const std::optional<std::string>& label, const std::string& kind,
                        const std::string& message);
std::vector<BrowserErrorEntry> browser_error_log();
void clear_browser_error_log_for_tests();

}  // namespace brinvel::browser
