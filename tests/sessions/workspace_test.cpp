// The workspace reference: the one reading of "local" / "remote:<host>".
#include <gtest/gtest.h>

#include "platform/workspace.h"

namespace brinvel::sessions_test {
namespace {

using platform::WorkspaceRef;

// Runs a table of texts through WorkspaceRef::parse and checks the accessors and the printed form
// against each row. An absent, empty or unrecognised text reads as local and prints back as
// "local", while the exact lower-case prefix with its colon makes a remote, even when no host
// follows it.
TEST(WorkspaceRef, ParsesTheTextsOnce) {
  struct Case {
    std::optional<std::string> text;
    bool remote;
    std::string host;
    std::optional<std::string> named;
    std::string back;
  };
  const Case cases[] = {
      {std::nullopt, false, "", std::nullopt, "local"},
      {"local", false, "", std::nullopt, "local"},
      {"", false, "", std::nullopt, "local"},
      {"Remote:h1", false, "", std::nullopt, "local"},  // the prefix is exact
      {"remote", false, "", std::nullopt, "local"},
      {"remote:h1", true, "h1", "h1", "remote:h1"},
      {"remote:", true, "", std::nullopt, "remote:"},  // a host not chosen yet
      {"remote:a:b", true, "a:b", "a:b", "remote:a:b"},
  };
  for (const auto& c : cases) {
    auto ws = WorkspaceRef::parse(c.text);
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(ws.is_remote(), c.remote);
    EXPECT_EQ(ws.is_local(), !c.remote);
    EXPECT_EQ(ws.host(), c.host);
    EXPECT_EQ(ws.named_host(), c.named);
    EXPECT_EQ(ws.to_string(), c.back);
    // Parsing the printed form must give an equal reference even when the input text was not kept:
    // "Remote:h1" prints as "local", which is local again.
    EXPECT_EQ(WorkspaceRef::parse(ws.to_string()), ws);
  }
  EXPECT_EQ(WorkspaceRef::remote("h"), WorkspaceRef::parse("remote:h"));
  EXPECT_NE(WorkspaceRef::remote("h"), WorkspaceRef::local());
}

}  // namespace
}  // namespace brinvel::sessions_test
