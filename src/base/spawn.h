#pragma once
// The one posix_spawn of a Command, shared by the bounded runner and the
// long-lived piped child: the argument and environment arrays built as every
// child gets them, default signal dispositions and an empty mask whatever this
// process has set, and optionally a process group of the child's own.
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>

#include "base/process.h"

namespace brinvel::process {

// 0 or the error number of posix_spawn; the file actions stay the caller's.
int spawn_command(pid_t* pid, const std::filesystem::path& program, const Command& cmd,
                  const posix_spawn_file_actions_t* actions, bool own_process_group);

}  // namespace brinvel::process
