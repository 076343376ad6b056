// A token limited to workspaces learns nothing of the objects outside them:
// every tool of the program whose arguments name an object (an id, a path, a
// tab, a reference) answers for an object of another workspace exactly as for
// one that is not there, and does nothing with it. The tools come from the
// modules' registry, so a tool added later is held to this without a line
// here: it declares what its arguments name (`refers`), or it is refused to
// every such token before its arguments are read (a full-scope tool).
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

TEST_F(ToolScope, AnObjectOutsideTheScopeAnswersAsAMissingOne) {
  const auto& router = mcp_host::mcp_tool_router();
  std::size_t emitted = 0;
  std::size_t checked = 0;
  for (const auto& route : router.routes()) {
    SCOPED_TRACE(route.name);
    auto refs = registry->refs_of(route.name);
    const Json& props = route.definition.at("inputSchema").value("properties", Json::object());
    if (route.full_scope_only) continue;  // refused to such a token before its arguments are read
    for (const auto& [key, _] : props.items()) {
      if (!names_object(key)) continue;
      EXPECT_TRUE(std::any_of(refs.begin(), refs.end(), [&](const auto& r) { return r.field == key; }))
          << "the argument " << key << " names an object: declare it with refers(field, kind)";
    }
    for (const auto& ref : refs) {
      SCOPED_TRACE(ref.field + " (" + ref.kind + ")");
      auto kind = kKinds.find(ref.kind);
      ASSERT_NE(kind, kKinds.end()) << "no case for the kind " << ref.kind << " in this test's table";
      ASSERT_TRUE(props.contains(ref.field)) << "the declared field is not an argument";
      std::string answers[2];
      const std::string* values[2] = {&kind->second.outside, &kind->second.missing};
      for (int i = 0; i < 2; ++i) {
        Json args = mcp_test::schema_example(route.definition.at("inputSchema"), false);
        bool list = props.at(ref.field).value("type", Json()) == "array";
        args[ref.field] = list ? Json::array({*values[i]}) : Json(*values[i]);
        mcp_tool::ToolContext ctx;
        ctx.db = database;
        ctx.services = &app.state();
        ctx.emit = [&](const shell::SentEvent&) -> Status<> {
          ++emitted;
          return ok_unit();
        };
        ctx.scope = kind->second.scope;
        auto r = mcp_host::run_tool_with_audit(*registry, ctx,
                                               mcp_host::RpcCall{route.name, args, "test", kind->second.caller});
        answers[i] = answer_of(r, *values[i]);
      }
      EXPECT_EQ(answers[0], answers[1]);
      ++checked;
    }
  }
  EXPECT_EQ(emitted, 0u) << "a call on an object outside the scope did something";
  EXPECT_GT(checked, 0u);
  // The objects are untouched.
  auto other = sessions::db_get_session(*database, "s-other");
  ASSERT_TRUE(other.ok() && *other);
  EXPECT_FALSE((*other)->deleted_at);
}

}  // namespace
}  // namespace brinvel
