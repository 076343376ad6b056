/*
 * Looks setting keys up in the gathered catalogue, and checks and converts the text stored under
 * them. The predicates on sealing and travel resolve their key through find_setting_decl, so an
 * undeclared key answers false to each of them. The value check by key resolves the declaration
 * the same way and hands over to the overload that takes one, which reads decimals with
 * setting_decimal. Nothing is cached: a lookup walks the catalogue afresh, and the pointer it
 * returns points into the catalogue's own storage.
 */
#include "database/setting_catalogue.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/json.h"

namespace brinvel::db {

const SettingDecl* find_setting_decl(std::string_view key) {
  const SettingDecl* best = nullptr;
  for (const auto& d : setting_catalogue()) {
    if (!d.family) {
      // An exact entry wins at once, even over a family that already matched earlier in the walk.
      if (d.key == key) return &d;
      continue;
    }
    // The key must be longer than the prefix, so a bare "quota.monitor." names no member. With
    // families "a." and "a.b.", the key "a.b.c" ends at the second, 4 characters against 2, in
    // either catalogue order.
    if (key.size() <= d.key.size() || !key.starts_with(d.key) || (best && d.key.size() <= best->key.size())) continue;
    const std::string_view member = key.substr(d.key.size());
    // best moves only once the member is accepted, so a longer family that does not list the
    // member leaves a shorter match standing.
    if (d.members.empty() || std::find(d.members.begin(), d.members.end(), member) != d.members.end()) best = &d;
  }
  return best;
}

bool is_sealed_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->sealed;
}

bool is_machine_local_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->travel == SettingTravel::MachineLocal;
}

// Not the negation of is_machine_local_setting: both are false for an undeclared key.
bool is_synced_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->travel != SettingTravel::MachineLocal;
}

bool is_shareable_setting(std::string_view key) {
  const auto* d = find_setting_decl(key);
  return d && d->travel == SettingTravel::Shareable;
}

std::vector<std::string_view> sealed_setting_keys() {
  std::vector<std::string_view> out;
  for (const auto& d : setting_catalogue())
    if (d.sealed && !d.family) out.push_back(d.key);
  return out;
}

std::optional<std::string> setting_value_problem(std::string_view key, std::string_view value) {
  const auto* d = find_setting_decl(key);
  if (!d) return "设置项 " + std::string(key) + " 未声明，不能保存";
  return setting_value_problem(*d, key, value);
}

std::optional<std::string> setting_value_problem(const SettingDecl& decl, std::string_view key, std::string_view value) {
  const SettingDecl* d = &decl;
  const std::string k(key), v(value);
  switch (d->type) {
    case SettingType::Text: return std::nullopt;
    case SettingType::Bool:
      if (value == "true" || value == "false") return std::nullopt;
      return "设置项 " + k + " 应为 true 或 false，收到的是 \"" + v + "\"";
    case SettingType::Number: {
      // An empty value clears a number back to its fallback.
      if (value.empty()) return std::nullopt;
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The end check refuses trailing text such as "12px"; an overflowing number fails through
      // ec.
      if (ec == std::errc() && end == value.data() + value.size() && d->in_range(n)) return std::nullopt;
      if (!d->bounded()) return "设置项 " + k + " 应为整数，收到的是 \"" + v + "\"";
      const std::string from = std::to_string(d->min), to = std::to_string(d->max);
      // With the top open, only the lower end is named, which keeps the int64 maximum out of the
      // message.
      if (d->max == std::numeric_limits<std::int64_t>::max())
        return "设置项 " + k + " 应为不小于 " + from + " 的整数，收到的是 \"" + v + "\"";
      return "设置项 " + k + " 应为 " + from + " 到 " + to + " 之间的整数，收到的是 \"" + v + "\"";
    }
    case SettingType::Decimal: {
      if (value.empty()) return std::nullopt;
      auto n = setting_decimal(value);
      if (n && d->in_range(*n)) return std::nullopt;
      if (!d->bounded()) return "设置项 " + k + " 应为数字，收到的是 \"" + v + "\"";
      const std::string from = std::to_string(d->min), to = std::to_string(d->max);
      if (d->max == std::numeric_limits<std::int64_t>::max())
        return "设置项 " + k + " 应为不小于 " + from + " 的数字，收到的是 \"" + v + "\"";
      return "设置项 " + k + " 应为 " + from + " 到 " + to + " 之间的数字，收到的是 \"" + v + "\"";
    }
    case SettingType::Json:
      if (value.empty() || parse_json(value).ok()) return std::nullopt;
      return "设置项 " + k + " 应为 JSON，收到的是 \"" + v + "\"";
  }
  return std::nullopt;
}

std::optional<double> setting_decimal(std::string_view text) {
  // from_chars accepts no leading '+', so one is dropped: "+1.5" reads as 1.5, while "++1" gives
  // none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // from_chars also parses "inf" and "nan", hence the isfinite test.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string setting_decimal_text(double v) {
  // Roomy enough for any finite double: the largest takes 309 digits in fixed form.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::string_view setting_type_name(SettingType t) {
  switch (t) {
    case SettingType::Text: return "text";
    case SettingType::Bool: return "bool";
    case SettingType::Number: return "number";
    case SettingType::Decimal: return "decimal";
    case SettingType::Json: return "json";
  }
  return "text";
}

std::string_view setting_travel_name(SettingTravel t) {
  switch (t) {
    case SettingTravel::MachineLocal: return "machine-local";
    case SettingTravel::Synced: return "synced";
    case SettingTravel::Shareable: return "shareable";
  }
  // Reached only by a value outside the enumerators; it matches the default travel of SettingDecl.
  return "synced";
}

}  // namespace brinvel::db
