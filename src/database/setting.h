#pragma once
// A setting is a typed constant declared beside the subsystem that reads it
// and gathered through that subsystem's module (module/module.h), as rows and
// jobs are:
//
//   inline constexpr db::Setting<bool> kAllowApprovalBypass{
//       "mcp.allowApprovalBypass", "mcp_tool", db::SettingTravel::MachineLocal, false};
//
// The store reads and writes a setting through its constant only
// (database/settings.h: read_setting, write_setting, clear_setting), so a key
// renamed in its constant is renamed wherever it is read, and a reader gets
// the declared type with the declared fallback instead of keeping a default
// of its own. A family of keys ("quota.monitor.<tool>") is one declaration
// whose members are named at run time (`SettingFamily::at`).
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "database/setting_catalogue.h"

namespace brinvel::db {

// A setting holding a JSON value: it reads and is written as the value's
// text (the reader parses it); a value that does not parse is refused where
// the settings row is sent one.
struct JsonText {};

// The values a number setting takes, both ends included.
struct NumberRange {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

// Whether the store seals the value at rest.
enum class Sealing { Plain, Sealed };

template <class V>
constexpr SettingType setting_type_of() {
  if constexpr (std::is_same_v<V, bool>) return SettingType::Bool;
  else if constexpr (std::is_same_v<V, std::int64_t>) return SettingType::Number;
  else if constexpr (std::is_same_v<V, double>) return SettingType::Decimal;
  else if constexpr (std::is_same_v<V, std::string>) return SettingType::Text;
  else {
    static_assert(std::is_same_v<V, JsonText>, "a setting holds bool, std::int64_t, double, std::string or db::JsonText");
    return SettingType::Json;
  }
}

// A key and its declaration, which is what the store's typed accessors take.
template <class V>
class SettingRef {
 public:
  using value_type = V;
  constexpr SettingRef(std::string_view key, const SettingDecl& decl) : key_(key), decl_(&decl) {}
  constexpr std::string_view key() const { return key_; }
  constexpr const SettingDecl& decl() const { return *decl_; }

 private:
  std::string_view key_;
  const SettingDecl* decl_;
};

template <class V>
class Setting {
 public:
  using value_type = V;
  // Text and JSON: the fallback is what a missing row reads as ("" for none).
  consteval Setting(std::string_view key, std::string_view owner, SettingTravel travel, std::string_view fallback = "",
                    Sealing sealing = Sealing::Plain)
    requires(std::is_same_v<V, std::string> || std::is_same_v<V, JsonText>)
      : decl_{key, owner, setting_type_of<V>(), fallback, travel, sealing == Sealing::Sealed, false} {}
  consteval Setting(std::string_view key, std::string_view owner, SettingTravel travel, Sealing sealing)
    requires(std::is_same_v<V, std::string>)
      : decl_{key, owner, SettingType::Text, "", travel, sealing == Sealing::Sealed, false} {}
  // A switch always has a fallback.
  consteval Setting(std::string_view key, std::string_view owner, SettingTravel travel, bool fallback)
    requires(std::is_same_v<V, bool>)
      : decl_{key, owner, SettingType::Bool, fallback ? "true" : "false", travel, false, false} {}
  // A number reads as its fallback (none without one) when missing or not an
  // integer; the fallback is written as the integer's text.
  // A number names the values it takes: a reader gets one of them or the
  // fallback, and nothing else is stored.
  consteval Setting(std::string_view key, std::string_view owner, SettingTravel travel, std::string_view fallback,
                    NumberRange range)
    requires(std::is_same_v<V, std::int64_t>)
      : decl_{key, owner, SettingType::Number, fallback, travel, false, false, range.min, range.max} {
    if (range.min > range.max) throw "a number setting's range is empty";
    std::int64_t n = 0;
    for (char c : fallback) {
      if (c < '0' || c > '9') throw "the fallback of a number setting is the text of an integer";
      n = n * 10 + (c - '0');
    }
    if (!fallback.empty() && !decl_.in_range(n)) throw "the fallback of a number setting lies in its range";
  }

  // A decimal reads as its fallback when missing or not a finite number in
  // its range; the fallback is written as the number's text.
  consteval Setting(std::string_view key, std::string_view owner, SettingTravel travel, std::string_view fallback,
                    NumberRange range = {})
    requires(std::is_same_v<V, double>)
      : decl_{key, owner, SettingType::Decimal, fallback, travel, false, false, range.min, range.max} {
    if (range.min > range.max) throw "a decimal setting's range is empty";
    for (char c : fallback)
      if ((c < '0' || c > '9') && c != '.' && c != '-') throw "the fallback of a decimal setting is a number's text";
  }

  constexpr std::string_view key() const { return decl_.key; }
  constexpr const SettingDecl& decl() const { return decl_; }
  constexpr operator SettingRef<V>() const { return SettingRef<V>(decl_.key, decl_); }  // NOLINT
  constexpr operator const SettingDecl&() const { return decl_; }  // NOLINT

 private:
  SettingDecl decl_;
};

// A member of a family: its own key, the family's declaration.
template <class V>
class FamilyMember {
 public:
  using value_type = V;
  FamilyMember(std::string key, const SettingDecl& decl) : key_(std::move(key)), decl_(&decl) {}
  operator SettingRef<V>() const { return SettingRef<V>(key_, *decl_); }  // NOLINT
  const std::string& key() const { return key_; }

 private:
  std::string key_;
  const SettingDecl* decl_;
};

// Every key under a prefix ending in '.' ("quota.monitor.<tool>"), one declaration.
template <class V>
class SettingFamily {
 public:
  consteval SettingFamily(std::string_view prefix, std::string_view owner, SettingTravel travel,
                          std::string_view fallback = "")
    requires(!std::is_same_v<V, bool>)
      : decl_{prefix, owner, setting_type_of<V>(), fallback, travel, false, true} {}
  // `members` names the members the family takes (SettingDecl::members);
  // it is an array of static storage the subsystem keeps.
  consteval SettingFamily(std::string_view prefix, std::string_view owner, SettingTravel travel, bool fallback,
                          std::span<const std::string_view> members = {})
    requires(std::is_same_v<V, bool>)
      : decl_{prefix,
              owner,
              SettingType::Bool,
              fallback ? "true" : "false",
              travel,
              false,
              true,
              std::numeric_limits<std::int64_t>::min(),
              std::numeric_limits<std::int64_t>::max(),
              members} {
    for (std::string_view m : members)
      if (m.empty() || m.find('.') != std::string_view::npos) throw "a family's member is a name without a dot";
  }

  constexpr std::string_view prefix() const { return decl_.key; }
  FamilyMember<V> at(std::string_view member) const {
    std::string key(decl_.key);
    key += member;
    return FamilyMember<V>(std::move(key), decl_);
  }
  constexpr operator const SettingDecl&() const { return decl_; }  // NOLINT

 private:
  SettingDecl decl_;
};

// A setting a typed accessor takes: a declared constant, a family's member
// or a reference to either.
template <class S>
concept SettingName = requires(const S& s) {
  typename S::value_type;
  { static_cast<SettingRef<typename S::value_type>>(s) };
};
template <SettingName S>
constexpr SettingRef<typename S::value_type> setting_ref(const S& s) {
  return static_cast<SettingRef<typename S::value_type>>(s);
}

}  // namespace brinvel::db
