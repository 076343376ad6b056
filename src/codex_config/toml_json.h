#pragma once
// config.toml values as JSON, for code that edits a part of the file with the
// JSON tools the other agents' files use, and back without losing what it
// did not change.
#include <string>

#include "base/toml.h"

#include "base/json.h"

namespace brinvel::codex_config {

// Tables, arrays, texts, numbers and booleans as JSON; a date or time is null.
Json json_of_toml(const toml::node& n);

// Sets t[key] to `value`. The node it replaces, and each member of it, is
// kept as it was wherever its JSON form is unchanged (so a date, or a float
// that JSON would write as an integer, survives an edit of its neighbours);
// a null value removes the key (TOML has none).
void put_json_in_toml(toml::table& t, const std::string& key, const Json& value);

}  // namespace brinvel::codex_config
