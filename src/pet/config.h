#pragma once
// The desktop pet's settings: one record of 38 fields, each stored as its own
// setting "pet.<name>" declared with its type and fallback (setting_decls.h).
// The back end gives no field a meaning beyond its type, fallback and stored
// value.
#include <tuple>
#include <type_traits>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/settings.h"
#include "pet/setting_decls.h"

namespace brinvel::pet {

namespace detail {
template <class Fields>
struct ValuesOf;
template <class... S>
struct ValuesOf<std::tuple<const S&...>> {
  using type = std::tuple<db::SettingInput<typename S::value_type>...>;
};
}  // namespace detail

// One value per field, each of its setting's type, in the fields' order.
using PetValues = detail::ValuesOf<std::remove_cvref_t<decltype(kPetFields)>>::type;

// The record as nothing stored reads: every field's fallback.
Json default_config();
// The whole record, read afresh from the settings; a failing read fails it.
Result<Json> get_config(const db::Database& db);
// Decodes the whole record first: the missing or mistyped key's name, or the
// fields' values. Keys the record does not have are left out.
Result<PetValues> encode_config(const Json& config);
// Writes the fields in order; the first failing write stops it.
Status<> set_config(const db::Database& db, const PetValues& values);

}  // namespace brinvel::pet
