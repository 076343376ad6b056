/*
 * Declares plain result records and the functions that fill them. get_path_diagnostics returns its
 * directory and agent lists in one record, detect_local_nodejs returns another, and a getter and a
 * setter handle the custom node path kept by the toolchain. Each record carries a static fields
 * tuple that pairs name strings with member pointers, so a renamed or added member has to be
 * matched there.
 */
#pragma once
// The environment checks of the diagnostics page: why an agent's executable
// is or is not found (PATH diagnostics) and whether Node.js and npm are usable.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/agent_toolchain.h"
#include "base/json.h"

namespace brinvel::app {

struct PathEntry {
  std::string path;
  bool exists = false;
  static constexpr auto fields = std::make_tuple(field("path", &PathEntry::path), field("exists", &PathEntry::exists));
};

// One agent's check. is_installed is set when either version or which_path has a value, so an
// installed tool may still lack one of them.
struct ToolCheck {
  std::string id, display_name, executable;
  std::optional<std::string> version, which_path;
  bool is_installed = false;
  std::optional<FailureText> error;
  static constexpr auto fields = std::make_tuple(
      field("id", &ToolCheck::id), field("display_name", &ToolCheck::display_name),
      field("executable", &ToolCheck::executable), field("version", &ToolCheck::version),
      field("which_path", &ToolCheck::which_path), field("is_installed", &ToolCheck::is_installed),
      field("error", &ToolCheck::error));
};

struct PathDiagnostics {
  std::string process_path, enhanced_path;
  // In PATH order and without empty pieces; a directory listed twice in PATH appears twice here.
  std::vector<PathEntry> path_entries;
  std::string user_shell;
  bool shell_path_ok = true;
  std::optional<std::string> shell_path;
  std::vector<ToolCheck> tool_checks;
  std::string os = "linux", arch = "x86_64";
  static constexpr auto fields = std::make_tuple(
      field("process_path", &PathDiagnostics::process_path), field("enhanced_path", &PathDiagnostics::enhanced_path),
      field("path_entries", &PathDiagnostics::path_entries), field("user_shell", &PathDiagnostics::user_shell),
      field("shell_path_ok", &PathDiagnostics::shell_path_ok), field("shell_path", &PathDiagnostics::shell_path),
      field("tool_checks", &PathDiagnostics::tool_checks), field("os", &PathDiagnostics::os),
      field("arch", &PathDiagnostics::arch));
};

PathDiagnostics get_path_diagnostics(providers::AgentToolchain& toolchain);

// Compared with the major number alone: 20.0.0 meets it, 19.9.9 does not.
inline constexpr std::uint32_t kNodeMinMajor = 20;

struct LocalNodeEnv {
  bool nodeInstalled = false;
  // nodePath can be empty although nodeVersion is set, when node answered but which gave no path
  // for it.
  std::optional<std::string> nodeVersion, nodePath;
  bool nodeMeetsMin = false;
  bool npmInstalled = false;
  std::optional<std::string> npmVersion, manager;
  std::uint32_t minRequired = kNodeMinMajor;
  static constexpr auto fields = std::make_tuple(
      field("nodeInstalled", &LocalNodeEnv::nodeInstalled), field("nodeVersion", &LocalNodeEnv::nodeVersion),
      field("nodePath", &LocalNodeEnv::nodePath), field("nodeMeetsMin", &LocalNodeEnv::nodeMeetsMin),
      field("npmInstalled", &LocalNodeEnv::npmInstalled), field("npmVersion", &LocalNodeEnv::npmVersion),
      field("manager", &LocalNodeEnv::manager), field("minRequired", &LocalNodeEnv::minRequired));
};

// The custom node path is used when it is set and exists.
LocalNodeEnv detect_local_nodejs(providers::AgentToolchain& toolchain, const std::optional<std::string>& custom_path);
Result<std::optional<std::string>> get_local_node_custom_path(providers::AgentToolchain& toolchain);
// A nullopt or empty path is passed on as no value; another path must exist, or an error comes
// back.
Status<> set_local_node_custom_path(providers::AgentToolchain& toolchain, const std::optional<std::string>& path);

}  // namespace brinvel::app
