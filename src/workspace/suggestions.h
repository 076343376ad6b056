#pragma once
// Next-step suggestions: the tail of the recent dialogue, redacted, goes to a
// chat-completion model behind an OpenAI-compatible endpoint, which answers a
// JSON array of short prompts the user is likely to send next. Off until the
// user enables it and gives an API key (sealed at rest by the settings store).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "workspace/setting_decls.h"

namespace brinvel::workspace {

// What the settings read as before the user saved any (their declared fallbacks).
inline constexpr std::string_view kDefaultSuggestionBaseUrl = kSuggestionBaseUrl.decl().fallback;
inline constexpr std::string_view kDefaultSuggestionModel = kSuggestionModel.decl().fallback;
inline constexpr std::size_t kSuggestionContextChars = 8000;

struct SuggestionConfig {
  bool enabled = false;
  std::string baseUrl{kDefaultSuggestionBaseUrl};
  std::string apiKey;
  std::string model{kDefaultSuggestionModel};
  std::uint8_t count = 3;
  std::string extraInstructions;
  static constexpr const char* record_name = "SuggestionConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &SuggestionConfig::enabled), field("baseUrl", &SuggestionConfig::baseUrl),
      field("apiKey", &SuggestionConfig::apiKey), field("model", &SuggestionConfig::model),
      field("count", &SuggestionConfig::count), field("extraInstructions", &SuggestionConfig::extraInstructions));
};
Json to_json(const SuggestionConfig& c);

Result<SuggestionConfig> load_suggestion_config(const db::Database& db);
// The count is stored clamped to 1..6.
Status<> save_suggestion_config(const db::Database& db, const SuggestionConfig& c);

// The model's answer, trimmed; every failure is of kind Other with its text.
Result<std::string> request_suggestion_completion(const SuggestionConfig& c, const std::string& system,
                                                  const std::string& user);
std::vector<std::string> parse_suggestions(std::string_view answer);
std::optional<std::string> clean_suggestion_line(std::string_view line);

// The system text asking for `n` suggestions, with the user's extra preferences.
std::string suggestion_system_text(unsigned n, std::string_view extra_instructions);

Result<std::vector<std::string>> generate_suggestions(const db::Database& db, std::string_view context);
Status<> test_suggestion_connection(const SuggestionConfig& c);

}  // namespace brinvel::workspace
