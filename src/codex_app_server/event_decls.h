#pragma once
// The events Codex's app server sends the pages: the items of a turn in
// batches and the server's status.
#include <cstdint>
#include <vector>

#include "base/json.h"
#include "codex_app_server/status.h"
#include "shell/event.h"

namespace brinvel::codex_app_server {

// What the server said since the last batch: each item a notification, a
// request of the server's, a line of its errors or its end, tagged by "type"
// and carrying the server's own JSON.
struct AppServerBatch {
  std::uint64_t generation = 0;
  std::uint64_t seq = 0;
  std::vector<Json> items;
  static constexpr auto fields = std::make_tuple(field("generation", &AppServerBatch::generation),
                                                 field("seq", &AppServerBatch::seq),
                                                 field("items", &AppServerBatch::items));
};
inline constexpr shell::Event<AppServerBatch> kBatchEvent{"codex-appserver:batch"};
// The server's status, as the status row answers it.
inline constexpr shell::Event<AppServerStatus> kStatusEvent{"codex-appserver:status"};

inline constexpr shell::EventDecl kCodexAppServerEvents[] = {
    shell::declared(kBatchEvent),
    shell::declared(kStatusEvent),
};

}  // namespace brinvel::codex_app_server
