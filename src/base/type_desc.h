#pragma once
// What a value's C++ type admits, described to readers outside the program
// as a JSON object: the MCP catalogue's records (mcp_tool/record.h), from
// which the host derives the published input schemas and its decoding of a
// call; the command list's argument, answer and record types
// (module/command_table.h), from which the interface's types are generated;
// the phone gateway's route fields. One description per type, derived from
// the types themselves, so a reader cannot drift from the code that decodes
// and encodes the value, and no reader parses words back.
//
//   {"kind":"string"}                       text
//   {"kind":"string","nonblank":true}       text with something besides blanks
//   {"kind":"enum","values":["a","b"]}      one of these texts
//   {"kind":"content"}                      a file's text or terminal input: any
//                                           characters (base/content_arg.h)
//   {"kind":"boolean"}
//   {"kind":"integer","format":"uint32"}    uint8 … uint64, int32, int64
//   {"kind":"number","format":"double"}
//   {"kind":"any"}                          any JSON value
//   {"kind":"object"}                       a JSON object of no fixed shape
//   {"kind":"array","of":{…}}
//   {"kind":"map","of":{…}}                 an object of string keys
//   {"kind":"record","name":"Record"}
//   {"kind":"path","of":"folder"}           a local path (base/path_arg.h);
//                                           "home":true where `~` is expanded,
//                                           "blank":true where blank clears
//   {"kind":"relative_path","within":"repository"}
//   {"kind":"host_path"}                    a path on another machine
//   {"kind":"program_path"}                 a program's name, or its file's absolute path
//   {"kind":"url_path"}                     the path part of an address
//   {"kind":"host_id"}                      the id of a saved host (remote/saved_hosts.h)
//   {"kind":"null"}, {"kind":"bytes"}       answers only
// An optional value is its type's description with "nullable":true.
//
// A type with no description leaves `TypeDesc<T>` undefined: the MCP
// catalogue then fails to compile, while the command list describes it as
// any value (`type_desc_or_any`). A type with a JSON form of its own
// describes itself by specialising `TypeDesc` beside its declaration.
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
struct TypeDesc;  // undefined: a type with no description

template <class T>
concept HasTypeDesc = requires {
  { TypeDesc<T>::json() } -> std::convertible_to<Json>;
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

// The description of a kind with no other member: {"kind": kind}.
inline Json kind_desc(const char* kind) { return Json{{"kind", kind}}; }
inline Json integer_desc(const char* format) { return Json{{"kind", "integer"}, {"format", format}}; }
inline Json array_desc(Json of) { return Json{{"kind", "array"}, {"of", std::move(of)}}; }
// The description of a value that may also be null.
inline Json nullable_desc(Json d) {
  if (d.value("kind", "") != "any") d["nullable"] = true;
  return d;
}

template <>
struct TypeDesc<std::string> {
  static Json json() { return kind_desc("string"); }
};
// A failure's words read as text outside the program.
template <>
struct TypeDesc<FailureText> {
  static Json json() { return kind_desc("string"); }
};
template <>
struct TypeDesc<bool> {
  static Json json() { return kind_desc("boolean"); }
};
template <>
struct TypeDesc<std::uint8_t> {
  static Json json() { return integer_desc("uint8"); }
};
template <>
struct TypeDesc<std::uint16_t> {
  static Json json() { return integer_desc("uint16"); }
};
template <>
struct TypeDesc<std::uint32_t> {
  static Json json() { return integer_desc("uint32"); }
};
template <>
struct TypeDesc<std::uint64_t> {
  static Json json() { return integer_desc("uint64"); }
};
template <>
struct TypeDesc<std::int32_t> {
  static Json json() { return integer_desc("int32"); }
};
template <>
struct TypeDesc<std::int64_t> {
  static Json json() { return integer_desc("int64"); }
};
template <>
struct TypeDesc<double> {
  static Json json() { return Json{{"kind", "number"}, {"format", "double"}}; }
};
template <>
struct TypeDesc<float> {
  static Json json() { return Json{{"kind", "number"}, {"format", "float"}}; }
};
template <>
struct TypeDesc<Json> {
  static Json json() { return kind_desc("any"); }
};
// An event that carries nothing: its payload is null.
template <>
struct TypeDesc<std::nullptr_t> {
  static Json json() { return kind_desc("null"); }
};
template <JsonRecord R>
struct TypeDesc<R> {
  static Json json() { return Json{{"kind", "record"}, {"name", record_type_name<R>()}}; }
};
template <HasTypeDesc T>
struct TypeDesc<std::vector<T>> {
  static Json json() { return array_desc(TypeDesc<T>::json()); }
};
template <HasTypeDesc T>
struct TypeDesc<std::map<std::string, T>> {
  static Json json() { return Json{{"kind", "map"}, {"of", TypeDesc<T>::json()}}; }
};
template <HasTypeDesc T>
struct TypeDesc<std::optional<T>> {
  static Json json() { return nullable_desc(TypeDesc<T>::json()); }
};

template <class T>
Json type_desc_or_any() {
  if constexpr (HasTypeDesc<T>) return TypeDesc<T>::json();
  else return kind_desc("any");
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
          e["type"] = type_desc_or_any<M>();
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
