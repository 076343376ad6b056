#pragma once
// Rows read into records, and records written as rows, by the columns their
// fields declare (base/json.h: `field("key", &T::m)`, the column being the key
// unless `.column("name")` says otherwise). A statement's columns are found by
// name once (`RecordColumns<T>::of`), before its first row, so a row costs no
// lookup; a field whose column the query lacks fails there, naming both, never
// reading another column in its place.
//
// A member is read by its type: text (string, string_view, their optionals;
// NULL only into an optional), integers (bool: any non-zero value of the low
// 32 bits; a narrower integer out of its range is an error), reals, and a
// list kept as JSON text. The
// field's read flags (sql_read) turn a NULL, a value of another type or an
// empty text into the field's default.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "database/sqlite.h"

namespace brinvel::db {

namespace record_row_detail {

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(T::fields)>>;
}

template <class T>
const char* record_label() {
  if constexpr (requires { T::record_name; }) return T::record_name;
  else return "record";
}

// The message of a field whose column the statement does not give.
AppError missing_column(const Statement& st, const char* record, const char* field, const char* column);
AppError out_of_range(int col, std::int64_t value);

template <class I>
Result<I> narrow(int col, std::int64_t v) {
  if constexpr (std::is_unsigned_v<I>) {
    if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return out_of_range(col, v);
  } else if constexpr (sizeof(I) < sizeof(std::int64_t)) {
    if (v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<I>::max()))
      return out_of_range(col, v);
  }
  return static_cast<I>(v);
}

template <class M>
struct Column;

template <>
struct Column<std::string> {
  static Result<std::string> read(const Statement& st, int col) { return st.text(col); }
  static bool blank(const std::string& v) { return v.empty(); }
};
template <>
struct Column<std::string_view> {
  static Result<std::string_view> read(const Statement& st, int col) { return st.text_view(col); }
  static bool blank(std::string_view v) { return v.empty(); }
};
template <>
struct Column<std::optional<std::string>> {
  static Result<std::optional<std::string>> read(const Statement& st, int col) { return st.opt_text(col); }
  static bool blank(const std::optional<std::string>& v) { return v && v->empty(); }
};
// A failure's words kept as text (an audit row's detail): read back as
// failure words, never blank (their emptiness is not for the reader to judge).
template <>
struct Column<FailureText> {
  static Result<FailureText> read(const Statement& st, int col) {
    TRY_ASSIGN(auto text, st.text(col));
    return FailureText(std::move(text));
  }
  static bool blank(const FailureText&) { return false; }
};
template <>
struct Column<std::optional<FailureText>> {
  static Result<std::optional<FailureText>> read(const Statement& st, int col) {
    TRY_ASSIGN(auto text, st.opt_text(col));
    if (!text) return std::optional<FailureText>();
    return std::optional<FailureText>(FailureText(std::move(*text)));
  }
  static bool blank(const std::optional<FailureText>&) { return false; }
};
template <>
struct Column<std::optional<std::string_view>> {
  static Result<std::optional<std::string_view>> read(const Statement& st, int col) { return st.opt_text_view(col); }
  static bool blank(const std::optional<std::string_view>& v) { return v && v->empty(); }
};
template <>
struct Column<bool> {
  static Result<bool> read(const Statement& st, int col) {
    TRY_ASSIGN(std::int64_t v, st.int64(col));
    return static_cast<std::int32_t>(v) != 0;
  }
  static bool blank(bool) { return false; }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Column<I> {
  static Result<I> read(const Statement& st, int col) {
    TRY_ASSIGN(std::int64_t v, st.int64(col));
    return narrow<I>(col, v);
  }
  static bool blank(I) { return false; }
};
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Column<std::optional<I>> {
  static Result<std::optional<I>> read(const Statement& st, int col) {
    TRY_ASSIGN(std::optional<std::int64_t> v, st.opt_int64(col));
    if (!v) return std::optional<I>{};
    TRY_ASSIGN(I n, narrow<I>(col, *v));
    return std::optional<I>(n);
  }
  static bool blank(const std::optional<I>&) { return false; }
};
template <>
struct Column<double> {
  static Result<double> read(const Statement& st, int col) { return st.real(col); }
  static bool blank(double) { return false; }
};
template <>
struct Column<std::optional<double>> {
  static Result<std::optional<double>> read(const Statement& st, int col) { return st.opt_real(col); }
  static bool blank(const std::optional<double>&) { return false; }
};

// A list kept as JSON text in its column.
template <class T>
struct Column<std::vector<T>> {
  static Result<std::vector<T>> read(const Statement& st, int col) {
    TRY_ASSIGN(std::string_view text, st.text_view(col));
    TRY_ASSIGN(Json value, parse_json(text));
    return decode<std::vector<T>>(value);
  }
  static bool blank(const std::vector<T>& v) { return v.empty(); }
};

// A map kept as JSON text in its column.
template <class T>
struct Column<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> read(const Statement& st, int col) {
    TRY_ASSIGN(std::string_view text, st.text_view(col));
    TRY_ASSIGN(Json value, parse_json(text));
    return decode<std::map<std::string, T>>(value);
  }
  static bool blank(const std::map<std::string, T>& v) { return v.empty(); }
};
// Either of them, NULL being absent.
template <class C>
  requires(requires { typename C::value_type; } && !std::is_same_v<C, std::string>)
struct Column<std::optional<C>> {
  static Result<std::optional<C>> read(const Statement& st, int col) {
    if (st.is_null(col)) return std::optional<C>{};
    TRY_ASSIGN(C value, Column<C>::read(st, col));
    return std::optional<C>(std::move(value));
  }
  static bool blank(const std::optional<C>& v) { return v && Column<C>::blank(*v); }
};

template <class T, class F>
Status<> read_field(const Statement& st, int col, const F& fd, T& out) {
  using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
  if ((fd.sql & sql_read::null_default) && st.is_null(col)) {
    fd.fill_default(out);
    return ok_unit();
  }
  auto value = Column<M>::read(st, col);
  if (!value.ok()) {
    if (!(fd.sql & sql_read::lenient)) return std::move(value).error();
    fd.fill_default(out);
    return ok_unit();
  }
  if ((fd.sql & sql_read::blank_default) && Column<M>::blank(*value)) {
    fd.fill_default(out);
    return ok_unit();
  }
  out.*(fd.member) = std::move(value).value();
  return ok_unit();
}

}  // namespace record_row_detail

// Where each of a record's columns stands in one statement's result.
template <JsonRecord T>
class RecordColumns {
 public:
  // Finds every column the record's fields name; a field whose column the
  // statement lacks is a Database error naming the field and the column.
  static Result<RecordColumns> of(const Statement& st) {
    RecordColumns out;
    const int count = st.column_count();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) names.push_back(st.column_name(i));
    std::optional<AppError> failure;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            std::size_t slot = i++;
            if (failure || !fd.has_column()) return;
            const std::string_view want = fd.column_name();
            for (int c = 0; c < count; ++c) {
              if (names[static_cast<std::size_t>(c)] == want) {
                out.index_[slot] = c;
                return;
              }
            }
            failure = record_row_detail::missing_column(st, record_row_detail::record_label<T>(), fd.key,
                                                        fd.column_name());
          };
          (one(f), ...);
        },
        T::fields);
    if (failure) return std::move(*failure);
    return out;
  }

  // The current row as a record; members without a column keep their default.
  Result<T> read(const Statement& st) const {
    T out{};
    TRY(read_into(st, out));
    return out;
  }

  // The same into a record made by the caller (a default it set stays for
  // the members without a column).
  Status<> read_into(const Statement& st, T& out) const {
    return read_each(st, out, std::make_index_sequence<record_row_detail::field_count<T>()>{});
  }

 private:
  template <std::size_t... I>
  Status<> read_each(const Statement& st, T& out, std::index_sequence<I...>) const {
    Status<> status = ok_unit();
    ((status.ok() ? void(status = read_one<I>(st, out)) : void()), ...);
    return status;
  }
  // A field without a column is skipped at compile time: its member type
  // needs no column reader.
  template <std::size_t I>
  Status<> read_one(const Statement& st, T& out) const {
    constexpr const auto& fd = std::get<I>(T::fields);
    if constexpr (!fd.has_column()) return ok_unit();
    else return record_row_detail::read_field(st, index_[I], fd, out);
  }

  std::array<int, record_row_detail::field_count<T>()> index_{};
};

// The index of the column of that name in a statement's result, for a value
// a record's fields do not hold (a column read its own way); a Database error
// naming the column when the statement lacks it.
Result<int> column_index(const Statement& st, std::string_view name);

// One value of the current row, found by its column's name and read as a
// record's member of type M would be (the same types and the same errors):
// for a query whose one value no record holds. A loop over rows finds the
// index once with column_index instead.
template <class M>
Result<M> column_value(const Statement& st, std::string_view name) {
  TRY_ASSIGN(int col, column_index(st, name));
  return record_row_detail::Column<M>::read(st, col);
}

// The raw bytes of a text or blob column found by its name (empty for NULL):
// for a value kept as bytes whichever of the two the writer chose.
Result<std::string> column_bytes(const Statement& st, std::string_view name);

// Every row a statement gives, as records.
template <JsonRecord T>
Result<std::vector<T>> read_records(Statement& st) {
  TRY_ASSIGN(auto columns, RecordColumns<T>::of(st));
  std::vector<T> out;
  for (;;) {
    TRY_ASSIGN(bool row, st.step());
    if (!row) break;
    TRY_ASSIGN(T item, columns.read(st));
    out.push_back(std::move(item));
  }
  return out;
}

// The statement's first row as a record; absent when it gives none.
template <JsonRecord T>
Result<std::optional<T>> read_first_record(Statement& st) {
  TRY_ASSIGN(auto columns, RecordColumns<T>::of(st));
  TRY_ASSIGN(bool row, st.step());
  if (!row) return std::optional<T>{};
  TRY_ASSIGN(T item, columns.read(st));
  return std::optional<T>(std::move(item));
}

// The record's columns as a SELECT or INSERT lists them ("id, name, ..."),
// in the order of its fields, without the fields that have no column.
template <JsonRecord T>
const std::string& record_column_list() {
  static const std::string list = [] {
    std::string out;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!fd.has_column()) return;
            if (!out.empty()) out += ", ";
            out += fd.column_name();
          };
          (one(f), ...);
        },
        T::fields);
    return out;
  }();
  return list;
}

namespace record_row_detail {

// A member's value bound as its column holds it: texts as text, absent as
// NULL, flags as 0 or 1, numbers as themselves, lists and maps as JSON text.
inline Status<> bind_value(Statement& st, int i, const std::string& v) { return st.bind(i, std::string_view(v)); }
inline Status<> bind_value(Statement& st, int i, std::string_view v) { return st.bind(i, v); }
inline Status<> bind_value(Statement& st, int i, bool v) { return st.bind(i, v); }
inline Status<> bind_value(Statement& st, int i, double v) { return st.bind(i, v); }
template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Status<> bind_value(Statement& st, int i, I v) {
  return st.bind(i, static_cast<std::int64_t>(v));
}
template <class T>
Status<> bind_value(Statement& st, int i, const std::vector<T>& v) {
  return st.bind(i, Json(v).dump());
}
template <class T>
Status<> bind_value(Statement& st, int i, const std::map<std::string, T>& v) {
  return st.bind(i, Json(v).dump());
}
template <class T>
Status<> bind_value(Statement& st, int i, const std::optional<T>& v) {
  if (!v) return st.bind(i, nullptr);
  return bind_value(st, i, *v);
}

}  // namespace record_row_detail

// "?1, ?2, ..." for the columns of record_column_list<T>().
template <JsonRecord T>
const std::string& record_placeholders() {
  static const std::string list = [] {
    std::string out;
    int n = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fd) {
            if (!fd.has_column()) return;
            if (n) out += ", ";
            out += "?" + std::to_string(++n);
          };
          (one(f), ...);
        },
        T::fields);
    return out;
  }();
  return list;
}

namespace record_row_detail {
template <JsonRecord T, std::size_t... I>
Status<> bind_each(Statement& st, const T& record, std::index_sequence<I...>) {
  Status<> status = ok_unit();
  int n = 0;
  auto one = [&](const auto& fd) {
    if (!status.ok()) return;
    status = record_row_detail::bind_value(st, ++n, record.*(fd.member));
  };
  (
      [&] {
        constexpr const auto& fd = std::get<I>(T::fields);
        if constexpr (fd.has_column()) one(fd);
      }(),
      ...);
  return status;
}

}  // namespace record_row_detail

// Binds a record's members in the order of record_column_list<T>(), the
// first at ?1: the values of an INSERT written from the same declaration.
template <JsonRecord T>
Status<> bind_record(Statement& st, const T& record) {
  return record_row_detail::bind_each(st, record, std::make_index_sequence<record_row_detail::field_count<T>()>{});
}

}  // namespace brinvel::db
