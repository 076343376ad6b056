#pragma once
// The pet's configuration: one setting per field of its record, each with its
// own type and fallback, under "pet.<field>". The pet reads and writes its
// record through these constants (pet/config.cpp), the settings row refuses
// a value of another type, and the interface's SETTINGS is generated from
// them.
#include <array>
#include <cstdint>
#include <string>
#include <tuple>

#include "database/setting.h"

namespace brinvel::pet {

using db::SettingTravel;

// Whether the pet is shown.
inline constexpr db::Setting<bool> kPetEnabled{"pet.enabled", "pet", SettingTravel::Shareable, true};
// The character pack it wears.
inline constexpr db::Setting<std::string> kPetActivePackId{"pet.activePackId", "pet", SettingTravel::Shareable, "spirit"};
// Its size as a factor of the pack's.
inline constexpr db::Setting<double> kPetScale{"pet.scale", "pet", SettingTravel::Shareable, "1", db::NumberRange{0}};
// Its opacity, 0 to 1.
inline constexpr db::Setting<double> kPetOpacity{"pet.opacity", "pet", SettingTravel::Shareable, "1", db::NumberRange{0, 1}};
inline constexpr db::Setting<bool> kPetClickThrough{"pet.clickThrough", "pet", SettingTravel::Shareable, false};
// Where it sits on the screen; -1 until it was placed.
inline constexpr db::Setting<double> kPetPosX{"pet.posX", "pet", SettingTravel::Shareable, "-1"};
inline constexpr db::Setting<double> kPetPosY{"pet.posY", "pet", SettingTravel::Shareable, "-1"};
inline constexpr db::Setting<bool> kPetAutoGreet{"pet.autoGreet", "pet", SettingTravel::Shareable, true};
inline constexpr db::Setting<bool> kPetSitReminder{"pet.sitReminder", "pet", SettingTravel::Shareable, false};
inline constexpr db::Setting<bool> kPetLongTaskAlert{"pet.longTaskAlert", "pet", SettingTravel::Shareable, true};
// How long a task runs before the pet tells of it.
inline constexpr db::Setting<std::int64_t> kPetLongTaskMinutes{"pet.longTaskMinutes", "pet", SettingTravel::Shareable, "10", db::NumberRange{0}};
inline constexpr db::Setting<bool> kPetIdleTalk{"pet.idleTalk", "pet", SettingTravel::Shareable, true};
inline constexpr db::Setting<bool> kPetErrorAlert{"pet.errorAlert", "pet", SettingTravel::Shareable, true};
// Where a suggestion of the pet goes.
inline constexpr db::Setting<std::string> kPetSuggestionTarget{"pet.suggestionTarget", "pet", SettingTravel::Shareable, "terminal"};
// The persona a chat with it takes.
inline constexpr db::Setting<std::string> kPetPersona{"pet.persona", "pet", SettingTravel::Shareable, ""};
inline constexpr db::Setting<std::int64_t> kPetPomodoroWorkMin{"pet.pomodoroWorkMin", "pet", SettingTravel::Shareable, "25", db::NumberRange{0}};
inline constexpr db::Setting<std::int64_t> kPetPomodoroBreakMin{"pet.pomodoroBreakMin", "pet", SettingTravel::Shareable, "5", db::NumberRange{0}};
inline constexpr db::Setting<bool> kPetPomodoroAutoLoop{"pet.pomodoroAutoLoop", "pet", SettingTravel::Shareable, true};
// Pomodoros done on pomodoroTodayDate.
inline constexpr db::Setting<std::int64_t> kPetPomodoroToday{"pet.pomodoroToday", "pet", SettingTravel::Shareable, "0", db::NumberRange{0}};
inline constexpr db::Setting<std::string> kPetPomodoroTodayDate{"pet.pomodoroTodayDate", "pet", SettingTravel::Shareable, ""};
inline constexpr db::Setting<bool> kPetWander{"pet.wander", "pet", SettingTravel::Shareable, false};
inline constexpr db::Setting<bool> kPetEdgeSnap{"pet.edgeSnap", "pet", SettingTravel::Shareable, true};
inline constexpr db::Setting<bool> kPetEdgeHide{"pet.edgeHide", "pet", SettingTravel::Shareable, true};
inline constexpr db::Setting<bool> kPetHidden{"pet.hidden", "pet", SettingTravel::Shareable, false};
// The screen edge it hides at.
inline constexpr db::Setting<std::string> kPetHiddenSide{"pet.hiddenSide", "pet", SettingTravel::Shareable, "right"};
// What the pet keeps about the person: counters and times.
inline constexpr db::Setting<std::int64_t> kPetIntimacy{"pet.intimacy", "pet", SettingTravel::Shareable, "0", db::NumberRange{0}};
inline constexpr db::Setting<std::string> kPetLastDailyBonus{"pet.lastDailyBonus", "pet", SettingTravel::Shareable, ""};
inline constexpr db::Setting<std::string> kPetLastInteractAt{"pet.lastInteractAt", "pet", SettingTravel::Shareable, ""};
inline constexpr db::Setting<bool> kPetChatUseContext{"pet.chatUseContext", "pet", SettingTravel::Shareable, true};
// What a chat sends along: turns and characters of context.
inline constexpr db::Setting<std::int64_t> kPetChatHistoryTurns{"pet.chatHistoryTurns", "pet", SettingTravel::Shareable, "6", db::NumberRange{0}};
inline constexpr db::Setting<std::int64_t> kPetChatContextChars{"pet.chatContextChars", "pet", SettingTravel::Shareable, "1500", db::NumberRange{0}};
// What it remembers across chats.
inline constexpr db::Setting<std::string> kPetChatMemory{"pet.chatMemory", "pet", SettingTravel::Shareable, ""};
inline constexpr db::Setting<bool> kPetChatAutoMemory{"pet.chatAutoMemory", "pet", SettingTravel::Shareable, true};
inline constexpr db::Setting<bool> kPetChatAgent{"pet.chatAgent", "pet", SettingTravel::Shareable, true};
// The items worn, slot by slot (a map of texts).
inline constexpr db::Setting<db::JsonText> kPetEquipped{"pet.equipped", "pet", SettingTravel::Shareable, "{}"};
inline constexpr db::Setting<bool> kPetAutoSwitchPack{"pet.autoSwitchPack", "pet", SettingTravel::Shareable, false};
// Minutes between packs when it switches packs by itself.
inline constexpr db::Setting<std::int64_t> kPetAutoSwitchMin{"pet.autoSwitchMin", "pet", SettingTravel::Shareable, "30", db::NumberRange{0}};
// The badge naming this instance.
inline constexpr db::Setting<std::string> kPetInstanceBadge{"pet.instanceBadge", "pet", SettingTravel::Shareable, "auto"};

// The record's fields in their order; a field's name is its key after "pet.".
inline constexpr auto kPetFields = std::forward_as_tuple(
    kPetEnabled, kPetActivePackId, kPetScale, kPetOpacity, kPetClickThrough, kPetPosX, kPetPosY, kPetAutoGreet,
    kPetSitReminder, kPetLongTaskAlert, kPetLongTaskMinutes, kPetIdleTalk, kPetErrorAlert, kPetSuggestionTarget,
    kPetPersona, kPetPomodoroWorkMin, kPetPomodoroBreakMin, kPetPomodoroAutoLoop, kPetPomodoroToday,
    kPetPomodoroTodayDate, kPetWander, kPetEdgeSnap, kPetEdgeHide, kPetHidden, kPetHiddenSide, kPetIntimacy,
    kPetLastDailyBonus, kPetLastInteractAt, kPetChatUseContext, kPetChatHistoryTurns, kPetChatContextChars,
    kPetChatMemory, kPetChatAutoMemory, kPetChatAgent, kPetEquipped, kPetAutoSwitchPack, kPetAutoSwitchMin,
    kPetInstanceBadge);

inline constexpr auto kPetSettings = std::apply(
    [](const auto&... s) { return std::array<db::SettingDecl, sizeof...(s)>{s.decl()...}; }, kPetFields);

}  // namespace brinvel::pet
