#pragma once
// The events of the git views: a commit message an agent writes, as it comes.
#include <string>
#include "shell/event.h"

namespace brinvel::git {

// The answer so far.
inline constexpr shell::Event<std::string> kCommitChunkEvent{"ai-commit-chunk"};

inline constexpr shell::EventDecl kGitEvents[] = {
    shell::declared(kCommitChunkEvent),
};

}  // namespace brinvel::git
