#pragma once
// Prompt suggestions (a model service and its key) and the IDE the workbench starts.
// Each setting this subsystem reads, declared once (database/setting.h);
// the module lists them for the store's catalogue.
#include <array>
#include <cstdint>
#include <string>

#include "database/setting.h"

namespace brinvel::workspace {

// Prompt suggestions are on.
inline constexpr db::Setting<bool> kSuggestionEnabled{"suggestion.enabled", "workspace", db::SettingTravel::Synced, false};
// The suggestion model's service.
inline constexpr db::Setting<std::string> kSuggestionBaseUrl{"suggestion.baseUrl", "workspace", db::SettingTravel::MachineLocal,
                                                             "https://api.deepseek.com"};
// Its key.
inline constexpr db::Setting<std::string> kSuggestionApiKey{"suggestion.apiKey", "workspace", db::SettingTravel::Synced, db::Sealing::Sealed};
// Its model.
inline constexpr db::Setting<std::string> kSuggestionModel{"suggestion.model", "workspace", db::SettingTravel::Synced,
                                                           "deepseek-chat"};
// How many suggestions.
inline constexpr db::Setting<std::int64_t> kSuggestionCount{"suggestion.count", "workspace", db::SettingTravel::Synced, "3",
                                                            {.min = 1, .max = 6}};
// What the user adds to the prompt.
inline constexpr db::Setting<std::string> kSuggestionExtraInstructions{"suggestion.extraInstructions", "workspace", db::SettingTravel::Synced};
// The IDE program the workbench starts.
inline constexpr db::Setting<std::string> kIdeaPathSetting{"idea_path", "workspace", db::SettingTravel::MachineLocal};

inline constexpr std::array<db::SettingDecl, 7> kWorkspaceSettings{kSuggestionEnabled, kSuggestionBaseUrl, kSuggestionApiKey, kSuggestionModel, kSuggestionCount, kSuggestionExtraInstructions, kIdeaPathSetting};

}  // namespace brinvel::workspace
