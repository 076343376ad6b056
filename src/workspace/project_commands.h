#pragma once
// The slash commands and skills an agent offers in a project: markdown and
// TOML command files and skill folders, looked up in the agent's own places
// inside the project and in its home, the first of each name winning.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace brinvel::workspace {

struct ProjectCommand {
  std::string name;
  std::string description;
  std::string file_path;
  bool takes_args = false;
};
Json to_json(const ProjectCommand& c);

struct FrontMatter {
  std::optional<std::string> name;
  std::optional<std::string> description;
};
// The name and description of a command file: from its "---" front matter
// (the last non-empty value of a key; values are taken as written), else the
// first line after it, or the first line of a file without one, its "#"
// marks removed.
FrontMatter parse_skill_front_matter(std::string_view text);

// Takes arguments: an "argument-hint" in the front matter, "$ARGUMENTS" or
// "{{args}}" anywhere, or "$1" to "$9" outside fenced code blocks.
struct SlashCommandFile {
  std::optional<std::string> argument_hint;
  bool takes_args = false;
};
SlashCommandFile parse_slash_command_file(std::string_view text);

// Never fails: missing places, unreadable files and bad front matter only
// leave entries out.
std::vector<ProjectCommand> scan_project_commands(const std::string& project_path, const std::string& provider_id);

}  // namespace brinvel::workspace
