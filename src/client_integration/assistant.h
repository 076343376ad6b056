#pragma once
// The assistant: an agent session opened in a neutral directory of the
// workbench instead of a project, with the workbench's MCP tools. Preparing
// it makes the directory, puts the persona into the agent's instruction file
// and makes sure the agent has the workbench's entry. Only the directory and
// the persona are required; the rest degrades to a plain session.
#include <string>

#include "client_integration/entry.h"

namespace brinvel::client_integration {

inline constexpr const char* kAssistantTokenName = "Brinvel 助手";
inline constexpr const char* kPersonaVersion = "v5";

struct AssistantWorkspaceInfo {
  std::string workspacePath, configPath, tokenName, entryName;
  bool mcpReady = false;
  static constexpr auto fields = std::make_tuple(
      field("workspacePath", &AssistantWorkspaceInfo::workspacePath),
      field("configPath", &AssistantWorkspaceInfo::configPath), field("tokenName", &AssistantWorkspaceInfo::tokenName),
      field("entryName", &AssistantWorkspaceInfo::entryName), field("mcpReady", &AssistantWorkspaceInfo::mcpReady));
};

// "assistant-workspace" in the data directory: where the assistant's session works.
stdfs::path assistant_workspace_dir(const InstanceContext& ctx);

// The first line of a current persona file.
std::string persona_marker();
const std::string& assistant_persona();

// `instruction_file` is the provider's project instruction file name.
Result<AssistantWorkspaceInfo> prepare_assistant_workspace(const InstanceContext& ctx, const std::string& provider,
                                                           const std::string& instruction_file);

}  // namespace brinvel::client_integration
