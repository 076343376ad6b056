/*
 * Builds the error texts for record reads and looks result columns up by name for callers that
 * want a single value. Both lookup failures list the columns the statement does have, so a
 * misspelt name shows at once.
 */
#include "database/record_row.h"

namespace brinvel::db::record_row_detail {

AppError missing_column(const Statement& st, const char* record, const char* field, const char* column) {
  std::string have;
  for (int i = 0; i < st.column_count(); ++i) {
    if (i) have += ", ";
    have += st.column_name(i);
  }
  return AppError::database(std::string(record) + ": the query gives no column `" + column + "` for field `" +
                            field + "` (its columns: " + have + ")");
}

AppError out_of_range(int col, std::int64_t value) {
  return AppError::database("Integral value out of range at index " + std::to_string(col) + ": " +
                            std::to_string(value));
}

}  // namespace brinvel::db::record_row_detail

namespace brinvel::db {

// Compares names exactly, letter case included; when two result columns share a name, the leftmost
// one is returned.
Result<int> column_index(const Statement& st, std::string_view name) {
  for (int i = 0; i < st.column_count(); ++i)
    if (st.column_name(i) == name) return i;
  std::string have;
  for (int i = 0; i < st.column_count(); ++i) {
    if (i) have += ", ";
    have += st.column_name(i);
  }
  return AppError::database("the query gives no column `" + std::string(name) + "` (its columns: " + have + ")");
}

// A missing column is passed on as column_index's error.
Result<std::string> column_bytes(const Statement& st, std::string_view name) {
  TRY_ASSIGN(int col, column_index(st, name));
  return st.blob(col);
}

}  // namespace brinvel::db
