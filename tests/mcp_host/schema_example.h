#pragma once
// The arguments an agent reading a published input schema would send: a value
// of each field's own type, for the tests that send every tool's example
// through the catalogue's decoding (tests/commands' catalogue test, the
// browser's tools).
#include <string>

#include "base/json.h"

namespace brinvel::mcp_test {

// A value of the schema's own type for one field; an item of a nested record
// carries its required fields.
inline Json schema_field_example(const Json& field, const Json& defs) {
  if (auto ref = field.find("$ref"); ref != field.end()) {
    auto name = ref->get<std::string>().substr(std::string("#/$defs/").size());
    Json item = Json::object();
    const auto& record = defs.at(name);
    const Json required_keys = record.value("required", Json::array());
    for (const auto& required : required_keys)
      item[required.get<std::string>()] =
          schema_field_example(record.at("properties").at(required.get<std::string>()), defs);
    return item;
  }
  auto type = field.find("type");
  if (type == field.end()) return "any";
  std::string t = type->is_array() ? type->at(0).get<std::string>() : type->get<std::string>();
  if (auto values = field.find("enum"); values != field.end()) return values->at(0);
  // A path of the kind its format names: a folder that is there, a file that
  // is not (a missing path passes its checks; the tool says what it does then).
  const std::string format = field.value("format", "");
  if (format == "folder-path" || format == "path" || format == "file-or-folder-path") return "/";
  if (format == "file-path") return "/brinvel-example-missing/example.txt";
  if (t == "string") return "example";
  if (t == "boolean") return true;
  if (t == "integer") return 1;
  if (t == "number") return 1.5;
  if (t == "array") return Json::array({schema_field_example(field.value("items", Json::object()), defs)});
  return Json::object();
}

// A call's arguments for a tool's input schema: its required fields, or
// every field.
inline Json schema_example(const Json& input_schema, bool all_fields) {
  const Json defs = input_schema.value("$defs", Json::object());
  const Json properties = input_schema.value("properties", Json::object());
  const Json required_keys = input_schema.value("required", Json::array());
  Json args = Json::object();
  for (const auto& [key, field] : properties.items()) {
    bool required = false;
    for (const auto& r : required_keys) required = required || r == key;
    if (all_fields || required) args[key] = schema_field_example(field, defs);
  }
  // Of fields one of which a call gives, the first.
  if (auto any_of = input_schema.find("anyOf"); any_of != input_schema.end() && !all_fields) {
    const auto key = any_of->at(0).at("required").at(0).get<std::string>();
    args[key] = schema_field_example(properties.at(key), defs);
  }
  return args;
}

}  // namespace brinvel::mcp_test
