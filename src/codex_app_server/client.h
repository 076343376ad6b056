#pragma once
// The `codex app-server` child is a JSON-RPC peer on its standard streams; the
// shared peer (base/json_rpc_peer.h) runs it under the app-server's own names.
#include <optional>
#include <string>

#include "agents/app_server.h"
#include "base/json_rpc_peer.h"

namespace brinvel::codex_app_server {

// The app-server speaks JSON-RPC lines.
using json_rpc::classify_line;
using json_rpc::error_frame;
using json_rpc::InboundMessage;
using json_rpc::notification_frame;
using json_rpc::request_frame;
using json_rpc::RequestId;
using json_rpc::RequestIdHash;
using json_rpc::result_frame;
using json_rpc::RpcError;
using json_rpc::short_duration;

using Clock = json_rpc::Clock;
using ClockFn = json_rpc::ClockFn;

struct ClientOptions : json_rpc::PeerOptions {
  ClientOptions() { names = agents::codex_app_server_names(); }
  std::string client_name = "codex-appserver-rs";
  std::optional<std::string> client_title;
  std::string client_version = "0.1.0";
};

using AppServerEvent = json_rpc::PeerEvent;
using AppServerError = json_rpc::PeerError;
template <class T>
using ClientResult = json_rpc::PeerResult<T>;
using EventQueue = json_rpc::EventQueue;
using AppServerClient = json_rpc::Peer;

}  // namespace brinvel::codex_app_server
