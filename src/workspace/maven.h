#pragma once
// Whether a project folder is a Maven project, its own coordinates, modules
// and profiles, and how Maven runs there (the project's wrapper or a `mvn` on
// the search path). The pom.xml is read by plain text search, as the task
// panel needs no more: a tag with attributes is not found.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace brinvel::workspace {

struct MavenProjectInfo {
  bool isMaven = false;
  std::optional<std::string> artifactId;
  std::optional<std::string> version;
  std::string mvnCommand = "mvn";
  bool usesWrapper = false;
  bool mvnAvailable = false;
  std::optional<std::string> mvnPath;
  std::vector<std::string> modules;
  std::vector<std::string> profiles;
};
Json to_json(const MavenProjectInfo& m);

// The trimmed text between the first "<tag>" and the following "</tag>",
// none when missing, empty or holding markup.
std::optional<std::string> xml_tag_text(std::string_view doc, std::string_view tag);
// The same outside the first <parent> section.
std::optional<std::string> xml_block(std::string_view doc, std::string_view tag);

// Reads the pom.xml; `which_mvn` finds `mvn` on the search path (none when absent).
MavenProjectInfo read_maven_project(const std::string& dir, const std::optional<std::string>& which_mvn);
// Fails with "不是有效目录: {}" for a path that is not a folder.
Result<MavenProjectInfo> detect_maven_project(const std::string& project_path);

}  // namespace brinvel::workspace
