#include "mcp_host/catalogue.h"

#include <algorithm>
#include <limits>

#include "base/log.h"

namespace brinvel::mcp_host {

extern const char kToolCatalogue[];
extern const std::size_t kToolCatalogue_size;

namespace {

constexpr const char* kCatalogueLog = "brinvel_lib::mcp";

// What a field's type admits, parsed once from the catalogue's wording.
struct Kind {
  enum Base { String, Boolean, Integer, Number, StringArray, ObjectArray, RecordArray, Any } base = Any;
  bool nullable = false;
  const char* format = nullptr;
  std::optional<std::uint64_t> maximum;
  bool is_signed = false;
  std::string record;  // RecordArray: the nested record's name
};

Result<Kind> parse_kind(const std::string& type) {
  Kind k;
  std::string t = type;
  const std::string null_suffix = " or null";
  if (t.size() > null_suffix.size() && t.compare(t.size() - null_suffix.size(), null_suffix.size(), null_suffix) == 0) {
    k.nullable = true;
    t.resize(t.size() - null_suffix.size());
  }
  if (t == "string") {
    k.base = Kind::String;
  } else if (t == "boolean") {
    k.base = Kind::Boolean;
  } else if (t == "unsigned 16-bit integer") {
    k.base = Kind::Integer, k.format = "uint16", k.maximum = 65535;
  } else if (t == "unsigned 32-bit integer") {
    k.base = Kind::Integer, k.format = "uint32", k.maximum = std::numeric_limits<std::uint32_t>::max();
  } else if (t == "unsigned 64-bit integer") {
    k.base = Kind::Integer, k.format = "uint64";
  } else if (t == "signed 64-bit integer") {
    k.base = Kind::Integer, k.format = "int64", k.is_signed = true;
  } else if (t == "number (double)") {
    k.base = Kind::Number, k.format = "double";
  } else if (t == "array of strings") {
    k.base = Kind::StringArray;
  } else if (t == "array of objects, schema of `schema_array_of_objects`") {
    k.base = Kind::ObjectArray;
  } else if (t == "any JSON value") {
    k.base = Kind::Any;
  } else if (t.rfind("array of `", 0) == 0 && t.back() == '`') {
    k.base = Kind::RecordArray;
    k.record = t.substr(10, t.size() - 11);
  } else {
    return err("unknown field type: " + type);
  }
  return k;
}

Json type_member(const char* base, bool nullable) {
  if (!nullable) return base;
  return Json::array({base, "null"});
}

Json field_schema(const ArgField& f, const Kind& k) {
  Json s = Json::object();
  switch (k.base) {
    case Kind::String: s["type"] = type_member("string", k.nullable); break;
    case Kind::Boolean: s["type"] = type_member("boolean", k.nullable); break;
    case Kind::Integer:
      s["type"] = type_member("integer", k.nullable);
      s["format"] = k.format;
      if (!k.is_signed) s["minimum"] = 0;
      if (k.maximum && *k.maximum <= 65535) s["maximum"] = *k.maximum;
      break;
    case Kind::Number:
      s["type"] = type_member("number", k.nullable);
      s["format"] = k.format;
      break;
    case Kind::StringArray:
      s["type"] = type_member("array", k.nullable);
      s["items"] = Json{{"type", "string"}};
      break;
    case Kind::ObjectArray:
      s["type"] = "array";
      s["items"] = Json{{"type", "object"}};
      break;
    case Kind::RecordArray:
      s["type"] = "array";
      s["items"] = Json{{"$ref", "#/$defs/" + k.record}};
      break;
    case Kind::Any: break;
  }
  if (!f.description.empty()) s["description"] = f.description;
  if (f.has_default) s["default"] = f.default_value;
  return s;
}

Result<Json> record_schema(const ArgRecord& r, const std::map<std::string, ArgRecord>& records, Json& defs,
                           bool root) {
  Json s = Json::object();
  if (root) s["$schema"] = kSchemaDialect;
  s["type"] = "object";
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& f : r.fields) {
    TRY_ASSIGN(auto k, parse_kind(f.type));
    if (k.base == Kind::RecordArray && !defs.contains(k.record)) {
      auto nested = records.find(k.record);
      if (nested == records.end()) return err("unknown nested record " + k.record);
      defs[k.record] = Json();  // placeholder against cycles
      TRY_ASSIGN(auto ns, record_schema(nested->second, records, defs, false));
      defs[k.record] = std::move(ns);
    }
    props[f.name] = field_schema(f, k);
    if (f.required) required.push_back(f.name);
  }
  if (!props.empty()) s["properties"] = std::move(props);
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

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

std::string expected_text(const Kind& k) {
  switch (k.base) {
    case Kind::String: return "a string";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer: return k.format ? std::string(k.format) : "an integer";
    case Kind::Number: return "f64";
    case Kind::StringArray: return "a sequence of strings";
    case Kind::ObjectArray: return "a sequence of maps";
    case Kind::RecordArray: return "a sequence of " + k.record;
    case Kind::Any: return "any value";
  }
  return "a value";
}

bool admits(const Kind& k, const Json& v) {
  switch (k.base) {
    case Kind::String: return v.is_string();
    case Kind::Boolean: return v.is_boolean();
    case Kind::Integer:
      if (v.is_number_unsigned()) return !k.is_signed ? (!k.maximum || v.get<std::uint64_t>() <= *k.maximum)
                                                      : v.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
      if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (k.is_signed) return true;
        return i >= 0 && (!k.maximum || static_cast<std::uint64_t>(i) <= *k.maximum);
      }
      return false;
    case Kind::Number: return v.is_number();
    case Kind::StringArray:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); });
    case Kind::ObjectArray:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); });
    case Kind::RecordArray: return v.is_array();
    case Kind::Any: return true;
  }
  return false;
}

// A nested record (an item of an array field) may also come as an array
// read by position, and leaves its absent optional fields out instead of
// sending them as null.
Result<Json> decode_record(const ArgRecord& r, const std::map<std::string, ArgRecord>& records, const Json& args,
                           bool nested = false) {
  bool positional = nested && args.is_array();
  if (positional && args.size() > r.fields.size())
    return err("invalid length " + std::to_string(args.size()) + ", expected struct " + r.name + " with " +
               std::to_string(r.fields.size()) + " elements");
  if (!positional && (nested ? !args.is_object() : !args.is_null() && !args.is_object()))
    return err("invalid type: " + json_kind(args) + ", expected struct " + r.name);
  Json out = Json::object();
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    const auto& f = r.fields[i];
    auto k = parse_kind(f.type);
    if (!k.ok()) return err(k.error().text());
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
    // with a default of its own kind (not "or null") does not admit it.
    if (v && v->is_null() && !f.required && !k->nullable && k->base != Kind::Any && f.has_default &&
        !f.default_value.is_null())
      return err("invalid type: null, expected " + expected_text(*k) + " (field `" + f.name + "`)");
    bool absent = !v || (v->is_null() && k->base != Kind::Any);
    if (absent) {
      if (f.required) return err("missing field `" + f.name + "`");
      if (!nested) out[key] = f.has_default ? f.default_value : Json();
      continue;
    }
    if (v->is_null() && k->base == Kind::Any) {
      if (!nested) out[key] = nullptr;
      continue;
    }
    if (!admits(*k, *v))
      return err("invalid type: " + json_kind(*v) + ", expected " + expected_text(*k) + " (field `" + f.name + "`)");
    if (k->base == Kind::RecordArray) {
      auto item_record = records.find(k->record);
      if (item_record == records.end()) return err("unknown nested record " + k->record);
      Json items = Json::array();
      for (const auto& e : *v) {
        TRY_ASSIGN(auto item, decode_record(item_record->second, records, e, true));
        items.push_back(std::move(item));
      }
      out[key] = std::move(items);
    } else {
      out[key] = *v;
    }
  }
  return out;
}

}  // namespace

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

Result<ToolRouter> ToolRouter::build(std::string_view catalogue_text) {
  TRY_ASSIGN(auto doc, parse_json(catalogue_text));
  if (!doc.is_object() || !doc.contains("records") || !doc.contains("tools")) return err("tool catalogue malformed");
  ToolRouter r;
  for (const auto& [name, fields] : doc["records"].items()) {
    ArgRecord rec{name, {}};
    for (const auto& f : fields) {
      ArgField af;
      af.name = f.value("name", "");
      af.type = f.value("type", "");
      af.description = f.value("desc", "");
      af.required = f.value("required", false);
      if (auto d = f.find("default"); d != f.end()) {
        af.has_default = true;
        af.default_value = *d;
      }
      TRY(parse_kind(af.type));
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
    auto rec = r.records_.find(route.record);
    if (rec == r.records_.end()) return err("tool " + route.name + ": unknown record " + route.record);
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
    if (auto existing = r.by_name_.find(route.name); existing != r.by_name_.end()) {
      r.routes_[existing->second] = std::move(route);
    } else {
      r.by_name_.emplace(route.name, r.routes_.size());
      r.routes_.push_back(std::move(route));
    }
  }
  auto sorted = std::make_shared<Json>(Json::array());
  for (const auto& [name, index] : r.by_name_) sorted->push_back(r.routes_[index].definition);
  r.sorted_ = std::move(sorted);
  return r;
}

const ToolRoute* ToolRouter::find(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &routes_[it->second];
}

const Json* ToolRouter::schema_of(const std::string& record) const {
  auto it = schemas_.find(record);
  return it == schemas_.end() ? nullptr : &it->second;
}

Result<Json> ToolRouter::decode_args(const ToolRoute& route, const Json& args) const {
  auto rec = records_.find(route.record);
  if (rec == records_.end()) return err("unknown record " + route.record);
  return decode_record(rec->second, records_, args);
}

const ToolRouter& mcp_tool_router() {
  static const ToolRouter router = [] {
    auto r = ToolRouter::build(std::string_view(kToolCatalogue, kToolCatalogue_size));
    if (!r.ok()) {
      // The catalogue is compiled in: a defect is a build fault, found by the tests.
      log::error(kCatalogueLog, "MCP 工具目录损坏: " + r.error().text());
      return ToolRouter{};
    }
    return std::move(r).value();
  }();
  return router;
}

}  // namespace brinvel::mcp_host
