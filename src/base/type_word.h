#pragma once
// The words a value's C++ type is described by to readers outside the
// program: the MCP catalogue's input schemas (mcp_tool/record.h) and the
// command list's argument, answer and record types (module/command_table.h),
// from which the interface's types are generated. One word per type, derived
// from the types themselves, so a schema cannot drift from the code that
// decodes and encodes the value.
//
//   string, boolean, unsigned 32-bit integer, number (double), any JSON value,
//   array of strings, array of `Record`, record `Record`, X or null,
//   array of (X), map of string to (X)
//
// A type with no word leaves `TypeWord<T>` undefined: the MCP catalogue then
// fails to compile, while the command list writes "any JSON value"
// (`type_word_or_any`). A type with a JSON form of its own gives itself a word
// by specialising `TypeWord` beside its declaration.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/json.h"

namespace brinvel {

template <class T>
struct TypeWord;  // undefined: a type with no word

template <class T>
concept HasTypeWord = requires {
  { TypeWord<T>::text() } -> std::convertible_to<std::string>;
};

// A C++ type's name as the compiler spells it in source ("brinvel::sessions::Session").
std::string demangled_type_name(const std::type_info& t);
// A C++ type's name as a person reads it: demangled, without the program's
// own namespace and without "(anonymous namespace)::".
std::string readable_type_name(const std::type_info& t);

// The name a record goes by in a schema: its declared `record_name`, else its
// C++ name ("sessions::Session").
template <JsonRecord R>
std::string record_type_name() {
  if constexpr (requires { R::record_name; }) return R::record_name;
  else return readable_type_name(typeid(R));
}

inline constexpr const char* kAnyJsonWord = "any JSON value";

template <>
struct TypeWord<std::string> {
  static std::string text() { return "string"; }
};
template <>
struct TypeWord<bool> {
  static std::string text() { return "boolean"; }
};
template <>
struct TypeWord<std::uint8_t> {
  static std::string text() { return "unsigned 8-bit integer"; }
};
template <>
struct TypeWord<std::uint16_t> {
  static std::string text() { return "unsigned 16-bit integer"; }
};
template <>
struct TypeWord<std::uint32_t> {
  static std::string text() { return "unsigned 32-bit integer"; }
};
template <>
struct TypeWord<std::uint64_t> {
  static std::string text() { return "unsigned 64-bit integer"; }
};
template <>
struct TypeWord<std::int32_t> {
  static std::string text() { return "signed 32-bit integer"; }
};
template <>
struct TypeWord<std::int64_t> {
  static std::string text() { return "signed 64-bit integer"; }
};
template <>
struct TypeWord<double> {
  static std::string text() { return "number (double)"; }
};
template <>
struct TypeWord<float> {
  static std::string text() { return "number (float)"; }
};
template <>
struct TypeWord<std::vector<std::string>> {
  static std::string text() { return "array of strings"; }
};
template <>
struct TypeWord<Json> {
  static std::string text() { return kAnyJsonWord; }
};
template <JsonRecord R>
struct TypeWord<R> {
  static std::string text() { return "record `" + record_type_name<R>() + "`"; }
};
template <JsonRecord R>
struct TypeWord<std::vector<R>> {
  static std::string text() { return "array of `" + record_type_name<R>() + "`"; }
};
template <class T>
  requires(HasTypeWord<T> && !JsonRecord<T>)
struct TypeWord<std::vector<T>> {
  static std::string text() { return "array of (" + TypeWord<T>::text() + ")"; }
};
template <HasTypeWord T>
struct TypeWord<std::map<std::string, T>> {
  static std::string text() { return "map of string to (" + TypeWord<T>::text() + ")"; }
};
template <HasTypeWord T>
struct TypeWord<std::optional<T>> {
  static std::string text() { return TypeWord<T>::text() + " or null"; }
};
// Any value already admits null: the word the published schemas were made from.
template <>
struct TypeWord<std::optional<Json>> {
  static std::string text() { return TypeWord<Json>::text(); }
};

template <class T>
std::string type_word_or_any() {
  if constexpr (HasTypeWord<T>) return TypeWord<T>::text();
  else return kAnyJsonWord;
}

// Calls `visit.template operator()<R>()` for each record a value of type T
// holds directly: T itself, or the items of its optional, list or map.
template <class T>
struct RecordsIn {
  template <class V>
  static void each(V&&) {}
};
template <JsonRecord R>
struct RecordsIn<R> {
  template <class V>
  static void each(V&& visit) {
    visit.template operator()<R>();
  }
};
template <class T>
struct RecordsIn<std::optional<T>> {
  template <class V>
  static void each(V&& visit) {
    RecordsIn<T>::each(visit);
  }
};
template <class T>
struct RecordsIn<std::vector<T>> {
  template <class V>
  static void each(V&& visit) {
    RecordsIn<T>::each(visit);
  }
};
template <class T>
struct RecordsIn<std::map<std::string, T>> {
  template <class V>
  static void each(V&& visit) {
    RecordsIn<T>::each(visit);
  }
};

// Adds the schema of record R, and of every record its fields hold, to
// `records` (name -> [{"name", "type", "required"}]), each record once. A
// field is required unless it is optional: what the record's decoder asks
// of a value and what its encoder always writes.
template <JsonRecord R>
void add_record_schema(Json& records) {
  const std::string name = record_type_name<R>();
  if (records.contains(name)) return;
  Json fields = Json::array();
  records[name] = Json::array();  // placed before its nested records, and ends a cycle
  auto nested = [&]<class N>() { add_record_schema<N>(records); };
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using M = decoded_t<decltype(fd)>;
          Json e = Json::object();
          e["name"] = fd.key;
          e["type"] = type_word_or_any<M>();
          e["required"] = !is_optional<M>::value;
          fields.push_back(std::move(e));
          RecordsIn<M>::each(nested);
        };
        (one(f), ...);
      },
      R::fields);
  records[name] = std::move(fields);
}

}  // namespace brinvel
