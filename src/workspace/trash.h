#pragma once
// Deleting from the explorer moves the item to the freedesktop trash, so the
// user can restore it. The file-system root, the home directory and the
// system folders are refused after symbolic links are resolved: a link that
// points at one of them is refused too.
#include <optional>
#include <string>

#include "base/result.h"

namespace brinvel::workspace {

// Why a path may not go to the trash, none when it may. Changes nothing.
std::optional<FailureText> trash_refusal(const std::string& path);

Status<> move_to_trash(const std::string& path);

}  // namespace brinvel::workspace
