// The run of an agent asked once: its output read into the answer (plain or
// stream-JSON, strict or lenient about UTF-8), its error output, its exit,
// the time limit that kills its group, and the launch environment every such
// run gets for the agent it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/launch_env.h"
#include "agents/one_shot.h"

namespace brinvel::agents {
namespace {

OneShotOutcome run_script(const std::string& script, OneShotRead how) {
  auto child = start_one_shot(process::Command("/bin/sh", {"-c", script}));
  EXPECT_TRUE(child.ok());
  if (!child.ok()) return {};
  auto run = finish_one_shot(**child, how);
  EXPECT_TRUE(run.ok());
  return run.ok() ? *run : OneShotOutcome{};
}

TEST(OneShotRun, ReadsTheAnswerAndTheErrorOutputAsTheFormSays) {
  struct Case {
    const char* name;
    const char* script;
    bool stream_json;
    bool strict;
    std::string answer;
    std::string stderr_text;
    bool read_error;
  };
  const std::vector<Case> cases = {
      {"plain lines, CRLF ends", "printf 'first\\r\\n\\nsecond\\n'; printf 'oops\\r\\n' >&2", false, false,
       "first\nsecond", "oops\n", false},
      {"stream events, the result wins",
       "printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"draft\"}]}}' "
       "'not json' '{\"type\":\"result\",\"result\":\"final\"}'",
       true, false, "final", "", false},
      {"an unterminated last line still counts", "printf 'only'", false, true, "only", "", false},
      {"strict: invalid UTF-8 stops the run", "printf 'kept\\n\\377bad\\nlost\\n'", false, true, "kept", "", true},
      {"lenient: invalid UTF-8 is replaced", "printf 'kept\\n\\377ok\\n'", false, false, "kept\n\xEF\xBF\xBDok", "",
       false},
      {"strict keeps blank error lines", "printf 'a\\n\\nb\\n' >&2", false, true, "", "a\n\nb\n", false},
      {"lenient drops blank error lines", "printf 'a\\n\\nb\\n' >&2", false, false, "", "a\nb\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShotRead how;
    how.stream_json = c.stream_json;
    how.strict_utf8 = c.strict;
    auto out = run_script(c.script, how);
    EXPECT_EQ(out.answer, c.answer);
    EXPECT_EQ(out.stderr_text, c.stderr_text);
    EXPECT_EQ(out.read_error.has_value(), c.read_error);
    EXPECT_FALSE(out.timed_out);
  }
}

TEST(OneShotRun, EachChangeOfTheAnswerIsReportedAndTheExitKept) {
  std::vector<std::string> seen;
  OneShotRead how;
  how.stream_json = false;
  how.on_answer = [&](const std::string& answer) { seen.push_back(answer); };
  auto out = run_script("printf 'one\\n\\ntwo\\n'; exit 3", how);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "one\ntwo"}));
  EXPECT_TRUE(out.status.exited);
  EXPECT_EQ(out.status.code, 3);
}

TEST(OneShotRun, TheLimitKillsTheWholeGroup) {
  OneShotRead how;
  how.stream_json = false;
  how.limit = std::chrono::milliseconds(300);
  // The shell's child holds the output open and never ends by itself: only a
  // kill of the group ends the run.
  auto out = run_script("printf 'started\\n'; tail -f /dev/null; printf 'never\\n'", how);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.answer, "started");
}

TEST(OneShotRun, AProgramThatCannotStartFails) {
  EXPECT_FALSE(start_one_shot(process::Command("/nonexistent/agent-program")).ok());
}

// Answers with the id of the agent it was asked for.
class NamingLaunchEnvironment final : public LaunchEnvironment {
 public:
  EnvMap for_agent(const Agent& agent) const override { return {{"AGENT", std::string(agent.id)}}; }
};

TEST(OneShotRun, TheLaunchEnvironmentIsTheNamedAgents) {
  NamingLaunchEnvironment service;
  for (const Agent* a : kAll) {
    SCOPED_TRACE(std::string(a->id));
    EXPECT_EQ(launch_env_of(&service, a->id), (EnvMap{{"AGENT", std::string(a->id)}}));
    EXPECT_TRUE(launch_env_of(nullptr, a->id).empty());
  }
  EXPECT_EQ(launch_env_of(&service, kClaude.executable), (EnvMap{{"AGENT", std::string(kClaude.id)}}));
  EXPECT_TRUE(launch_env_of(&service, "no-such-agent").empty());
}

}  // namespace
}  // namespace brinvel::agents
