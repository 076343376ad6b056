#pragma once
// A memory an agent writes: the transcript of a finished session is copied
// into the private memory folder and an agent's command-line program, run
// headless and read-only in the project, summarises it. Nothing is stored
// here; the interface saves the answer as a memory.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agents/agent.h"
#include "base/result.h"

namespace brinvel::memories {

// The transcript of a session in the agent's own store: Codex's sessions tree
// (".jsonl"), Gemini's tmp tree (".json"), else Claude Code's project folders.
// None when the id is not one plain name or nothing matches.
std::optional<std::filesystem::path> locate_session_transcript(const std::string& provider,
                                                               const std::string& session_id);

std::string ai_memory_prompt(const std::string& transcript_copy);

struct GenerateRequest {
  std::string provider{agents::kDefaultAgent.id};
  std::string session_id;
  std::string project_path;
  std::string program;                     // the agent's executable
  std::map<std::string, std::string> env;  // the agent's own variables
  std::optional<std::string> path;         // PATH for the agent
  std::chrono::seconds limit{600};         // the whole run; the agent's group is killed after it
};
// The trimmed summary; every failure is a plain text. `on_chunk` gets the
// text so far after every output line that leaves it non-empty.
Result<std::string> generate_ai_memory(const GenerateRequest& req,
                                       const std::function<void(const std::string&)>& on_chunk);

}  // namespace brinvel::memories
