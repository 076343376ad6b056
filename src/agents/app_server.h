#pragma once
// How texts and logs name Codex's `app-server` child: the long-lived client
// and the one-shot rate-limit exchange speak to the same program.
#include "base/json_rpc_peer.h"

namespace brinvel::agents {

inline json_rpc::PeerNames codex_app_server_names() {
  return {"codex app-server", "app-server", "codex_appserver::client", "codex_appserver::dispatch",
          "codex_appserver::protocol"};
}

}  // namespace brinvel::agents
