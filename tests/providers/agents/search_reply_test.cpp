// The search reply, encoded hit by hit as the hits are found, against the
// records of the same search encoded by the reply encoder: byte for byte, for
// every agent with a text store, over a fixture store of each.
#include <gtest/gtest.h>

#include "providers/registry.h"
#include "providers/session_commands.h"
#include "search_stores.h"

using namespace brinvel;
using namespace brinvel::test2;

TEST(SearchReply, StreamedReplyEqualsTheEncodedRecordsForEveryAgent) {
  Home home;
  for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) home.env.unset(v);
  write_stores(home.home());
  auto registry = providers::build_provider_registry();
  const std::vector<std::string> agents = {"claude-code", "codex",    "gemini",      "grok",    "kimi-code",
                                           "pi",          "codebuddy", "antigravity", "opencode"};
  struct Query {
    std::string text;
    std::size_t limit;
  };
  const std::vector<Query> queries = {{"KIWI", 50}, {"kiwi", 1}, {"kiwi", 2}, {"中文", 50}, {"absent", 50}};
  for (const auto& id : agents) {
    SCOPED_TRACE(id);
    auto p = registry->get(id);
    ASSERT_TRUE(p) << id;
    size_t most = 0;
    for (const auto& q : queries) {
      SCOPED_TRACE(q.text + " / " + std::to_string(q.limit));
      auto records = p->search_sessions(q.text, q.limit);
      ASSERT_TRUE(records.ok()) << records.error().text().shown(words_for_test());
      EXPECT_LE(records->size(), q.limit);
      most = std::max(most, records->size());
      const auto want = Json(*records).dump(-1, ' ', false, Json::error_handler_t::replace);
      auto streamed = p->search_sessions_json(q.text, q.limit);
      ASSERT_TRUE(streamed.ok()) << streamed.error().text().shown(words_for_test());
      EXPECT_EQ(*streamed, want);
      auto reply = providers::search_provider_sessions_json(*registry, id, q.text, q.limit);
      ASSERT_TRUE(reply.ok()) << reply.error().text().shown(words_for_test());
      EXPECT_EQ(*reply, want);
    }
    // The store gave more than one hit, so order and limits were compared too.
    EXPECT_GE(most, 2u);
  }
}
