// Every agent has its store on a host: on a host that holds none of its
// sessions, each agent lists nothing, finds nothing, and a read says why it
// got nothing in the agent's own terms (a local `sh` with an empty HOME
// stands in for the host).
#include <gtest/gtest.h>

#include <map>

#include "agents/agent.h"
#include "base/testing.h"
#include "remote/local_shell.h"
#include "sessions/remote_library.h"

namespace brinvel::sessions {
namespace {

TEST(RemoteProviderStores, EveryAgentAnswersOnAHostWithoutItsSessions) {
  testing::TempDir home;
  auto host = shell_remote_host(std::make_shared<testing::LocalShell>(home.path()), "h", nullptr);
  // What a read of a missing session says: OpenCode's sessions are read
  // through its own export, the rest (Claude Code's through the library's
  // reader on a copy of the session's folder) from their files.
  const std::map<std::string_view, std::string> read_error = {
      {agents::kOpenCodeData.id, "远程会话不存在: none-1"},
  };
  for (const agents::Agent* a : agents::kAll) {
    const std::string id(a->id);
    SCOPED_TRACE(id);
    auto listed = host.provider_sessions->list_sessions(id, "/srv/app");
    ASSERT_TRUE(listed.ok()) << listed.error().text().shown(words_for_test());
    EXPECT_TRUE(listed->empty());
    auto found = host.provider_sessions->session_exists(id, "none-1", "/srv/app");
    ASSERT_TRUE(found.ok()) << found.error().text().shown(words_for_test());
    EXPECT_FALSE(*found);
    auto title = host.provider_sessions->session_title(id, "none-1", "/srv/app");
    EXPECT_FALSE(title.ok() && title->has_value());
    auto read = host.provider_sessions->read_messages(id, "none-1", "/srv/app");
    ASSERT_FALSE(read.ok());
    auto it = read_error.find(a->id);
    EXPECT_EQ(read.error().text().shown(words_for_test()), it != read_error.end() ? it->second : "远程会话文件不存在: none-1");
  }
  EXPECT_FALSE(host.provider_sessions->read_messages("vim", "none-1", "").ok());
  EXPECT_TRUE(host.provider_sessions->list_sessions("vim", "/srv/app")->empty());
}

}  // namespace
}  // namespace brinvel::sessions
