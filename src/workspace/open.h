#pragma once
// Handing a path to another program: the desktop's default handler, the file
// manager, and the IntelliJ IDEA launcher (a stored program, else "idea" on
// the PATH). The programs are started detached with the path as their only
// argument; the command does not wait for them.
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "workspace/setting_decls.h"

namespace brinvel::workspace {

Status<> open_with_system(const std::string& path);
// The folder itself, or the folder that holds a file.
std::string reveal_target(const std::string& path);
Status<> reveal_in_explorer(const std::string& path);

inline constexpr const char* kIdeaPathInvalid = "IDEA_PATH_INVALID";
inline constexpr const char* kIdeaNotFound = "IDEA_NOT_FOUND";
Status<> open_in_idea(const db::Database& db, const std::string& path);
Status<> set_idea_path(const db::Database& db, const std::string& idea_path);
Result<std::optional<std::string>> get_idea_path(const db::Database& db);

}  // namespace brinvel::workspace
