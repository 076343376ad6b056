// A token limited to workspaces learns nothing of the objects outside them:
// every tool of the program whose arguments name an object (an id, a path, a
// tab, a reference) answers for an object of another workspace exactly as for
// one that is not there, and does nothing with it. The tools come from the
// modules' registry, so a tool added later is held to this without a line
// here: it declares what its arguments name (`refers`), or it is refused to
// every such token before its arguments are read (a full-scope tool).
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "base/testing.h"
#include "browser/tabs.h"
#include "commands/modules.h"
#include "headless/headless_app.h"
#include "mcp_host/audit.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/schema_example.h"
#include "mcp_tool/tool.h"
#include "sessions/records.h"

namespace brinvel {
namespace {

// Whether an argument's key says it names an object.
bool names_object(const std::string& key) {
  auto ends = [&](std::string_view tail) { return key.ends_with(tail); };
  return key == "id" || ends("_id") || ends("_ids") || ends("Id") || key == "path" || ends("_path") ||
         key == "label" || key == "ref" || key == "file" || key == "files" || key == "dir" || key == "sub";
}

// For each kind of object: a token's scope, the calling session, a value
// naming an object the scope leaves out (made in `SetUp`) and one naming
// nothing.
struct KindCase {
  mcp_tool::TokenScope scope;
  std::optional<std::string> caller;
  std::string outside, missing;
};

class ToolScope : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = std::make_shared<mcp_tool::ToolRegistry>();
    app.state().manage(registry);
    commands::StartupContext startup{app};
    startup.headless = true;
    commands::add_module_tools(commands::all_modules(), startup);

    auto opened = db::Database::open((dir / "sessions.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().text().shown(words_for_test());
    database = std::make_shared<db::Database>(std::move(*opened));
    for (auto [id, workspace, project] : {std::tuple{"s-other", "remote:h1", "/srv/other"},
                                          std::tuple{"s-local", "local", "/p/local"}}) {
      sessions::CreateSessionInput in;
      in.id = id;
      in.title = "t";
      in.project_path = project;
      in.workspace_id = workspace;
      ASSERT_TRUE(sessions::create_session(*database, in).ok()) << id;
    }
    browser::reset_browser_tabs_for_tests();
    browser::register_browser_tab("embed-other", std::string("s-owner"));
  }
  void TearDown() override { browser::reset_browser_tabs_for_tests(); }

  shell::HeadlessApp app;
  std::shared_ptr<mcp_tool::ToolRegistry> registry;
  testing::TempDir dir;
  std::shared_ptr<db::Database> database;
};

const std::map<std::string, KindCase> kKinds = {
    {"session", {std::set<std::string>{"local"}, std::nullopt, "s-other", "s-missing"}},
    {mcp_tool::kListFilter, {std::set<std::string>{"local"}, std::nullopt, "/srv/other", "/srv/none"}},
    {mcp_tool::kKeptAsGiven, {std::set<std::string>{"local"}, "s-caller", "s-other", "s-missing"}},
    // The local library is another workspace's to this token.
    {mcp_tool::kLocalLibraryObject, {std::set<std::string>{"remote:h1"}, std::nullopt, "s-local", "s-missing"}},
    {"session reference", {std::set<std::string>{"remote:h1"}, std::nullopt, "brinvel-session://v1/eyJpZCI6InMtbG9jYWwifQ", "brinvel-session://v1/eyJpZCI6InMtbm9uZSJ9"}},
    {"browser tab", {std::set<std::string>{"local"}, "s-caller", "embed-other", "embed-missing"}},
    {"local files", {std::set<std::string>{"local"}, std::nullopt, "/etc/hostname", "/no/such/file"}},
};

// An answer as the agent reads it, the value it names replaced.
std::string answer_of(const mcp_tool::ToolResult& r, const std::string& value) {
  std::string text = r.ok() ? "ok " + r->dump()
                            : std::string(mcp_tool::kind_word(r.error().kind)) + " " +
                                  r.error().message.shown(words_for_test());
  for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at))
    text.replace(at, value.size(), "<v>");
  return text;
}

// The JSON types a published field admits ("type": a word or a list of them).
std::set<std::string> types_of(const Json& field) {
  std::set<std::string> out;
  auto type = field.find("type");
  if (type == field.end()) return out;
  if (type->is_string()) out.insert(type->get<std::string>());
  else
    for (const auto& t : *type) out.insert(t.get<std::string>());
  return out;
}

// A value of none of the field's types; none for a field of any value.
std::optional<Json> wrong_type_for(const Json& field) {
  auto types = types_of(field);
  if (types.empty() || types.count("object")) return std::nullopt;
  if (!types.count("boolean")) return Json(true);
  if (!types.count("string")) return Json("zz");
  return Json(1.5);
}

// Whether a published field is a path (or a list of paths) on this machine,
// whose checks read the disk.
bool local_path_field(const Json& field) {
  const Json& one = types_of(field).count("array") ? field.value("items", Json::object()) : field;
  const std::string format = one.value("format", "");
  return format == "path" || format == "file-path" || format == "folder-path" || format == "file-or-folder-path";
}

// One way of calling a tool on top of its schema's example.
struct Variant {
  std::string name;
  std::function<void(Json&)> change;
};

// The ways a call may differ that the answers may not tell the two objects
// apart by: a call its record reads, and for each of the other members one
// its record cannot read (a key it does not declare, a value of the wrong
// type) and, for a path on this machine, one whose checks read the disk (a
// plain file, a folder, a path in a folder that is not there).
std::vector<Variant> variants_of(const Json& props, const std::string& ref_field, const testing::TempDir& dir) {
  std::vector<Variant> out{{"a call its record reads", [](Json&) {}},
                           {"a key the record does not declare", [](Json& a) { a["zz_undeclared"] = 1; }}};
  for (const auto& [key, field] : props.items()) {
    if (key == ref_field) continue;
    if (auto wrong = wrong_type_for(field))
      out.push_back({"`" + key + "` of the wrong type", [key, wrong = *wrong](Json& a) { a[key] = wrong; }});
    if (!local_path_field(field)) continue;
    bool list = types_of(field).count("array") > 0;
    for (auto [what, path] : {std::pair{"a plain file", (dir / "plain.txt").string()},
                              std::pair{"a folder", dir.path().string()},
                              std::pair{"a path in a missing folder", (dir / "no-such" / "x").string()}})
      out.push_back({"`" + key + "` " + what, [key, list, path = path](Json& a) {
                       a[key] = list ? Json::array({path}) : Json(path);
                     }});
  }
  return out;
}

TEST_F(ToolScope, AnObjectOutsideTheScopeAnswersAsAMissingOne) {
  testing::write_text(dir / "plain.txt", "plain");
  const auto& router = mcp_host::mcp_tool_router();
  std::size_t emitted = 0;
  std::size_t checked = 0;
  for (const auto& route : router.routes()) {
    SCOPED_TRACE(route.name);
    auto refs = registry->refs_of(route.name);
    const Json& schema = route.definition.at("inputSchema");
    const Json& props = schema.value("properties", Json::object());
    if (route.full_scope_only) continue;  // refused to such a token before its arguments are read
    for (const auto& [key, _] : props.items()) {
      if (!names_object(key)) continue;
      EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.field == key; }))
          << "the argument " << key << " names an object: declare it with refers(field, kind)";
    }
    // The dispatch judges the values of a call's own arguments: an object
    // named inside an item of a list would pass unjudged.
    const Json defs = schema.value("$defs", Json::object());
    for (const auto& [record, def] : defs.items()) {
      const Json members = def.value("properties", Json::object());
      for (const auto& [key, _] : members.items())
        EXPECT_FALSE(names_object(key)) << "the member " << key << " of the nested record " << record
                                        << " names an object the dispatch does not judge: make it an argument "
                                           "of the call, or the tool full-scope only";
    }
    for (const auto& ref : refs) {
      SCOPED_TRACE(ref.field + " (" + ref.kind + ")");
      auto kind = kKinds.find(ref.kind);
      ASSERT_NE(kind, kKinds.end()) << "no case for the kind " << ref.kind << " in this test's table";
      ASSERT_TRUE(props.contains(ref.field)) << "the declared field is not an argument";
      bool list = props.at(ref.field).value("type", Json()) == "array";
      for (const auto& variant : variants_of(props, ref.field, dir)) {
        SCOPED_TRACE(variant.name);
        // The answer past the catalogue's edge (the registry called as the
        // companion calls it) and through it (as an agent's call over MCP
        // comes: the edge's decoding first), for each value.
        std::string direct[2], edge[2];
        const std::string* values[2] = {&kind->second.outside, &kind->second.missing};
        for (int i = 0; i < 2; ++i) {
          Json args = mcp_test::schema_example(schema, false);
          variant.change(args);
          args[ref.field] = list ? Json::array({*values[i]}) : Json(*values[i]);
          mcp_tool::ToolContext ctx;
          ctx.db = database;
          ctx.services = &app.state();
          ctx.emit = [&](const shell::SentEvent&) -> Status<> {
            ++emitted;
            return ok_unit();
          };
          ctx.scope = kind->second.scope;
          auto call = [&](const Json& a) {
            return answer_of(mcp_host::run_tool_with_audit(*registry, ctx,
                                                           mcp_host::RpcCall{route.name, a, "test", kind->second.caller}),
                             *values[i]);
          };
          direct[i] = call(args);
          auto decoded = router.decode_args(route, args);
          edge[i] = decoded.ok() ? call(*decoded) : "edge " + decoded.error().text().shown(words_for_test());
          for (auto at = edge[i].find(*values[i]); at != std::string::npos; at = edge[i].find(*values[i], at))
            edge[i].replace(at, values[i]->size(), "<v>");
        }
        EXPECT_EQ(direct[0], direct[1]);
        EXPECT_EQ(edge[0], edge[1]);
        ++checked;
      }
    }
  }
  EXPECT_EQ(emitted, 0u) << "a call on an object outside the scope did something";
  EXPECT_TRUE(app.events().empty()) << "a call on an object outside the scope reached the window";
  EXPECT_GT(checked, 0u);
  // The objects are untouched.
  auto other = sessions::db_get_session(*database, "s-other");
  ASSERT_TRUE(other.ok() && *other);
  EXPECT_FALSE((*other)->deleted_at);
}

}  // namespace
}  // namespace brinvel
