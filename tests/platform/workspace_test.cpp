// A row's workspace argument is decoded once, into the workspace reference:
// the texts the interface sends, and what is refused.
#include <gtest/gtest.h>

#include "platform/workspace.h"

namespace brinvel::platform {
namespace {

TEST(WorkspaceRefArgument, TextsAreReadByTheOneRuleAndOtherTypesRefused) {
  struct Case {
    const char* json;
    const char* expected;  // to_string(), or the failure text
    bool ok;
  };
  const Case cases[] = {
      {R"("local")", "local", true},
      {R"("remote:h1")", "remote:h1", true},
      {R"("remote:")", "remote:", true},
      {R"("elsewhere")", "local", true},
      {R"(5)", "invalid type: integer `5`, expected a string", false},
      {R"({"host":"h1"})", "invalid type: map, expected a string", false},
  };
  for (const auto& c : cases) {
    auto r = decode<WorkspaceRef>(Json::parse(c.json));
    ASSERT_EQ(r.ok(), c.ok) << c.json;
    EXPECT_EQ(c.ok ? r->to_string() : r.error().text().shown(words_for_test()), c.expected) << c.json;
  }
  auto absent = decode<std::optional<WorkspaceRef>>(Json(nullptr));
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(decode<WorkspaceRef>(Json("remote:h1"))->named_host(), std::optional<std::string>("h1"));
}

}  // namespace
}  // namespace brinvel::platform
