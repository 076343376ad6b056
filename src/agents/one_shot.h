#pragma once
// One prompt answered by an agent's program, headless and read-only: the
// command line its descriptor gives, the run of the program and the reading
// of what it prints. The features that ask an agent once (commit drafts,
// memories) start the program with these arguments and read it to its end here.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "base/error.h"
#include "base/piped_child.h"
#include "base/result.h"

namespace brinvel::agents {

// The agent whose program answers a one-shot prompt for this id: the agent
// itself when it has a one-shot form, else Claude Code (also for an unknown id).
const Agent& one_shot_agent(std::string_view agent_id);

// How one agent's program is started headless and read-only.
struct AgentCall {
  std::vector<std::string> args;
  // Its standard output is stream-JSON events (else plain text).
  bool stream_json = true;
};
// The arguments of one_shot_agent(agent_id), with the prompt as the last one.
AgentCall agent_call(std::string_view agent_id, const std::string& prompt);
// The agent may read a file the prompt names; else what it needs goes into
// the prompt itself.
bool one_shot_reads_files(std::string_view agent_id);

// The agent's answer as it streams in, one output line at a time.
class AnswerReader {
 public:
  explicit AnswerReader(bool stream_json) : stream_json_(stream_json) {}
  // Takes one line; true when the answer so far should be shown again.
  bool feed(std::string_view line);
  const std::string& answer() const { return answer_; }

 private:
  bool stream_json_;
  std::string answer_;
};

// How a started one-shot program is read.
struct OneShotRead {
  bool stream_json = true;  // as its AgentCall says
  // An output line that is not valid UTF-8 (or a failed read) stops the run
  // as a read error; else such bytes are replaced, an overlong line is
  // dropped and a failed read ends the output.
  bool strict_utf8 = false;
  // The whole run; its process group is killed after it. None: until it ends.
  std::optional<std::chrono::milliseconds> limit;
  // Where the line reader's warnings go and how they name the program.
  std::string log_target = "brinvel_lib::agents::one_shot";
  std::string peer = "one-shot agent";
  // The whole answer so far, after each output line that changed it.
  std::function<void(const std::string&)> on_answer;
};

// What a one-shot program left behind once it has ended.
struct OneShotOutcome {
  process::ExitStatus status;
  std::string answer;       // as the AnswerReader read it, untrimmed
  std::string stderr_text;  // its error output, each line ended by "\n"
  bool timed_out = false;   // the limit passed and the group was killed
  std::optional<FailureText> read_error;  // reading stopped (the group was killed)
};

// Starts the program in a process group of its own (a kill also reaches what
// it started) with no standard input: nothing can be typed into a headless run.
Result<std::shared_ptr<process::PipedChild>> start_one_shot(const process::Command& cmd);
// Reads a started program to its end, or to the limit or a read error, and
// waits for it. Fails only when its output cannot be read at all.
Result<OneShotOutcome> finish_one_shot(process::PipedChild& child, const OneShotRead& how);

}  // namespace brinvel::agents
