/*
 * Converts the pet's settings between typed tuples and one JSON object, and reads and writes them
 * through the settings store. kPetFields drives each direction: a fold over that tuple picks the
 * value type and JSON form per field, so the order of PetValues has to match it. A write takes two
 * calls: encode_config decodes and validates the whole object without touching the database, then
 * set_config stores the resulting tuple. get_config runs the other way, from stored settings to
 * JSON.
 */
#include "pet/config.h"

#include <cmath>
#include <limits>
#include <utility>

namespace brinvel::pet {

namespace {

// The field's name in the record: its key after "pet.".
template <class S>
std::string field_name(const S& setting) {
  // Cuts the first four characters without comparing them, so a key has to begin with "pet.":
  // "pet.scale" gives "scale".
  return std::string(setting.key().substr(std::string_view("pet.").size()));
}

bool is_string_map(const Json& j) {
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items())
    if (!v.is_string()) return false;
  return true;
}

// A decimal goes out as an integer where it is one, so 1 reads back as 1, not 1.0.
Json decimal_json(double v) {
  // Below 9e15 a double holds whole numbers exactly (the limit is 2^53, about 9.007e15), so the
  // cast loses nothing: 150.0 becomes 150, while 0.5 stays a decimal. Infinity fails the size test
  // and NaN the equality, so neither reaches the cast.
  if (std::trunc(v) == v && std::fabs(v) < 9e15) return static_cast<std::int64_t>(v);
  return v;
}

// The field's value in the record, from what its setting reads as.
template <class V>
Json field_json(const db::SettingValue<V>& v, const db::SettingDecl& decl) {
  if constexpr (std::is_same_v<V, bool>) return v;
  else if constexpr (std::is_same_v<V, std::int64_t>) return v ? Json(*v) : Json(nullptr);
  else if constexpr (std::is_same_v<V, double>) return v ? decimal_json(*v) : Json(nullptr);
  else if constexpr (std::is_same_v<V, std::string>) {
    // An empty text reads as the field's fallback, as a missing one does.
    return v && !v->empty() ? *v : std::string(decl.fallback);
  } else {
    // Parses with exceptions off, so malformed text comes back as a discarded value; that, or a
    // map holding a non-string, reads as an empty object instead of failing the record.
    auto j = Json::parse(v.value_or(std::string(decl.fallback)), nullptr, false);
    return !j.is_discarded() && is_string_map(j) ? j : Json::object();
  }
}

// The field's value from the record's member; none when it is of another type.
template <class V>
std::optional<db::SettingInput<V>> field_value(const Json& v, const db::SettingDecl& decl, std::string& want) {
  // A number outside the field's declared range is refused as one of another type.
  const std::string range =
      decl.bounded() ? " from " + std::to_string(decl.min) +
                           (decl.max == std::numeric_limits<std::int64_t>::max() ? std::string(" up")
                                                                                 : " to " + std::to_string(decl.max))
                     : "";
  if constexpr (std::is_same_v<V, bool>) {
    want = "a boolean";
    if (v.is_boolean()) return v.get<bool>();
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    want = "an integer" + range;
    std::optional<std::int64_t> n;
    if (v.is_number_integer()) n = v.get<std::int64_t>();
    // A whole number written as a decimal (1e18) is one too, wherever it fits.
    else if (double d = v.is_number_float() ? v.get<double>() : 0.5; std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63)
      n = static_cast<std::int64_t>(d);
    if (n && decl.in_range(*n)) return n;
  } else if constexpr (std::is_same_v<V, double>) {
    want = "a number" + range;
    if (v.is_number() && std::isfinite(v.get<double>()) && decl.in_range(v.get<double>())) return v.get<double>();
  } else if constexpr (std::is_same_v<V, std::string>) {
    want = "a string";
    if (v.is_string()) return v.get<std::string>();
  } else {
    want = "a map of strings";
    // The map is stored as JSON text, which field_json parses again on the way out.
    if (is_string_map(v)) return v.dump();
  }
  return std::nullopt;
}

}  // namespace

Json default_config() {
  Json out = Json::object();
  std::apply(
      [&](const auto&... s) {
        ((out[field_name(s)] = field_json<typename std::remove_cvref_t<decltype(s)>::value_type>(
              db::setting_value_of<typename std::remove_cvref_t<decltype(s)>::value_type>(std::nullopt, s.decl()),
              s.decl())),
         ...);
      },
      kPetFields);
  return out;
}

Result<Json> get_config(const db::Database& db) {
  Json out = Json::object();
  std::optional<AppError> failed;
  auto read = [&](const auto& s) {
    using V = typename std::remove_cvref_t<decltype(s)>::value_type;
    auto v = db::read_setting(db.conn, s);
    // Returning false ends the && fold at the first failing read, so the fields after it are not
    // queried and the partly filled object is dropped.
    if (!v.ok()) {
      failed = v.error();
      return false;
    }
    out[field_name(s)] = field_json<V>(v.value(), s.decl());
    return true;
  };
  std::apply([&](const auto&... s) { (read(s) && ...); }, kPetFields);
  if (failed) return std::move(*failed);
  return out;
}

Result<PetValues> encode_config(const Json& config) {
  if (!config.is_object()) return AppError(std::string("invalid type: expected struct PetConfig"));
  PetValues values;
  std::optional<AppError> refused;
  auto decode = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    const auto& s = std::get<I>(kPetFields);
    using V = typename std::remove_cvref_t<decltype(s)>::value_type;
    const std::string name = field_name(s);
    auto it = config.find(name);
    if (it == config.end()) {
      refused = AppError("missing field `" + name + "`");
      return false;
    }
    std::string want;
    auto v = field_value<V>(*it, s.decl(), want);
    if (!v) {
      refused = AppError("invalid type for `" + name + "`: expected " + want);
      return false;
    }
    std::get<I>(values) = std::move(*v);
    return true;
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (decode(std::integral_constant<std::size_t, I>{}) && ...);
  }(std::make_index_sequence<std::tuple_size_v<PetValues>>{});
  if (refused) return std::move(*refused);
  return values;
}

Status<> set_config(const db::Database& db, const PetValues& values) {
  std::optional<AppError> failed;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto write = [&](const auto& s, const auto& v) {
      auto w = db::write_setting(db, s, v);
      if (!w.ok()) failed = w.error();
      return w.ok();
    };
    (write(std::get<I>(kPetFields), std::get<I>(values)) && ...);
  }(std::make_index_sequence<std::tuple_size_v<PetValues>>{});
  if (failed) return std::move(*failed);
  return ok_unit();
}

}  // namespace brinvel::pet
