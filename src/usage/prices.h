#pragma once
// The price tables: Claude models (with their display names) and the models
// Codex runs, in US dollars per million tokens.
#include <cstdint>
#include <string>
#include <string_view>

namespace brinvel::usage {

// Raised with any change of a price below: the figures kept on disk between
// processes (kept_stats.h) were priced with the tables of their version.
inline constexpr int kPriceTablesVersion = 1;

// Cost of one request of a Claude model; the empty or an unknown name takes the last row.
double claude_model_cost_usd(std::string_view model, std::uint64_t input, std::uint64_t output,
                             std::uint64_t cache_creation, std::uint64_t cache_read);
// "Claude Opus 4.5" and the like; other names unchanged, "unknown" as "Unknown".
std::string claude_model_display_name(std::string_view model);

struct CodexModelPrice {
  double input = 0;
  double cached_input = 0;
  double output = 0;
};
// The prices of a Codex model for a prompt of `prompt_tokens` (long prompts
// cost more on some models).
CodexModelPrice codex_model_price(std::string_view model, std::uint64_t prompt_tokens);
// Cost of one Codex request: the cached part of the input at its own price.
double codex_request_cost_usd(std::string_view model, std::uint64_t input, std::uint64_t cached,
                              std::uint64_t output);

}  // namespace brinvel::usage
