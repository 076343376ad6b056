#pragma once
// An MCP tool's argument record: a struct whose members are the arguments an
// agent passes and whose `fields` name each member's JSON key and tell agents
// what it means. The members' C++ types are the truth about what a field
// admits: the catalogue writes their descriptions (base/type_desc.h), and the MCP host derives
// the input schema and the decoding of a call from those. A member is
// required unless it is optional or has a fallback; an optional member of a
// tool's own record is shown with the default null, one of a record nested
// in an array shows no default (its items leave absent fields out).
//
//   struct ListSessionsArgs {
//     std::optional<std::string> project_path;
//     std::optional<std::uint32_t> limit;
//     static constexpr const char* record_name = "ListSessionsArgs";
//     static constexpr auto fields = std::make_tuple(
//         mcp_tool::arg("project_path", &ListSessionsArgs::project_path, "仅返回此项目路径下的会话。"),
//         mcp_tool::arg("limit", &ListSessionsArgs::limit, "最多返回多少条。"));
//   };
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/type_desc.h"

namespace brinvel::mcp_tool {

// A list of JSON objects an agent passes through as they are (cookies,
// recorded actions): items of no fixed shape.
struct ObjectList {
  std::vector<Json> items;
};

}  // namespace brinvel::mcp_tool

// A list of objects is never described as nullable: an absent list is an
// empty one to the tools that take it.
namespace brinvel {
template <>
struct TypeDesc<mcp_tool::ObjectList> {
  static Json json() { return array_desc(kind_desc("object")); }
};
template <>
struct TypeDesc<std::optional<mcp_tool::ObjectList>> {
  static Json json() { return TypeDesc<mcp_tool::ObjectList>::json(); }
};
}  // namespace brinvel

namespace brinvel::mcp_tool {

// One field of an argument record.
template <class C, class M>
struct ArgField {
  const char* key;
  M C::*member;
  const char* desc;
  // JSON text of the value an absent field takes; it makes the field optional.
  const char* fallback = nullptr;

  constexpr ArgField absent_means(const char* json) const {
    ArgField f = *this;
    f.fallback = json;
    return f;
  }
};
template <class C, class M>
constexpr ArgField<C, M> arg(const char* key, M C::*member, const char* desc) {
  return {key, member, desc};
}

template <class T>
concept ToolArgs = requires {
  T::fields;
  { T::record_name } -> std::convertible_to<const char*>;
};

// A record whose optional fields are alternatives, at least one of which a
// call gives, declares them: `static constexpr auto any_of = std::array{"intent", "task_id"};`.
template <class T>
concept HasAnyOf = requires { T::any_of; };

// The records several tools share.
struct NoArgs {
  static constexpr const char* record_name = "NoArgs";
  static constexpr auto fields = std::tuple<>();
};
struct IdOnly {
  std::string id;
  static constexpr const char* record_name = "IdOnly";
  static constexpr auto fields = std::make_tuple(arg("id", &IdOnly::id, "资源 id（如 session id）"));
};

// The records of a catalogue, gathered from the tools' declarations: each
// record once, under its name, in the order first met; a second record of
// the same name with other fields is a problem.
class RecordSet {
 public:
  // Adds the record's fields; false when the name was there already.
  bool add(const std::string& name, Json fields);
  const Json& records() const { return records_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  Json records_ = Json::object();
  std::vector<std::string> problems_;
};

namespace record_detail {

template <class T>
struct NestedRecord {
  static constexpr bool value = false;
};
template <ToolArgs R>
struct NestedRecord<std::vector<R>> {
  static constexpr bool value = true;
  using type = R;
};

using Describer = void (*)(RecordSet&, bool nested);

template <class C, class M>
Json field_entry(const ArgField<C, M>& f, bool nested) {
  Json e = Json::object();
  e["name"] = f.key;
  e["type"] = TypeDesc<M>::json();
  e["desc"] = f.desc;
  if (f.fallback)
    e["default"] = Json::parse(f.fallback);
  else if (!is_optional<M>::value)
    e["required"] = true;
  else if (!nested)
    e["default"] = nullptr;
  return e;
}

}  // namespace record_detail

// Writes the record (and the records nested in its arrays) into the set.
template <ToolArgs T>
void describe_record(RecordSet& out, bool nested) {
  Json fields = Json::array();
  std::vector<record_detail::Describer> inner;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          using M = std::remove_cvref_t<decltype(std::declval<T&>().*(fd.member))>;
          Json e = record_detail::field_entry(fd, nested);
          if constexpr (HasAnyOf<T>) {
            Json group = Json::array();
            bool in_group = false;
            for (const char* k : T::any_of) {
              group.push_back(k);
              in_group = in_group || std::string_view(k) == fd.key;
            }
            if (in_group) e["any_of"] = std::move(group);
          }
          fields.push_back(std::move(e));
          if constexpr (record_detail::NestedRecord<M>::value)
            inner.push_back(&describe_record<typename record_detail::NestedRecord<M>::type>);
        };
        (one(f), ...);
      },
      T::fields);
  if (!out.add(T::record_name, std::move(fields))) return;
  for (auto d : inner) d(out, true);
}

// ---- decoding: the same field list that writes the schema reads the call ----
// A call is read in two steps: `read_args` answers from the call's text alone
// (its keys, the types and ranges of its values, the texts of its paths),
// `settle_args` then makes the checks that read the machine's state (what
// the disk holds at a path). The dispatch judges a scoped call's objects
// between the two, so that no answer about the disk comes before the one
// about an object the scope leaves out. `decode_args` is both in turn.
template <ToolArgs T>
Result<T> read_args(const Json& args);
template <ToolArgs T>
Status<> settle_args(const T& record);
template <ToolArgs T>
Result<T> decode_args(const Json& args);

namespace record_detail {

template <class M>
struct Decode {
  static Result<M> text(const Json& v) { return decode_text<M>(v); }
  static Status<> settle(const M& m) { return settle_decoded(m); }
};
template <>
struct Decode<ObjectList> {
  static Result<ObjectList> text(const Json& v) {
    if (!v.is_array()) return err("invalid type: " + json_detail::describe(v) + ", expected a sequence of maps");
    if (auto place = json_detail::nul_place(v)) return err(json_detail::nul_failure(*place));
    ObjectList out;
    for (const auto& e : v) {
      if (!e.is_object()) return err("invalid type: " + json_detail::describe(e) + ", expected a map");
      out.items.push_back(e);
    }
    return out;
  }
  static Status<> settle(const ObjectList&) { return ok_unit(); }
};
template <ToolArgs R>
struct Decode<std::vector<R>> {
  static Result<std::vector<R>> text(const Json& v) {
    if (!v.is_array()) return err("invalid type: " + json_detail::describe(v) + ", expected a sequence");
    std::vector<R> out;
    for (const auto& e : v) {
      TRY_ASSIGN(auto item, read_args<R>(e));
      out.push_back(std::move(item));
    }
    return out;
  }
  static Status<> settle(const std::vector<R>& items) {
    for (const auto& item : items) {
      TRY(settle_args(item));
    }
    return ok_unit();
  }
};
template <class X>
struct Decode<std::optional<X>> {
  static Result<std::optional<X>> text(const Json& v) {
    if (v.is_null()) return std::optional<X>{};
    TRY_ASSIGN(auto x, Decode<X>::text(v));
    return std::optional<X>(std::move(x));
  }
  static Status<> settle(const std::optional<X>& x) { return x ? Decode<X>::settle(*x) : ok_unit(); }
};

// A failure of a field's value, naming the field.
inline AppError field_failure(const AppError& e, const char* key) {
  return AppError(e.text() + " (field `" + key + "`)");
}

}  // namespace record_detail

// The keys a record declares, as a refusal lists them: "`path`, `file`".
template <ToolArgs T>
std::string field_list_text() {
  std::string out;
  std::apply([&](const auto&... f) { ((out += (out.empty() ? "`" : ", `") + std::string(f.key) + "`"), ...); },
             T::fields);
  return out;
}

// The record of a call's arguments: each field under its own key, an absent
// (or null) field its fallback, or empty when optional; a required field
// missing, a value of another type or a key the record does not declare
// ("unknown field `pageSize`; the fields are …": a misspelt optional key
// would otherwise change the answer without a word) fails with the
// decoding's text. A field of any JSON value (`Json`) takes a null as its
// value, as the catalogue's decoding hands it on. The MCP host decodes a
// call against the published schema before it runs, so a tool sees a
// failure here only when called past the catalogue. Nothing here reads the
// machine's state: that is `settle_args`.
template <ToolArgs T>
Result<T> read_args(const Json& args) {
  if (!args.is_null() && !args.is_object())
    return err("invalid type: " + json_detail::describe(args) + ", expected struct " + T::record_name);
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it) {
      bool known = false;
      std::apply([&](const auto&... f) { ((known = known || it.key() == f.key), ...); }, T::fields);
      if (!known) return err("unknown field `" + it.key() + "`; the fields are " + field_list_text<T>());
    }
  T out{};
  std::optional<AppError> failure;
  [[maybe_unused]] bool any_given = false;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (failure) return;
          using M = std::remove_cvref_t<decltype(out.*(fd.member))>;
          const Json* v = nullptr;
          if (args.is_object())
            if (auto it = args.find(fd.key); it != args.end() && (!it->is_null() || std::is_same_v<M, Json>)) v = &*it;
          if constexpr (HasAnyOf<T>)
            for (const char* k : T::any_of) any_given = any_given || (v && std::string_view(k) == fd.key);
          Json fallback;
          if (!v && fd.fallback) {
            fallback = Json::parse(fd.fallback);
            v = &fallback;
          }
          if (!v) {
            if constexpr (!is_optional<M>::value) failure = AppError("missing field `" + std::string(fd.key) + "`");
            return;
          }
          auto r = record_detail::Decode<M>::text(*v);
          if (!r.ok()) failure = record_detail::field_failure(r.error(), fd.key);
          else out.*(fd.member) = std::move(r).value();
        };
        (one(f), ...);
      },
      T::fields);
  if (failure) return err(std::move(*failure));
  if constexpr (HasAnyOf<T>) {
    if (!any_given) {
      std::string names;
      for (const char* k : T::any_of) names += (names.empty() ? "`" : ", `") + std::string(k) + "`";
      return err("missing field: one of " + names + " is required");
    }
  }
  return out;
}

// The checks of a record `read_args` read that look at the machine's state,
// field by field in the record's order; a failure names its field as the
// reading's does.
template <ToolArgs T>
Status<> settle_args(const T& record) {
  std::optional<AppError> failure;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          if (failure) return;
          using M = std::remove_cvref_t<decltype(record.*(fd.member))>;
          auto r = record_detail::Decode<M>::settle(record.*(fd.member));
          if (!r.ok()) failure = record_detail::field_failure(r.error(), fd.key);
        };
        (one(f), ...);
      },
      T::fields);
  if (failure) return err(std::move(*failure));
  return ok_unit();
}

template <ToolArgs T>
Result<T> decode_args(const Json& args) {
  TRY_ASSIGN(auto record, read_args<T>(args));
  TRY(settle_args(record));
  return record;
}

template <ToolArgs T>
Json item_json(const T& record);

namespace record_detail {

template <class M>
Json item_value(const M& v) {
  if constexpr (std::is_same_v<M, ObjectList>)
    return Json(v.items);
  else if constexpr (NestedRecord<M>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(item_json(e));
    return out;
  } else
    return Json(v);
}

}  // namespace record_detail

// A decoded record as the catalogue's decoding hands on an item of an array
// field: each field under its key, an absent optional field left out. For
// code that takes such items as JSON.
template <ToolArgs T>
Json item_json(const T& record) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& fd) {
          const auto& v = record.*(fd.member);
          if constexpr (is_optional<std::remove_cvref_t<decltype(v)>>::value) {
            if (v) out[fd.key] = record_detail::item_value(*v);
          } else {
            out[fd.key] = record_detail::item_value(v);
          }
        };
        (one(f), ...);
      },
      T::fields);
  return out;
}

}  // namespace brinvel::mcp_tool
