#pragma once
// One prompt answered by an agent's program, headless and read-only: the
// command line its descriptor gives, and the reading of what it prints. The
// features that ask an agent once (commit drafts, memories) start the program
// with these arguments and feed its output lines to an AnswerReader.
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"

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

}  // namespace brinvel::agents
