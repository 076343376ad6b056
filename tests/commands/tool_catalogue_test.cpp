// The tool catalogue the MCP host compiles in (what tools/list publishes and
// the companion answers without the program) is generated from the tools'
// declarations in their owners' code: the checked-in copy must be exactly
// what the program's modules declare.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/modules.h"
#include "headless/headless_app.h"
#include "mcp_host/catalogue.h"
#include "mcp_host/executor.h"
#include "mcp_host/schema_example.h"
#include "mcp_tool/tool.h"

namespace brinvel {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every module's tools, added the way the program adds them: the module list
// is the only list of the families.
std::shared_ptr<mcp_tool::ToolRegistry> module_tools(shell::HeadlessApp& app) {
  auto registry = std::make_shared<mcp_tool::ToolRegistry>();
  app.state().manage(registry);
  commands::StartupContext ctx{app};
  ctx.headless = true;
  commands::add_module_tools(commands::all_modules(), ctx);
  return registry;
}

TEST(ToolCatalogue, TheCheckedInCatalogueIsTheModulesDeclarations) {
  shell::HeadlessApp app;
  auto registry = module_tools(app);

  auto fresh = registry->catalogue();
  ASSERT_TRUE(fresh.ok()) << fresh.error().text().shown(words_for_test());
  const std::string text = fresh->dump(1) + "\n";
  const std::string checked_in_path = std::string(BRINVEL_SOURCE_DIR) + "/src/mcp_host/tool_catalogue.json";
  const std::string checked_in = read_text(checked_in_path);
  if (text != checked_in) {
    const std::string generated = std::string(BRINVEL_BIN_DIR) + "/tool_catalogue.generated.json";
    std::ofstream(generated, std::ios::binary) << text;
    ADD_FAILURE() << "the tools' declarations and " << checked_in_path << " differ; the fresh generation is "
                  << generated << " (copy it over the checked-in file when the change is meant)";
  }
  // Each tool's scope rule is the one its published name carries.
  EXPECT_EQ(registry->access_disagreements(), std::vector<std::string>{});
  // Only the names agents are never shown are answered without a declaration.
  EXPECT_EQ(registry->unlisted(),
            (std::vector<std::string>{"__list_brinvel_resources", "__read_brinvel_resource", "ping"}));
}

// Every published name is answered once the modules have added their tools,
// and every tool reads what its published schema asks of an agent: for each
// tool of the compiled-in catalogue, an example of its required fields and
// then of every field, sent through the catalogue's decoding (the path an
// agent's call takes), is read by the record the dispatch decodes it into.
// A record whose keys or types drifted apart from its schema fails here: a
// required field by the decoding, an optional one because the decoded
// arguments carry a key the record does not declare (refused). Every published tool is declared with its record,
// so each has one to check.
TEST(ToolCatalogue, EveryPublishedToolReadsItsSchemasExample) {
  shell::HeadlessApp app;
  auto registry = module_tools(app);
  for (const auto& name : mcp_host::executor_tool_names()) EXPECT_TRUE(registry->has(name)) << name;
  const auto& router = mcp_host::mcp_tool_router();
  for (const auto& route : router.routes()) {
    SCOPED_TRACE(route.name);
    for (bool all_fields : {false, true}) {
      Json args = mcp_test::schema_example(route.definition.at("inputSchema"), all_fields);
      auto decoded = router.decode_args(route, args);
      ASSERT_TRUE(decoded.ok()) << args.dump() << ": " << decoded.error().text().shown(words_for_test());
      auto read = registry->reads_args(route.name, *decoded);
      ASSERT_TRUE(read.has_value()) << "a published tool without a record";
      EXPECT_TRUE(read->ok()) << decoded->dump() << ": " << read->error().text().shown(words_for_test());
    }
  }
}

// Every tool of the published list (tools/list, as an agent reads it: no
// list of our own) refuses a key its record does not declare, at the MCP
// edge and again where the dispatch decodes the record, naming the keys the
// published schema has: a misspelt optional key never changes an answer
// without a word.
TEST(ToolCatalogue, EveryPublishedToolRefusesAnUndeclaredKeyNamingItsFields) {
  shell::HeadlessApp app;
  auto registry = module_tools(app);
  const auto& router = mcp_host::mcp_tool_router();
  const Json& published = router.sorted_definitions();
  ASSERT_FALSE(published.empty());
  for (const auto& definition : published) {
    const std::string name = definition.at("name");
    SCOPED_TRACE(name);
    const Json& schema = definition.at("inputSchema");
    EXPECT_EQ(schema.value("additionalProperties", Json()), false);
    const Json properties = schema.value("properties", Json::object());
    std::string fields;
    for (const auto& [key, _] : properties.items()) fields += (fields.empty() ? "`" : ", `") + key + "`";
    // The rows' spelling of a paging key, an agent's likely slip; another where a tool declares it.
    const std::string stray = properties.contains("pageSize") ? "page_size_" : "pageSize";
    const std::string refusal = "unknown field `" + stray + "`; the fields are " + fields;
    Json args = mcp_test::schema_example(schema, false);
    args[stray] = 5;
    const auto* route = router.find(name);
    ASSERT_NE(route, nullptr);
    auto decoded = router.decode_args(*route, args);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().text().shown(words_for_test()), refusal);
    // Past the edge, the record's own decoding refuses it alike.
    auto without = router.decode_args(*route, mcp_test::schema_example(schema, false));
    ASSERT_TRUE(without.ok()) << without.error().text();
    Json past = *without;
    past[stray] = 5;
    auto read = registry->reads_args(name, past);
    ASSERT_TRUE(read.has_value());
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error().text().shown(words_for_test()), refusal);
  }
}

}  // namespace
}  // namespace brinvel
