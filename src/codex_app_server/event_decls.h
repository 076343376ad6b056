#pragma once
// The events Codex's app server sends the pages: the items of a turn in
// batches and the server's status.
#include "shell/event.h"

namespace brinvel::codex_app_server {

// {generation, seq, items}: what the server said since the last batch.
inline constexpr shell::Event<Json> kBatchEvent{"codex-appserver:batch"};
inline constexpr shell::Event<Json> kStatusEvent{"codex-appserver:status"};

inline constexpr shell::EventDecl kCodexAppServerEvents[] = {
    shell::declared(kBatchEvent),
    shell::declared(kStatusEvent),
};

}  // namespace brinvel::codex_app_server
