/*
 * Turns model names and token counts into US dollars, and Claude names into readable ones. Names
 * are case-folded and matched by substring, so an id with a prefix or a date still finds its row,
 * and the first match wins, which makes the order of the tests part of the tables. The two cost
 * functions count differently: the Claude one prices four separate counts, while the Codex one
 * takes the cached tokens as a part of the input. An unmatched model gets a fallback price, not an
 * error.
 */
#include "usage/prices.h"

#include <initializer_list>

#include "base/casefold.h"

namespace brinvel::usage {
namespace {

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
bool has_any(std::string_view s, std::initializer_list<std::string_view> ps) {
  for (auto p : ps)
    if (has(s, p)) return true;
  return false;
}

// US dollars per million tokens. The rows below fill it by position, so the member order must not
// change alone.
struct ClaudePrice {
  double input, output, cache_write, cache_read;
};

// Picks the family first and then the version. "claude-opus-4-20250514" contains "opus-4-20" and
// gets 15/75, while "claude-opus-4-5" matches neither version list and falls to 5/25.
ClaudePrice claude_price(std::string_view lower) {
  const bool top = has_any(lower, {"fable", "mythos"});
  // Must precede the general row, which would match these names too; only the cache read price
  // differs, 0.25 against 1.0.
  if (top && has_any(lower, {"-5-1", "-5.1"})) return {10, 50, 12.5, 0.25};
  if (top) return {10, 50, 12.5, 1.0};
  if (has(lower, "opus")) {
    if (has_any(lower, {"claude-3-opus", "opus-4-1", "opus-4.1", "opus-4-20", "opus-4.0"})) return {15, 75, 18.75, 1.5};
    if (has_any(lower, {"opus-5-5", "opus-5.5"})) return {4, 20, 5, 0.2};
    return {5, 25, 6.25, 0.5};
  }
  if (has(lower, "haiku")) {
    if (has_any(lower, {"4-5", "4.5"})) return {1, 5, 1.25, 0.1};
    return {0.8, 4, 1, 0.08};
  }
  // The digit must follow the family name directly, so "claude-sonnet-4-5" does not match and
  // takes the last row.
  if (has(lower, "sonnet-5")) return {2, 10, 2.5, 0.2};
  return {3, 15, 3.75, 0.3};
}

}  // namespace

double claude_model_cost_usd(std::string_view model, std::uint64_t input, std::uint64_t output,
                             std::uint64_t cache_creation, std::uint64_t cache_read) {
  auto p = claude_price(text::fold_ascii(model));
  return static_cast<double>(input) * p.input / 1e6 + static_cast<double>(output) * p.output / 1e6 +
         static_cast<double>(cache_creation) * p.cache_write / 1e6 +
         static_cast<double>(cache_read) * p.cache_read / 1e6;
}

std::string claude_model_display_name(std::string_view model) {
  auto l = text::fold_ascii(model);
  if (has_any(l, {"fable", "mythos"}))
    return std::string("Claude ") + (has(l, "mythos") ? "Mythos" : "Fable") + " " +
           (has_any(l, {"-5-1", "-5.1"}) ? "5.1" : "5");
  if (has(l, "opus")) {
    if (has_any(l, {"opus-5-5", "opus-5.5"})) return "Claude Opus 5.5";
    // Has to come after the 5.5 test, since "opus-5-5" also contains "opus-5".
    if (has_any(l, {"opus-5", "opus5"})) return "Claude Opus 5";
    if (has_any(l, {"4-8", "4.8"})) return "Claude Opus 4.8";
    if (has_any(l, {"4-7", "4.7"})) return "Claude Opus 4.7";
    if (has_any(l, {"4-6", "4.6"})) return "Claude Opus 4.6";
    if (has_any(l, {"4-5", "4.5"})) return "Claude Opus 4.5";
    return "Claude Opus 4";
  }
  if (has(l, "haiku")) {
    if (has_any(l, {"4-5", "4.5"})) return "Claude Haiku 4.5";
    if (has_any(l, {"3-5", "3.5"})) return "Claude Haiku 3.5";
    return "Claude Haiku";
  }
  if (has(l, "sonnet")) {
    if (has(l, "sonnet-5")) return "Claude Sonnet 5";
    if (has_any(l, {"4-6", "4.6"})) return "Claude Sonnet 4.6";
    if (has_any(l, {"4-5", "4.5"})) return "Claude Sonnet 4.5";
    if (has_any(l, {"3-5", "3.5"})) return "Claude Sonnet 3.5";
    return "Claude Sonnet 4";
  }
  if (l == "unknown") return "Unknown";
  return std::string(model);
}

CodexModelPrice codex_model_price(std::string_view model, std::uint64_t prompt_tokens) {
  struct Row {
    std::initializer_list<std::string_view> patterns;
    CodexModelPrice normal, long_prompt;
  };
  // Order matters: longer names before the names they contain.
  static const Row rows[] = {
      {{"gpt-6-astra"}, {10.0, 1.0, 50.0}, {20.0, 2.0, 75.0}},
      {{"gpt-6-sol"}, {2.0, 0.2, 10.0}, {4.0, 0.4, 15.0}},
      {{"gpt-6-luna"}, {0.1, 0.01, 0.5}, {0.2, 0.02, 0.75}},
      {{"gpt-5.6-sol"}, {4.0, 0.4, 20.0}, {8.0, 0.8, 30.0}},
      {{"gpt-5.6-terra"}, {2.0, 0.2, 12.0}, {4.0, 0.4, 18.0}},
      {{"gpt-5.6-luna"}, {0.2, 0.02, 1.2}, {0.4, 0.04, 1.8}},
      {{"gpt-5.5-pro"}, {30.0, 30.0, 180.0}, {30.0, 30.0, 180.0}},
      {{"gpt-5.5"}, {5.0, 0.5, 30.0}, {5.0, 0.5, 30.0}},
      {{"gpt-5.4"}, {2.5, 0.25, 15.0}, {5.0, 0.5, 22.5}},
      {{"gpt-5.3", "gpt-5.2"}, {1.75, 0.175, 14.0}, {1.75, 0.175, 14.0}},
      {{"gpt-5-mini"}, {0.25, 0.025, 2.0}, {0.25, 0.025, 2.0}},
      {{"gpt-5-nano"}, {0.05, 0.005, 0.4}, {0.05, 0.005, 0.4}},
      {{"o4-mini", "o3-mini"}, {1.1, 0.275, 4.4}, {1.1, 0.275, 4.4}},
      {{"o3", "gpt-4.1", "gpt-4o"}, {2.0, 0.5, 8.0}, {2.0, 0.5, 8.0}},
  };
  auto l = text::fold_ascii(model);
  // The limit itself still counts as normal. Above it the higher prices apply to the whole
  // request, not just to the excess: "gpt-5.4" with 300,000 prompt tokens pays 5.0 per million for
  // all of them. Models without a surcharge repeat the same prices in both columns.
  const bool long_prompt = prompt_tokens > 272000;
  for (const auto& r : rows)
    if (has_any(l, r.patterns)) return long_prompt ? r.long_prompt : r.normal;
  // A plain "gpt-5" matches no row and is priced here, as is any unlisted name.
  return {1.25, 0.125, 10.0};
}

double codex_request_cost_usd(std::string_view model, std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
  auto p = codex_model_price(model, input);
  // The counts are unsigned, so subtracting a larger cached count would wrap to a huge number. For
  // "gpt-5.5" with 100,000 input, 80,000 of it cached, and 1,000 output: 20,000 at 5.0, 80,000 at
  // 0.5 and 1,000 at 30.0 give 0.10 + 0.04 + 0.03 = 0.17 dollars.
  const std::uint64_t uncached = cached > input ? 0 : input - cached;
  return static_cast<double>(uncached) / 1e6 * p.input + static_cast<double>(cached) / 1e6 * p.cached_input +
         static_cast<double>(output) / 1e6 * p.output;
}

}  // namespace brinvel::usage
