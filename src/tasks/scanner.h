#pragma once
// The project task scanner: reads a project's build and script files and
// proposes runnable commands (dev servers, builds, tests, scripts). It stores
// and runs nothing, keeps no state and never fails outward: an unreadable or
// malformed file only drops what that file would have proposed.
//
// Command lines are POSIX shell text run by /bin/sh from the project root: a
// subproject's command changes into its folder first (`cd -- 'dir' && cmd`),
// and every name taken from a file is quoted unless it is a plain word.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "tasks/store.h"

namespace brinvel::tasks {

// All candidates of a project: the root first, then its folders depth first,
// down to three levels below the root. InvalidInput "不是有效目录: {path}"
// when the path is not a directory.
Result<std::vector<TaskCandidate>> scan_project_tasks_at(const std::string& path);

// The frame's pieces, open for the rules and their tests.
void scan_dir_for_tasks(const std::filesystem::path& dir, const std::filesystem::path& root,
                        std::vector<TaskCandidate>& out);
void scan_project_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                       std::vector<TaskCandidate>& out, unsigned depth);
// Empty for the root or a folder outside it; else the relative path with "/".
std::string relative_project_dir(const std::filesystem::path& dir, const std::filesystem::path& root);
// The command unchanged for the root; else `cd -- 'rel' && command`.
std::string wrap_in_subdir(const std::string& rel, const std::string& command);
// "pnpm", "yarn", "bun" by their lock files, else "npm".
std::string detect_package_manager(const std::filesystem::path& dir);
// A word the shell takes literally: kept as it is when it holds only safe
// characters, else single-quoted.
std::string shell_word(const std::string& word);
// The IDE-style start of a Spring Boot main class of `module` ("" for the
// project's root): a Java 9+ check, the module compiled with what it needs,
// its runtime class path from Maven, then java on an argument file.
std::string spring_boot_launch_line(const std::string& mvn, const std::string& module, const std::string& main_class);

}  // namespace brinvel::tasks
