/*
 * Loads a JSON tool catalogue and uses it twice: to publish input schemas and to check the
 * arguments of calls. ToolRouter::build parses the records into typed fields, then files each tool
 * under its name with the schema of its record. A call goes from find to decode_args, where
 * decode_record tests each value's JSON type with admits and its text with text_refusal. Schema
 * and checks read the same Kind, so a new kind needs its branch in parse_kind, kind_schema, admits
 * and text_refusal alike, or the published schema and the decoder drift apart.
 */
#include "mcp_host/catalogue.h"

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "base/path_arg.h"
#include "base/text.h"
#include "base/text_arg.h"

namespace brinvel::mcp_host {

// A const at namespace scope has internal linkage by default, so extern is needed to reach a
// definition elsewhere. The length comes separately, so the text need not end in a NUL.
extern const char kToolCatalogue[];
extern const std::size_t kToolCatalogue_size;

namespace {

constexpr const char* kCatalogueLog = "brinvel_lib::mcp";

// Turns one type description into a Kind and calls itself for the items of an array or map.
// Anything it does not know is an error, not a loose default, and that error makes the whole build
// fail.
Result<Kind> parse_kind(const Json& d) {
  if (!d.is_object() || !d.contains("kind") || !d["kind"].is_string())
    return err("field type is not a description: " + d.dump());
  Kind k;
  const std::string kind = d["kind"].get<std::string>();
  k.nullable = d.value("nullable", false);
  k.blank = d.value("blank", false);
  if (kind == "string") {
    k.base = Kind::String;
    if (d.value("nonblank", false)) k.text = Kind::NonBlank;
    if (d.value("nonempty", false)) k.text = Kind::NonEmpty;
  } else if (kind == "enum") {
    k.base = Kind::String, k.text = Kind::Enum;
    for (const auto& v : d.value("values", Json::array())) k.values.push_back(v.get<std::string>());
  } else if (kind == "content") {
    k.base = Kind::String, k.text = Kind::Content;
  } else if (kind == "path") {
    k.base = Kind::String, k.text = Kind::LocalPath;
    auto path = path_kind_named(d.value("of", ""));
    if (!path) return err("unknown kind of path: " + d.dump());
    k.path = *path, k.home = d.value("home", false);
  } else if (kind == "relative_path") {
    k.base = Kind::String, k.text = Kind::RelativePath, k.within = d.value("within", "");
    if (k.within != "project" && k.within != "repository") return err("unknown relative path: " + d.dump());
  } else if (kind == "host_path") {
    k.base = Kind::String, k.text = Kind::HostPath;
  } else if (kind == "boolean") {
    k.base = Kind::Boolean;
  } else if (kind == "integer") {
    k.base = Kind::Integer, k.format = d.value("format", "");
    // A maximum is stored only for the narrower unsigned formats; uint64 needs none, since a JSON
    // integer held as unsigned has that very range. A misspelt or absent format ends in the error.
    if (k.format == "uint8") k.maximum = 255;
    else if (k.format == "uint16") k.maximum = 65535;
    else if (k.format == "uint32") k.maximum = std::numeric_limits<std::uint32_t>::max();
    else if (k.format == "int32" || k.format == "int64") k.is_signed = true;
    else if (k.format != "uint64") return err("unknown integer format: " + d.dump());
  } else if (kind == "number") {
    k.base = Kind::Number, k.format = d.value("format", "double");
  } else if (kind == "any") {
    k.base = Kind::Any;
  } else if (kind == "object") {
    k.base = Kind::Object;
  } else if (kind == "record") {
    k.base = Kind::Record, k.record = d.value("name", "");
  } else if (kind == "array" || kind == "map") {
    k.base = kind == "array" ? Kind::Array : Kind::Map;
    if (!d.contains("of")) return err("a list without its items' type: " + d.dump());
    TRY_ASSIGN(auto of, parse_kind(d["of"]));
    // Held through a shared pointer to const, so copies of the Kind share one item type that
    // nobody can change under them.
    k.of = std::make_shared<const Kind>(std::move(of));
  } else {
    return err("unknown field type: " + d.dump());
  }
  return k;
}

// Gives "string" for a plain type and ["string", "null"] for a nullable one.
Json type_member(const char* base, bool nullable) {
  if (!nullable) return base;
  return Json::array({base, "null"});
}

// The schema's word for what a text names: how an agent (and a check of the
// published list) tells a path from plain text.
const char* text_format(const Kind& k) {
  switch (k.text) {
    case Kind::LocalPath:
      switch (k.path) {
        case PathKind::file: return "file-path";
        case PathKind::folder: return "folder-path";
        case PathKind::file_or_folder: return "file-or-folder-path";
        case PathKind::any: return "path";
      }
      return "path";
    case Kind::RelativePath: return k.within == "project" ? "project-relative-path" : "repository-relative-path";
    case Kind::HostPath: return "host-path";
    case Kind::Content: return "content";
    default: return nullptr;
  }
}

Json kind_schema(const Kind& k) {
  Json s = Json::object();
  switch (k.base) {
    case Kind::String:
      s["type"] = type_member("string", k.nullable);
      if (auto f = text_format(k)) s["format"] = f;
      if (k.text == Kind::NonBlank) s["pattern"] = "\\S";
      if (k.text == Kind::NonEmpty) s["minLength"] = 1;
      if (k.text == Kind::Enum) {
        // JSON Schema applies "enum" beside "type", so a nullable enum has to list null in both
        // places to accept it.
        Json values(k.values);
        if (k.nullable) values.push_back(nullptr);
        s["enum"] = std::move(values);
      }
      break;
    case Kind::Boolean: s["type"] = type_member("boolean", k.nullable); break;
    case Kind::Integer:
      s["type"] = type_member("integer", k.nullable);
      s["format"] = k.format;
      if (!k.is_signed) s["minimum"] = 0;
      // The bound is published for small formats only: uint8 gives 255 and uint16 gives 65535. For
      // uint32 the schema shows just the format name, while admits still enforces the limit.
      if (k.maximum && *k.maximum <= 65535) s["maximum"] = *k.maximum;
      break;
    case Kind::Number:
      s["type"] = type_member("number", k.nullable);
      s["format"] = k.format;
      break;
    case Kind::Array:
      s["type"] = type_member("array", k.nullable);
      s["items"] = kind_schema(*k.of);
      break;
    case Kind::Object: s["type"] = type_member("object", k.nullable); break;
    case Kind::Map:
      s["type"] = type_member("object", k.nullable);
      s["additionalProperties"] = kind_schema(*k.of);
      break;
    // Only a reference is written here. It resolves once record_schema has collected the named
    // record and build has put the collection under "$defs" of the root.
    case Kind::Record: s["$ref"] = "#/$defs/" + k.record; break;
    case Kind::Any: break;
  }
  return s;
}

Json field_schema(const ArgField& f, const Kind& k) {
  Json s = kind_schema(k);
  if (!f.description.empty()) s["description"] = f.description;
  if (f.has_default) s["default"] = f.default_value;
  return s;
}

// The records a kind names, itself or through its items.
void records_named(const Kind& k, std::vector<std::string>& out) {
  if (k.base == Kind::Record) out.push_back(k.record);
  // Items are followed to any depth, so an array of maps of a record still yields that record's
  // name.
  if (k.of) records_named(*k.of, out);
}

// Builds the object schema of one record and, depth first, those of the records its fields name.
// These all land in the one shared defs, keyed by name, however deep they were found; only the
// root carries "$schema".
Result<Json> record_schema(const ArgRecord& r, const std::map<std::string, ArgRecord>& records, Json& defs,
                           bool root) {
  Json s = Json::object();
  if (root) s["$schema"] = kSchemaDialect;
  s["type"] = "object";
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : r.fields) {
    std::vector<std::string> nested_names;
    records_named(f.kind, nested_names);
    for (const auto& name : nested_names) {
      // Also true while the record is still being built. If A holds a list of A, the inner visit
      // finds A in defs, skips it and writes just the reference, so the recursion ends.
      if (defs.contains(name)) continue;
      auto nested = records.find(name);
      if (nested == records.end()) return err("unknown nested record " + name);
      defs[name] = Json();  // placeholder against cycles
      TRY_ASSIGN(auto ns, record_schema(nested->second, records, defs, false));
      defs[name] = std::move(ns);
    }
    props[f.name] = field_schema(f, f.kind);
    if (f.required) required.push_back(f.name);
  }
  if (!props.empty()) s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  // A key the record does not declare is refused, not dropped.
  s["additionalProperties"] = false;
  // Of the alternatives, one is given: present and not null (a null is an
  // absent optional field).
  if (!r.any_of.empty()) {
    // For the names a and b this gives two alternatives, each requiring its own name and ruling
    // out null for it. anyOf is also met when both are given; decode_record follows the same rule
    // through any_given.
    Json alternatives = Json::array();
    for (const auto& name : r.any_of)
      alternatives.push_back(Json{{"properties", Json{{name, Json{{"not", Json{{"type", "null"}}}}}}},
                                  {"required", Json::array({name})}});
    s["anyOf"] = std::move(alternatives);
  }
  return s;
}

// Scalars are shown with their value, while lists and maps are only named, so a refusal does not
// copy a whole structure into its message.
std::string json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

// Supplies the second half of a type error. 300 given for a uint8 field n reads: invalid type:
// integer 300, expected uint8 (field n), with the number and the name in backquotes.
std::string expected_text(const Kind& k) {
  switch (k.base) {
    case Kind::String: return "a string";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer: return k.format.empty() ? "an integer" : k.format;
    case Kind::Number: return "f64";
    case Kind::Array:
      if (k.of->base == Kind::String) return "a sequence of strings";
      if (k.of->base == Kind::Object) return "a sequence of maps";
      if (k.of->base == Kind::Record) return "a sequence of " + k.of->record;
      return "a sequence";
    case Kind::Object:
    case Kind::Map: return "a map";
    case Kind::Record: return "struct " + k.record;
    case Kind::Any: return "any value";
  }
  return "a value";
}

// Whether the value is of the kind's JSON type (a list's items of theirs);
// what a text says is `text_refusal`'s.
bool admits(const Kind& k, const Json& v) {
  switch (k.base) {
    case Kind::String: return v.is_string();
    case Kind::Boolean: return v.is_boolean();
    case Kind::Integer:
      // The JSON parser stores a non-negative integer as unsigned, so a signed kind has to take
      // unsigned values as well.
      if (v.is_number_unsigned()) return !k.is_signed ? (!k.maximum || v.get<std::uint64_t>() <= *k.maximum)
                                                      : v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
      // Reached by negative numbers and by integers that code built as signed. The test for i >= 0
      // must come before the cast: -1 would turn into the largest uint64 and pass a kind without a
      // maximum.
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (k.is_signed) return k.format != "int32" || (i >= INT32_MIN && i <= INT32_MAX);
        return i >= 0 && (!k.maximum || static_cast<std::uint64_t>(i) <= *k.maximum);
      }
      return false;
    // Whole numbers pass too, so 3 is accepted where a double is declared.
    case Kind::Number: return v.is_number();
    case Kind::Array:
      if (!v.is_array()) return false;
      // A record's items are decoded one by one (and may come by position).
      if (k.of->base == Kind::Record) return true;
      // An empty list passes, as there is no item to fail.
      return std::all_of(v.begin(), v.end(), [&](const Json& e) { return admits(*k.of, e); });
    case Kind::Object: return v.is_object();
    case Kind::Map:
      return v.is_object() && std::all_of(v.begin(), v.end(), [&](const Json& e) { return admits(*k.of, e); });
    case Kind::Record: return true;
    case Kind::Any: return true;
  }
  return false;
}

// What a text of an admitted type fails of its kind (the same checks of the
// text the member's C++ type makes: base/path_arg.h, base/text_arg.h); none
// when it passes. A U+0000 is refused in every text but content: the system would
// cut the text there and act on another one than every check looked at.
std::optional<FailureText> text_refusal(const Kind& k, const Json& v) {
  // A value of no declared shape is handed on whole: a text anywhere in it,
  // or a key, is cut at a NUL as a declared text would be.
  if (k.base == Kind::Object || k.base == Kind::Any) {
    if (auto place = json_detail::nul_place(v)) return json_detail::nul_refusal(*place);
    return std::nullopt;
  }
  // A range loop over a JSON object yields its values only, so the keys need a pass of their own.
  if (k.base == Kind::Map)
    for (auto it = v.begin(); it != v.end(); ++it)
      if (json_detail::holds_nul(it.key())) return json_detail::nul_refusal("<键名>");
  if (k.base == Kind::Array || k.base == Kind::Map) {
    for (const auto& e : v)
      if (auto why = text_refusal(*k.of, e)) return why;
    return std::nullopt;
  }
  // Numbers and booleans have no text to check. A record or an array of records passes here as
  // well, because decode_record calls this function for each field when it decodes them.
  if (k.base != Kind::String || !v.is_string()) return std::nullopt;
  const auto& given = v.get_ref<const std::string&>();
  // Where blank clears the value, the checks are of the text without its blanks.
  const std::string t = k.blank ? std::string(text::trim(given)) : given;
  // The trimmed copy serves the checks only; decode_record hands on the text as it was given.
  if (k.blank && t.empty()) return std::nullopt;
  if (k.text != Kind::Content && json_detail::holds_nul(t)) return std::string(json_detail::kNulInText);
  Status<> checked = ok_unit();
  switch (k.text) {
    case Kind::Content:
    case Kind::Plain: break;
    case Kind::NonBlank: checked = check_nonblank(t); break;
    case Kind::NonEmpty: checked = check_nonempty(t); break;
    case Kind::Enum: checked = check_one_of(t, k.values); break;
    // The text's checks only: what the disk holds there is the record's to
    // check once the call is read, after a scoped call's objects are judged
    // (mcp_tool/record.h), so that no answer about the disk comes first.
    case Kind::LocalPath:
      if (auto p = local_path_text(t, k.home); !p.ok()) checked = err(p.error());
      break;
    case Kind::RelativePath:
      checked = k.within == "project" ? check_project_file(t) : check_repo_path(t);
      break;
    case Kind::HostPath: checked = check_host_path(t); break;
  }
  if (!checked.ok()) return checked.error().text();
  return std::nullopt;
}

std::string field_names_text(const ArgRecord& r) {
  std::string out;
  for (const auto& f : r.fields) out += (out.empty() ? "`" : ", `") + f.name + "`";
  return out;
}

// A nested record (an item of an array field) may also come as an array
// read by position, and leaves its absent optional fields out instead of
// sending them as null.
Result<Json> decode_record(const ArgRecord& r, const std::map<std::string, ArgRecord>& records, const Json& args,
                           bool nested = false) {
  // Given [1, 2] for the fields a, b and c, a is 1, b is 2 and c counts as absent, which is
  // accepted if c is optional. A list longer than the fields is refused.
  bool positional = nested && args.is_array();
  if (positional && args.size() > r.fields.size())
    return err("invalid length " + std::to_string(args.size()) + ", expected struct " + r.name + " with " +
               std::to_string(r.fields.size()) + " elements");
  // At the root null is accepted and read like an empty object, so a call may come without
  // arguments. A nested record has to be an object or a list.
  if (!positional && (nested ? !args.is_object() : !args.is_null() && !args.is_object()))
    return err("invalid type: " + json_kind(args) + ", expected struct " + r.name);
  // A key the record does not declare would be dropped without a word, and
  // a misspelt optional key change the answer: it is refused, naming the
  // keys the record has.
  if (args.is_object())
    for (auto it = args.begin(); it != args.end(); ++it)
      if (std::none_of(r.fields.begin(), r.fields.end(), [&](const ArgField& f) { return f.name == it.key(); }))
        return err("unknown field `" + it.key() + "`; the fields are " + field_names_text(r));
  Json out = Json::object();
  // Starts as true when the record names no alternatives, which switches the check at the end off.
  bool any_given = r.any_of.empty();
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    const Kind& k = f.kind;
    const Json* v = nullptr;
    if (positional) {
      if (i < args.size()) v = &args[i];
    } else if (args.is_object()) {
      auto it = args.find(f.name);
      if (it != args.end()) v = &*it;
    }
    const std::string& key = f.name;
    // An explicit null is what an absent optional field is; a required field
    // admits null only when its kind is "any value", and an optional field
    // with a default of its own kind (not nullable) does not admit it.
    if (v && v->is_null() && !f.required && !k.nullable && k.base != Kind::Any && f.has_default &&
        !f.default_value.is_null())
      return err("invalid type: null, expected " + expected_text(k) + " (field `" + f.name + "`)");
    bool absent = !v || (v->is_null() && k.base != Kind::Any);
    if (!absent && std::find(r.any_of.begin(), r.any_of.end(), f.name) != r.any_of.end()) any_given = true;
    if (absent) {
      if (f.required) return err("missing field `" + f.name + "`");
      // At the root each declared field ends up in the result, so a reader finds its key without
      // testing for it. For an optional limit with default 20 and an optional name without one, an
      // empty object decodes to limit 20 and name null.
      if (!nested) out[key] = f.has_default ? f.default_value : Json();
      continue;
    }
    if (v->is_null() && k.base == Kind::Any) {
      if (!nested) out[key] = nullptr;
      continue;
    }
    // The type test must come first: text_refusal iterates by the declared kind, and asking for a
    // key while walking a value that is not an object would throw.
    if (!admits(k, *v))
      return err("invalid type: " + json_kind(*v) + ", expected " + expected_text(k) + " (field `" + f.name + "`)");
    if (auto why = text_refusal(k, *v)) return err(*why + " (field `" + f.name + "`)");
    // Points at the record's kind, whether the field is the record itself or a list of them, so
    // that both go through the same lambda.
    const Kind* record_kind = k.base == Kind::Record ? &k : k.base == Kind::Array && k.of->base == Kind::Record ? k.of.get() : nullptr;
    if (record_kind) {
      auto item_record = records.find(record_kind->record);
      if (item_record == records.end()) return err("unknown nested record " + record_kind->record);
      // Adds the outer field's name as an error passes through, so a nested failure reads from the
      // inside out: missing field id (field items).
      auto one = [&](const Json& e) -> Result<Json> {
        auto item = decode_record(item_record->second, records, e, true);
        if (!item.ok()) return err(item.error().text() + " (field `" + f.name + "`)");
        return item;
      };
      if (k.base == Kind::Record) {
        TRY_ASSIGN(out[key], one(*v));
      } else {
        Json items = Json::array();
        for (const auto& e : *v) {
          TRY_ASSIGN(auto item, one(e));
          items.push_back(std::move(item));
        }
        out[key] = std::move(items);
      }
    } else {
      out[key] = *v;
    }
  }
  if (!any_given) {
    std::string names;
    for (const auto& n : r.any_of) names += (names.empty() ? "`" : ", `") + n + "`";
    return err("missing field: one of " + names + " is required");
  }
  return out;
}

}  // namespace

// Gathers the problems instead of stopping at the first, though only the first bad character is
// named. ".a b" gives two: the blank and the leading dot. build merely logs them, so such a tool
// is still listed.
std::vector<std::string> tool_name_problems(std::string_view name) {
  std::vector<std::string> out;
  if (name.empty() || name.size() > 128) out.push_back("长度须为 1 到 128 个字符");
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) {
      out.push_back(std::string("含不允许的字符 '") + c + "'");
      break;
    }
  }
  if (!name.empty() && (name.front() == '-' || name.front() == '.')) out.push_back("不能以 - 或 . 开头");
  if (!name.empty() && (name.back() == '-' || name.back() == '.')) out.push_back("不能以 - 或 . 结尾");
  return out;
}

// Records are read before tools because each tool looks its record up. Names of nested records are
// resolved only when a schema is built, so a record may refer to one that comes later in the
// catalogue. An error at any step returns no router at all.
Result<ToolRouter> ToolRouter::build(std::string_view catalogue_text) {
  TRY_ASSIGN(auto doc, parse_json(catalogue_text));
  if (!doc.is_object() || !doc.contains("records") || !doc.contains("tools")) return err("tool catalogue malformed");
  ToolRouter r;
  for (const auto& [name, fields] : doc["records"].items()) {
    ArgRecord rec{name, {}};
    for (const auto& f : fields) {
      ArgField af;
      af.name = f.value("name", "");
      if (auto t = f.find("type"); t != f.end()) {
        TRY_ASSIGN(af.kind, parse_kind(*t));
      } else {
        return err("record " + name + ": field " + af.name + " has no type");
      }
      // The alternatives are written on fields but belong to the record, so they are merged
      // without duplicates: if a and b both list a and b, the record keeps each name once.
      for (const auto& k : f.value("any_of", Json::array()))
        if (std::find(rec.any_of.begin(), rec.any_of.end(), k.get<std::string>()) == rec.any_of.end())
          rec.any_of.push_back(k.get<std::string>());
      af.description = f.value("desc", "");
      af.required = f.value("required", false);
      // What counts is that the key is there: a default of null still sets has_default.
      if (auto d = f.find("default"); d != f.end()) {
        af.has_default = true;
        af.default_value = *d;
      }
      rec.fields.push_back(std::move(af));
    }
    r.records_.emplace(name, std::move(rec));
  }
  std::map<std::string, std::shared_ptr<const Json>> shared;
  for (const auto& t : doc["tools"]) {
    ToolRoute route;
    route.name = t.value("name", "");
    route.record = t.value("record", "");
    if (auto rule = t.find("fullScopeOnly"); rule != t.end() && rule->is_string())
      route.full_scope_only = rule->get<std::string>();
    if (auto rule = t.find("localLibraryOnly"); rule != t.end() && rule->is_string())
      route.local_library_only = rule->get<std::string>();
    auto rec = r.records_.find(route.record);
    if (rec == r.records_.end()) return err("tool " + route.name + ": unknown record " + route.record);
    // Tools that share a record share its schema, which is built for the first of them and copied
    // into each definition.
    if (!r.schemas_.count(route.record)) {
      Json defs = Json::object();
      TRY_ASSIGN(auto schema, record_schema(rec->second, r.records_, defs, true));
      if (!defs.empty()) schema["$defs"] = std::move(defs);
      auto type = schema.find("type");
      if (type == schema.end() || *type != "object")
        return err("Invalid input schema for ``" + route.record + "``: root type is not 'object'");
      r.schemas_.emplace(route.record, std::move(schema));
    }
    for (const auto& problem : tool_name_problems(route.name))
      log::warn(kCatalogueLog, "工具名 \"" + route.name + "\" 不合规: " + problem);
    route.definition = Json{{"name", route.name},
                            {"description", t.value("description", "")},
                            {"inputSchema", r.schemas_.at(route.record)}};
    // A later tool of the same name takes over the earlier one's slot, so the indexes in by_name_
    // stay right. The names a, b, a leave two routes, with the third entry in slot 0.
    if (auto existing = r.by_name_.find(route.name); existing != r.by_name_.end()) {
      r.routes_[existing->second] = std::move(route);
    } else {
      // Must precede the push: the size is then the index the new route will get, and the name is
      // read before the route is moved from.
      r.by_name_.emplace(route.name, r.routes_.size());
      r.routes_.push_back(std::move(route));
    }
  }
  auto sorted = std::make_shared<Json>(Json::array());
  // The published list takes its order from by_name_, not from the catalogue.
  for (const auto& [name, index] : r.by_name_) sorted->push_back(r.routes_[index].definition);
  r.sorted_ = std::move(sorted);
  return r;
}

// The pointer leads into routes_, so it is valid only as long as this router lives unchanged. Null
// means that no tool has the name.
const ToolRoute* ToolRouter::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &routes_[it->second];
}

const Json* ToolRouter::schema_of(const std::string& record) const {
  auto it = schemas_.find(record);
  return it == schemas_.end() ? nullptr : &it->second;
}

// Expects a route obtained from find. The result is a new object that decode_record has checked
// and completed with defaults; the arguments passed in stay as they were.
Result<Json> ToolRouter::decode_args(const ToolRoute& route, const Json& args) const {
  auto rec = records_.find(route.record);
  if (rec == records_.end()) return err("unknown record " + route.record);
  return decode_record(rec->second, records_, args);
}

const ToolRouter& mcp_tool_router() {
  // A static local is initialised once, at first use, and other threads arriving meanwhile wait
  // for it.
  static const ToolRouter router = [] {
    auto r = ToolRouter::build(std::string_view(kToolCatalogue, kToolCatalogue_size));
    if (!r.ok()) {
      // The catalogue is compiled in: a defect is a build fault, found by the tests.
      log::error(kCatalogueLog, "MCP 工具目录损坏: " + r.error().text());
      // An empty router knows no tool, so find returns null for every name and the process keeps
      // running.
      return ToolRouter{};
    }
    return std::move(r).value();
  }();
  return router;
}

}  // namespace brinvel::mcp_host
