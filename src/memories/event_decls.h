#pragma once
// The events of the memories: a memory an agent writes, as it comes.
#include <string>
#include "shell/event.h"

namespace brinvel::memories {

// The text so far.
inline constexpr shell::Event<std::string> kMemoryChunkEvent{"ai-memory-chunk"};

inline constexpr shell::EventDecl kMemoriesEvents[] = {
    shell::declared(kMemoryChunkEvent),
};

}  // namespace brinvel::memories
