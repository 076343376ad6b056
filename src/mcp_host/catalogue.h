#pragma once
// The tools an agent sees: for each tool its name, description and
// an input schema generated from its argument record, and the decoding of a
// call's arguments into the object the tool run receives. The catalogue is
// data (tool_catalogue.json, compiled in, generated from the tools'
// declarations: mcp_tool/tool.h); the router built from it is immutable and
// shared by every session and thread.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/path_arg.h"
#include "base/result.h"

namespace brinvel::mcp_host {

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// What a field's type admits, read once from its description
// (base/type_desc.h): the catalogue's records describe each field's type as
// the C++ member's, so this reading is the member's decoding made at the edge.
struct Kind {
  enum Base { String, Boolean, Integer, Number, Array, Object, Map, Record, Any } base = Any;
  // What a text admits besides being a text.
  enum Text { Plain, NonBlank, NonEmpty, Enum, Content, LocalPath, RelativePath, HostPath } text = Plain;
  bool nullable = false;
  std::string format;
  std::optional<std::uint64_t> maximum;
  bool is_signed = false;
  std::string record;             // Record: the record's name
  std::shared_ptr<const Kind> of;  // Array, Map: the items' kind
  std::vector<std::string> values;  // Enum
  PathKind path = PathKind::any;    // LocalPath
  bool home = false;                // LocalPath: `~` expanded
  bool blank = false;               // a blank text clears (is no value)
  std::string within;               // RelativePath: "project" or "repository"
};

// One field of an argument record.
struct ArgField {
  std::string name;  // the JSON name the agent passes
  Kind kind;
  std::string description;
  bool required = false;
  bool has_default = false;
  Json default_value;
};
struct ArgRecord {
  std::string name;
  std::vector<ArgField> fields;
  // Optional fields of which a call gives at least one.
  std::vector<std::string> any_of;
};

struct ToolRoute {
  std::string name;
  std::string record;
  // The refusal a token limited to workspaces meets, as the tool's
  // registration declares it; none for a tool any token may call.
  std::optional<std::string> full_scope_only;
  // The refusal a token whose workspaces leave out this computer's library
  // meets, likewise.
  std::optional<std::string> local_library_only;
  // {"name", "description", "inputSchema"}; the schema object is shared by
  // every tool of the same record.
  Json definition;
};

class ToolRouter {
 public:
  // Builds the router from the catalogue text; fails on a defective catalogue.
  static Result<ToolRouter> build(std::string_view catalogue_text);
  // Exact, case-sensitive lookup; null when the name is not a tool.
  const ToolRoute* find(std::string_view name) const;
  // Every definition sorted by name in ascending byte order.
  const Json& sorted_definitions() const { return *sorted_; }
  std::size_t size() const { return routes_.size(); }
  const std::vector<ToolRoute>& routes() const { return routes_; }
  // The input schema of a record (for tests and the router itself).
  const Json* schema_of(const std::string& record) const;
  // Decodes a call's arguments into the object the tool run receives: one
  // member per field under the field's own key, in record order, absent
  // optional fields as their default; members the record has no field for
  // are left out. A missing required field or a value of the wrong type fails
  // with the decoding error's text.
  Result<Json> decode_args(const ToolRoute& route, const Json& args) const;

 private:
  std::vector<ToolRoute> routes_;
  std::map<std::string, std::size_t, std::less<>> by_name_;
  std::map<std::string, ArgRecord> records_;
  std::map<std::string, Json> schemas_;
  std::shared_ptr<Json> sorted_ = std::make_shared<Json>(Json::array());
};

// The catalogue compiled into the program (built once on first use).
const ToolRouter& mcp_tool_router();

// The name rules of a tool: 1 to 128 characters of A-Z a-z 0-9 _ - . without
// a leading or trailing "-" or "."; the broken rules as texts.
std::vector<std::string> tool_name_problems(std::string_view name);

}  // namespace brinvel::mcp_host
