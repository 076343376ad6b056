#pragma once
// The settings store: text values under dotted keys in the table `settings`.
// The keys declared sealed in the catalogue (setting_catalogue.h) hold
// credentials; their values are stored sealed and opened on reading. The store
// treats values as opaque.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "database/database.h"

namespace brinvel::db {

// The key is declared sealed (exact, case-sensitive).
bool is_sensitive_setting(std::string_view key);

// The stored text, sealed or not; absent when there is no row. Only a failure
// to prepare the read fails; errors while reading count as absent.
Result<std::optional<std::string>> get_setting_raw(const SharedConnection& conn, std::string_view key);
// The value with a sealed sensitive value opened; a value that cannot be
// opened is logged and reads as absent.
Result<std::optional<std::string>> get_setting(const SharedConnection& conn, std::string_view key);
// All pairs in ascending key order (binary comparison), on the read-only
// connection; a sensitive value that cannot be opened is logged and left out.
Result<std::vector<std::pair<std::string, std::string>>> load_all_settings(const SharedConnection& read_conn);
// Writes one setting; a non-empty sensitive value is sealed first, and when it
// cannot be sealed the write fails and nothing is stored. The mask of a
// sensitive setting (setting_mask.h) sent back writes nothing: the stored value stays.
Status<> store_setting(const Database& db, std::string_view key, std::string_view value);
// Inserts or updates one row with the value unchanged.
Status<> upsert_setting_row(const SharedConnection& conn, std::string_view key, std::string_view value);
// What store_setting would write for the pair: a non-empty sensitive value
// sealed (a failure to seal fails), anything else unchanged.
Result<std::string> stored_setting_value(std::string_view key, std::string_view value);
// The row write of store_setting on a connection the caller already holds
// (inside its own transaction); the value is stored as given.
Status<> upsert_setting_row_in(const Connection& c, std::string_view key, std::string_view value);
// Deletes one row; true when a row went.
Result<bool> delete_setting_value(const Database& db, std::string_view key);

// Start-up pass: seals sensitive values still stored in plain text. Its
// failure is returned for the caller to log; keys done before it stay sealed.
Status<> seal_plain_sensitive_settings(const SharedConnection& conn);

}  // namespace brinvel::db
