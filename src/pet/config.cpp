#include "pet/config.h"

#include <charconv>
#include <cmath>

#include "database/settings.h"
#include "pet/setting_decls.h"

namespace brinvel::pet {

const std::vector<ConfigField>& config_fields() {
  using T = FieldType;
  static const std::vector<ConfigField> fields = {
      {"enabled", T::Bool, true},
      {"activePackId", T::Text, "spirit"},
      {"scale", T::Number, 1},
      {"opacity", T::Number, 1},
      {"clickThrough", T::Bool, false},
      {"posX", T::Number, -1},
      {"posY", T::Number, -1},
      {"autoGreet", T::Bool, true},
      {"sitReminder", T::Bool, false},
      {"longTaskAlert", T::Bool, true},
      {"longTaskMinutes", T::Number, 10},
      {"idleTalk", T::Bool, true},
      {"errorAlert", T::Bool, true},
      {"suggestionTarget", T::Text, "terminal"},
      {"persona", T::TextKeepEmpty, ""},
      {"pomodoroWorkMin", T::Number, 25},
      {"pomodoroBreakMin", T::Number, 5},
      {"pomodoroAutoLoop", T::Bool, true},
      {"pomodoroToday", T::Number, 0},
      {"pomodoroTodayDate", T::TextKeepEmpty, ""},
      {"wander", T::Bool, false},
      {"edgeSnap", T::Bool, true},
      {"edgeHide", T::Bool, true},
      {"hidden", T::Bool, false},
      {"hiddenSide", T::Text, "right"},
      {"intimacy", T::Number, 0},
      {"lastDailyBonus", T::TextKeepEmpty, ""},
      {"lastInteractAt", T::TextKeepEmpty, ""},
      {"chatUseContext", T::Bool, true},
      {"chatHistoryTurns", T::Number, 6},
      {"chatContextChars", T::Number, 1500},
      {"chatMemory", T::TextKeepEmpty, ""},
      {"chatAutoMemory", T::Bool, true},
      {"chatAgent", T::Bool, true},
      {"equipped", T::TextMap, Json::object()},
      {"autoSwitchPack", T::Bool, false},
      {"autoSwitchMin", T::Number, 30},
      {"instanceBadge", T::Text, "auto"},
  };
  return fields;
}

std::string number_text(double v) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

std::optional<double> parse_number(std::string_view text) {
  auto s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

bool is_string_map(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items())
    if (!v.is_string()) return false;
  return true;
}

}  // namespace

Result<Json> get_config(const db::Database& db) {
  Json out = Json::object();
  for (const auto& f : config_fields()) {
    TRY_ASSIGN(auto stored, db::read_setting(db.conn, kPetConfig.at(f.name)));
    Json v = f.default_value;
    if (stored) {
      const auto& t = *stored;
      switch (f.type) {
        case FieldType::Bool: v = t == "true"; break;
        case FieldType::Number:
          if (auto n = parse_number(t)) v = std::isfinite(*n) ? Json(*n) : Json(nullptr);
          break;
        case FieldType::Text:
          if (!t.empty()) v = t;
          break;
        case FieldType::TextKeepEmpty: v = t; break;
        case FieldType::TextMap: {
          auto j = Json::parse(t, nullptr, false);
          if (!j.is_discarded() && is_string_map(j)) v = j;
          break;
        }
      }
    }
    // Integral numbers go out as integers, so 1 reads back as 1, not 1.0.
    if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>() &&
        std::fabs(v.get<double>()) < 9e15)
      v = static_cast<std::int64_t>(v.get<double>());
    out[f.name] = std::move(v);
  }
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>> encode_config(const Json& config) {
  if (!config.is_object()) return err(std::string("invalid type: expected struct PetConfig"));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : config_fields()) {
    auto it = config.find(f.name);
    if (it == config.end()) return err("missing field `" + std::string(f.name) + "`");
    const auto& v = *it;
    std::string text;
    auto wrong = [&](const char* want) { return err("invalid type for `" + std::string(f.name) + "`: expected " + want); };
    switch (f.type) {
      case FieldType::Bool:
        if (!v.is_boolean()) return wrong("a boolean");
        text = v.get<bool>() ? "true" : "false";
        break;
      case FieldType::Number:
        if (!v.is_number()) return wrong("a number");
        text = number_text(v.get<double>());
        break;
      case FieldType::Text:
      case FieldType::TextKeepEmpty:
        if (!v.is_string()) return wrong("a string");
        text = v.get<std::string>();
        break;
      case FieldType::TextMap:
        if (!is_string_map(v)) return wrong("a map of strings");
        text = v.dump();
        break;
    }
    rows.emplace_back(kPetConfig.at(f.name).key(), std::move(text));
  }
  return rows;
}

Status<> set_config(const db::Database& db, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The rows are the family's own members (config_rows made them).
  const std::string_view prefix = kPetConfig.prefix();
  for (const auto& [k, v] : rows) {
    if (!std::string_view(k).starts_with(prefix)) return AppError::invalid_input("宠物设置键不属于 " + std::string(prefix));
    TRY(db::write_setting(db, kPetConfig.at(std::string_view(k).substr(prefix.size())), v));
  }
  return ok_unit();
}

}  // namespace brinvel::pet
