#pragma once
// Private roots: the folders below which every file the program creates is
// its owner's alone.
#include <filesystem>

#include "base/result.h"

namespace brinvel::fs {

namespace stdfs = std::filesystem;

// The program's own folders (its data and its logs) hold the user's data:
// each is made 0700 (an existing one is narrowed) and becomes a private root,
// below which every file the program creates is 0600 — the atomic writer's
// new files included, whatever `new_file_mode` says. Other users read
// nothing of sessions, prompts, hosts or logs.
Status<> ensure_private_dir(const stdfs::path& dir);
bool under_private_root(const stdfs::path& path);
// The mode a new file at `path` is created with: 0600 below a private root,
// else `mode`.
unsigned new_file_mode_at(const stdfs::path& path, unsigned mode);
// Opens (creating 0600 when missing) for writing; -1 with errno on failure.
int open_private(const stdfs::path& path, int flags);

}  // namespace brinvel::fs
