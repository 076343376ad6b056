// Every watched tool is answered by each of the monitor's per-tool steps: in
// a home where no tool is logged in and no profile is stored, each tool's
// discovery finds no account and misses nothing, while a tool that is not
// watched has neither discovery nor probe.
#include <gtest/gtest.h>

#include "quota/accounts.h"
#include "quota/meters.h"
#include "quota/probes.h"
#include "quota/support.h"

namespace brinvel::quota {
namespace {

using QuotaTools = testing::QuotaFixture;

TEST_F(QuotaTools, EveryWatchedToolIsDiscoveredAndAnUnwatchedOneIsNot) {
  for (const auto& tool : kQuotaTools) {
    SCOPED_TRACE(std::string(tool.id));
    EXPECT_TRUE(is_quota_tool(tool.id));
    auto found = discover_quota_accounts(database, std::string(tool.id));
    EXPECT_TRUE(found.accounts.empty());
    EXPECT_FALSE(found.incomplete);
  }
  EXPECT_FALSE(is_quota_tool("gemini"));
  EXPECT_TRUE(discover_quota_accounts(database, "gemini").accounts.empty());
  ProbeDeps deps;
  deps.db = &database;
  QuotaAccount unwatched{"gemini:live", "gemini", {}, std::nullopt, std::nullopt, true};
  auto probed = quota_probe_account(deps, unwatched);
  ASSERT_FALSE(probed.ok());
  EXPECT_EQ(probed.error().text().shown(words_for_test()), "不支持的额度监控工具: gemini");
}

}  // namespace
}  // namespace brinvel::quota
