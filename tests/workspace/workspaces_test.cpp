// The workspace list: this machine first, then every saved host in order, and
// the lookup by id that knows only exact ids.
#include <gtest/gtest.h>

#include "database/database.h"
#include "ssh/hosts.h"
#include "support.h"
#include "workspace/workspaces.h"

namespace brinvel::workspace {
namespace {

using testing::TempDir;

TEST(Workspaces, LocalFirstThenHostsAndExactLookups) {
  TempDir t;
  auto db = std::move(db::Database::open((t / "sessions.db").string()).value());
  ssh::CreateRemoteHostInput in;
  in.alias = "build box";
  in.hostname = "127.0.0.1";
  in.username = "dev";
  in.authMethod = "agent";
  auto id = ssh::create_remote_host(db, in);
  ASSERT_TRUE(id.ok()) << id.error().text();

  auto all = list_workspaces(db);
  ASSERT_TRUE(all.ok()) << all.error().text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(to_json((*all)[0]).dump(),
            R"({"id":"local","display_name":"Local","kind":"local","remote_host_id":null,"status":"local"})");
  EXPECT_EQ(to_json((*all)[1]).dump(), R"({"id":"remote:)" + *id + R"(","display_name":"build box","kind":"remote",)" +
                                           R"("remote_host_id":")" + *id + R"(","status":"idle"})");

  EXPECT_EQ((*get_workspace(db, "remote:" + *id))->display_name, "build box");
  EXPECT_EQ(get_workspace(db, "local")->value().kind, "local");
  for (std::string unknown : {"Local", "remote:nobody", "remote:", "elsewhere"})
    EXPECT_FALSE(get_workspace(db, unknown)->has_value()) << unknown;
}

}  // namespace
}  // namespace brinvel::workspace
