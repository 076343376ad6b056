#pragma once
// The settings named by their key text, for the store's own rows and files
// only: the settings page's rows (storage), the sync file and a share
// (sync), an instance's import (app). Everything else reads and writes a
// setting through its declared constant (database/settings.h); a key these
// take is checked against the catalogue where it comes from outside.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "database/settings.h"

namespace brinvel::db {

// The key is declared sealed (exact, case-sensitive).
bool is_sensitive_setting(std::string_view key);

// The stored text, sealed or not; absent when there is no row. Only a failure
// to prepare the read fails; errors while reading count as absent.
Result<std::optional<std::string>> get_setting_raw(const SharedConnection& conn, std::string_view key);
// The value with a sealed value opened; a value that cannot be opened is
// logged and reads as absent.
Result<std::optional<std::string>> get_setting(const SharedConnection& conn, std::string_view key);
// The value of a declared key as its declared type reads it (its fallback
// where nothing of that type is stored), as JSON: a switch true or false, a
// number or null, a text or null, JSON text as the value it holds.
Result<Json> get_declared_setting(const SharedConnection& conn, const SettingDecl& decl, std::string_view key);
// Writes one setting the settings row was sent: refused with a sentence for
// a key nobody declared or a value not of the declared type, else as
// store_setting.
Status<> store_declared_setting(const Database& db, std::string_view key, std::string_view value);
// Writes one setting; a non-empty sensitive value is sealed first, and when it
// cannot be sealed the write fails and nothing is stored. The mask of a
// sensitive setting (setting_mask.h) sent back writes nothing: the stored value stays.
Status<> store_setting(const Database& db, std::string_view key, std::string_view value);
// Inserts or updates one row with the value unchanged.
Status<> upsert_setting_row(const SharedConnection& conn, std::string_view key, std::string_view value);
// What store_setting would write for the pair: a non-empty sensitive value
// sealed (a failure to seal fails), anything else unchanged; none for the
// mask of a sealed setting, which writes nothing (the stored value stands).
Result<std::optional<std::string>> stored_setting_value(std::string_view key, std::string_view value);
// The row write of store_setting on a connection the caller already holds
// (inside its own transaction); the value is stored as given.
Status<> upsert_setting_row_in(const Connection& c, std::string_view key, std::string_view value);
// Deletes one row; true when a row went.
Result<bool> delete_setting_value(const Database& db, std::string_view key);

}  // namespace brinvel::db
