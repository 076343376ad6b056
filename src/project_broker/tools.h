#pragma once
// The project broker: MCP tools with which an agent in one project inspects,
// reads and changes another project on this computer, named by its root.
// The module's start-up step adds them to the MCP host's registry.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_tool/tool.h"

namespace brinvel::project_broker {

// A skill's SKILL.md: the last "name:" and "description:" of its front
// matter (a "|" or ">" block included) and the text after it.
struct SkillFrontMatter {
  std::optional<std::string> name, description;
  std::string body;
};
SkillFrontMatter read_skill_front_matter(std::string_view text);
// The words of a request a skill is matched with: lower-cased words of two
// characters or more, and for Chinese pieces every pair of characters and the
// piece itself; sorted, each once.
std::vector<std::string> skill_query_tokens(std::string_view query);

void register_file_tools(mcp_tool::ToolRegistry& registry);
void register_skill_tools(mcp_tool::ToolRegistry& registry);
void register_delegate_tools(mcp_tool::ToolRegistry& registry);
// The arguments of ask_project's headless claude run: read-only unless the
// user allowed agents to skip approvals (mcp_tool/tool.h).
std::vector<std::string> ask_project_args(bool bypass, const std::string& prompt);
// Trimmed, without trailing separators, "/"-separated and lower-cased: the
// key by which a session's recorded project is compared with a path.
std::string normalize_project_key(std::string_view path);
void register_project_broker_tools(mcp_tool::ToolRegistry& registry);

}  // namespace brinvel::project_broker
