#pragma once
// What the service's files share: one live connection to a child, and the
// log target they all write under. Private to the folder.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "codex_app_server/pump.h"
#include "codex_app_server/service.h"

namespace brinvel::codex_app_server {

inline constexpr const char* kTarget = "brinvel_lib::services::codex_app_server";

inline std::string join_texts(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

struct AppServerService::Connection {
  std::string program;
  std::vector<std::string> args;
  std::string user_agent, version_note, codex_home_effective, fingerprint;
  json_rpc::Clock::time_point connected_at;
  std::shared_ptr<json_rpc::Peer> client;
  std::shared_ptr<PumpShared> pump;
  int pid = 0;
  bool version_alert = false;
  // Ready once the thread that hands this child's batches to the interface
  // has ended: it reaches the application, which must outlive it.
  std::shared_future<void> batches_done;
};

}  // namespace brinvel::codex_app_server
