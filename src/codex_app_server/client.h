#pragma once
// The `codex app-server` child is a JSON-RPC peer on its standard streams; the
// shared peer (base/json_rpc_peer.h) runs it under the app-server's own names,
// and its types are used here by their one name (json_rpc::Peer and friends).
#include <optional>
#include <string>

#include "agents/app_server.h"
#include "base/json_rpc_peer.h"

namespace brinvel::codex_app_server {

// What the app-server's handshake says of us, on top of the peer's options.
struct ClientOptions : json_rpc::PeerOptions {
  ClientOptions() { names = agents::codex_app_server_names(); }
  std::string client_name = "codex-appserver-rs";
  std::optional<std::string> client_title;
  std::string client_version = "0.1.0";
};

}  // namespace brinvel::codex_app_server
