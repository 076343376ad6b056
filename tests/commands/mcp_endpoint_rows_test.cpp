// The MCP endpoint rows answer with what their own program's host publishes:
// two programs in one process (two dispatchers over their own state, as the
// test harness and a runner beside the window make) never answer with each
// other's endpoint or health.
#include <gtest/gtest.h>

#include "app/instance.h"
#include "app/mcp_endpoint.h"
#include "commands/harness.h"
#include "mcp_host/host.h"

namespace brinvel::commands {
namespace {

using testing::describe;
using testing::DispatchHarness;

struct Program {
  DispatchHarness h;
  std::shared_ptr<app::McpEndpoint> published = std::make_shared<app::McpEndpoint>();
  std::shared_ptr<mcp_host::McpHealth> health = std::make_shared<mcp_host::McpHealth>();
  Program() {
    h.served = &command_table();
    auto instance = std::make_shared<app::InstanceState>();
    instance->data_dir = h.dir.path();
    h.app.state().manage(instance);
    h.app.state().manage(published);
    h.app.state().manage(health);
    h.ready();
  }
  Json endpoint_info() {
    auto r = h.dispatch("mcp_endpoint_info");
    EXPECT_EQ(r.type, Reply::Type::Json) << describe(r);
    return Json::parse(r.body, nullptr, false);
  }
};

TEST(McpEndpointRows, TwoProgramsInOneProcessAnswerWithTheirOwnEndpoint) {
  Program a, b;
  a.published->publish_endpoint(app::Endpoint{"http://127.0.0.1:47803/mcp-rpc", 47803});
  a.health->set_serving(true);
  a.health->record_probe(std::string("refused"));

  auto ia = a.endpoint_info();
  EXPECT_EQ(ia["port"], 47803);
  EXPECT_EQ(ia["rpcUrl"], "http://127.0.0.1:47803/mcp-rpc");
  EXPECT_EQ(ia["mcpUrl"], "http://127.0.0.1:47803/mcp");
  EXPECT_EQ(ia["serving"], true);
  EXPECT_EQ(ia["probeFailures"], 1);
  EXPECT_EQ(ia["lastProbeError"], "refused");

  auto ib = b.endpoint_info();
  EXPECT_TRUE(ib["port"].is_null()) << ib;
  EXPECT_TRUE(ib["rpcUrl"].is_null()) << ib;
  EXPECT_EQ(ib["serving"], false);
  EXPECT_EQ(ib["probeFailures"], 0);

  // The second program's host starting and the first one's stopping change
  // only their own answers.
  b.published->publish_endpoint(app::Endpoint{"http://127.0.0.1:47809/mcp-rpc", 47809});
  a.published->publish_endpoint(std::nullopt);
  a.health->set_serving(false);
  EXPECT_TRUE(a.endpoint_info()["port"].is_null());
  EXPECT_EQ(b.endpoint_info()["port"], 47809);
}

}  // namespace
}  // namespace brinvel::commands
