// The row the window types its own messages through (the wake-up of an
// orchestrating agent), with the texts a wake-up carries from other sessions:
// a title that holds a line the agent would run as a shell or command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/modules.h"
#include "headless/headless_app.h"
#include "../providers/helpers.h"

namespace brinvel {
namespace {

// The lines of a typed text, split at its line breaks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == '\n') out.emplace_back();
    else out.back() += c;
  }
  return out;
}

TEST(TypedAgentPromptRow, NoLineOfAWakeUpStartsTheAgentsShellOrCommandMode) {
  shell::HeadlessApp app;
  commands::Env env{app, Runtime::global()};
  struct Case {
    std::string title;
    std::string line;  // the title's line as the agent receives it
  };
  const std::vector<Case> titles = {
      {"!rm x", "title=!rm x provider=claude-code model=default"},
      {"a\n!rm x", " !rm x provider=claude-code model=default"},
      {"/clear", "title=/clear provider=claude-code model=default"},
      {"\r!x", " !x provider=claude-code model=default"},
      {"a\r\n/clear\x7f\x7f", " /clear provider=claude-code model=default"},
  };
  for (const char* provider : {"claude-code", "codex", "an-agent-nobody-has"}) {
    for (const auto& c : titles) {
      SCOPED_TRACE(std::string(provider) + " " + c.title);
      // Shaped as the window writes it: the event line, the session's line, advice.
      const std::string wake_up = "[AGENT-EVENT] status=idle session=s1\ntitle=" + c.title +
                                  " provider=claude-code model=default\nelapsed=9s remaining=0\n\n/watch again";
      auto r = test::call_program_row(env, "typed_agent_prompt", {{"providerId", provider}, {"text", wake_up}});
      ASSERT_EQ(r.type, commands::Reply::Type::Json) << r.body;
      const std::string typed = Json::parse(r.body).get<std::string>();
      EXPECT_EQ(typed.find('\r'), std::string::npos);
      EXPECT_EQ(typed.find('\x7f'), std::string::npos);
      const auto lines = lines_of(typed);
      for (const auto& line : lines) EXPECT_FALSE(line.starts_with("!") || line.starts_with("/")) << line;
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << typed;
      EXPECT_EQ(lines.front(), "[AGENT-EVENT] status=idle session=s1");
      EXPECT_EQ(lines.back(), " /watch again");
    }
  }
  auto missing = test::call_program_row(env, "typed_agent_prompt", {{"providerId", "claude-code"}});
  EXPECT_EQ(missing.type, commands::Reply::Type::Error);
}

}  // namespace
}  // namespace brinvel
