#pragma once
// The desktop pet's settings: one record of 38 fields, each stored as its own
// row "pet.<name>" of the settings table. The back end gives no field a
// meaning beyond its type, default and stored text.
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"

namespace brinvel::pet {

enum class FieldType { Bool, Number, Text, TextKeepEmpty, TextMap };

struct ConfigField {
  const char* name;
  FieldType type;
  Json default_value;
};

// The fields in declaration order.
const std::vector<ConfigField>& config_fields();

// The whole record, read afresh from the settings; a failing read fails it.
Result<Json> get_config(const db::Database& db);
// Decodes the whole record first: the missing or mistyped key's name, or the
// field texts in declaration order.
Result<std::vector<std::pair<std::string, std::string>>> encode_config(const Json& config);
// Writes the fields in order; the first failing write stops it.
Status<> set_config(const db::Database& db, const std::vector<std::pair<std::string, std::string>>& rows);

// Shortest round-trip decimal text in positional notation (1, 0.5, -1, 1500).
std::string number_text(double v);
// The number of a stored text, or none when it does not parse whole.
std::optional<double> parse_number(std::string_view text);

}  // namespace brinvel::pet
