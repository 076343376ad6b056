#pragma once
// Every setting the program keeps, declared once as a typed constant of the
// subsystem that reads it (database/setting.h) and listed by that subsystem's
// module: its key (or the prefix of a family of keys such as "quota.monitor.<tool>"),
// the subsystem, its type and what a missing row reads as, and how far it may
// travel. The store's sealing, the sync file's export and import, a share's
// import filter and the check of a value the settings row is sent are derived
// from these declarations; nothing else lists keys.
//
// Travel, from the narrowest:
//   machine-local  never exported, never imported, kept by an overwriting
//                  import: where a credential or code goes (service
//                  addresses, install scripts, the approval bypass), this
//                  machine's keys and marks;
//   synced         (the default) carried between the user's own machines by
//                  the sync file and WebDAV;
//   shareable      also taken from a share text someone else wrote; only
//                  what can neither send a credential nor run anything
//                  (appearance, language, notices and the like).
// The store seals a `sealed` value at rest. The store, below every subsystem,
// reads the catalogue the program gathers from the modules' lists
// (commands/setting_catalogue.cpp, data only, so that a program taking a few
// rows links no other subsystem's code); `owner` names the subsystem each
// entry belongs to.
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinvel::db {

// A number is an integer; a decimal any finite number (a size, an opacity).
enum class SettingType { Text, Bool, Number, Decimal, Json };

enum class SettingTravel { MachineLocal, Synced, Shareable };

struct SettingDecl {
  std::string_view key;
  std::string_view owner;
  SettingType type = SettingType::Text;
  // What a missing row reads as ("" where the reader has no default).
  std::string_view fallback = "";
  SettingTravel travel = SettingTravel::Synced;
  bool sealed = false;
  // The key is a prefix ending in '.': every key under it is this setting.
  bool family = false;
  // A number's range, both ends included: a value outside it is refused
  // where the settings row or an import is sent one, and a stored one reads
  // as the fallback, as a value that is no integer does.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A family's members, where the subsystem names them (the agents, the
  // watched tools): a key under the prefix naming another is declared by
  // nobody, so that a row, an import or a share cannot store and carry a
  // member no reader asks for. Empty: any member.
  std::span<const std::string_view> members{};

  constexpr bool bounded() const {
    return min != std::numeric_limits<std::int64_t>::min() || max != std::numeric_limits<std::int64_t>::max();
  }
  constexpr bool in_range(std::int64_t n) const { return n >= min && n <= max; }
  // An open end is no bound for a decimal: 1e300 is a number of a setting
  // declared from 0 up, though no integer reaches it.
  constexpr bool in_range(double n) const {
    return (min == std::numeric_limits<std::int64_t>::min() || n >= static_cast<double>(min)) &&
           (max == std::numeric_limits<std::int64_t>::max() || n <= static_cast<double>(max));
  }
};

// Every declaration of the program, in module order.
std::span<const SettingDecl> setting_catalogue();

// The declaration of a key: the exact entry, else the longest family whose
// prefix the key starts with and whose members name the rest; null for a key
// nobody declared.
const SettingDecl* find_setting_decl(std::string_view key);

// Derived from the catalogue.
bool is_sealed_setting(std::string_view key);
bool is_machine_local_setting(std::string_view key);
// Declared and carried between the user's own machines (synced or
// shareable): an undeclared key never travels.
bool is_synced_setting(std::string_view key);
// Declared shareable.
bool is_shareable_setting(std::string_view key);
// The exact keys declared sealed (a sealed family has no fixed keys).
std::vector<std::string_view> sealed_setting_keys();

// Why a value cannot be stored under the key, in a sentence: the key is
// declared by nobody, or the value is not of the declared type (a switch is
// "true" or "false", a number an integer in its range, JSON parses); none
// when it can.
std::optional<std::string> setting_value_problem(std::string_view key, std::string_view value);
// The same for a key of a declaration the caller holds (a typed constant's).
std::optional<std::string> setting_value_problem(const SettingDecl& decl, std::string_view key, std::string_view value);

// The decimal a stored text holds: the whole text (a leading '+' allowed) a
// finite number in positional or exponent form; none otherwise.
std::optional<double> setting_decimal(std::string_view text);
// A decimal's text as the store keeps it: positional, shortest that reads
// back as the same number (1, 0.5, -1, 1500).
std::string setting_decimal_text(double v);

std::string_view setting_type_name(SettingType t);
std::string_view setting_travel_name(SettingTravel t);

}  // namespace brinvel::db
