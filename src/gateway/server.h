#pragma once
// The phone gateway: an HTTP and WebSocket server on one port through which
// paired phones reach the workbench's terminals. At most one runs per
// process; the interface starts and stops it (`Gateway` is the managed state
// of those rows). Every route but /ping and the two pairing confirmations
// passes authentication on the request's head, before any body is read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "gateway/bridge.h"
#include "gateway/failure_tracker.h"
#include "gateway/pairing.h"
#include "gateway/phone_routes.h"
#include "gateway/self_check.h"
#include "gateway/session_messages.h"
#include "gateway/store.h"
#include "gateway/terminals.h"
#include "platform/app_state.h"

namespace brinvel::gateway {

struct RemoteStatus {
  bool running = false;
  std::optional<std::uint16_t> port;
  std::optional<std::string> host;
  std::optional<std::string> base_path;
  std::optional<std::string> token;
  static constexpr auto fields =
      std::make_tuple(field("running", &RemoteStatus::running), field("port", &RemoteStatus::port),
                      field("host", &RemoteStatus::host), field("base_path", &RemoteStatus::base_path),
                      field("token", &RemoteStatus::token));
};

struct StartArgs {
  std::uint16_t port = 0;
  std::optional<std::string> base_path;
  std::optional<std::string> token;
  std::optional<std::string> host;
};

// The waits of the prompt route, in milliseconds.
struct PromptTiming {
  std::int64_t cold_start_floor = 4000;
  std::int64_t ready_cap = 15000;
  std::int64_t idle_window = 2000;
  std::int64_t settle_max = 3000;
  std::int64_t enter_pause = 80;
};

struct GatewayDeps {
  std::shared_ptr<platform::AppState> storage;
  Emit emit;
  Terminals::BackendGetter backend;
  // The terminals on connected hosts (none: their ids answer as unavailable).
  Terminals::RemoteGetter remote;
  std::shared_ptr<PairCoordinator> pairing;
  // Told after every start and stop (the tray shows it).
  std::function<void(bool running)> on_running_changed;
  FailureTracker::Clock clock;
  PromptTiming timing;
  // The main window's answers to prompts and interrupts sent to its chats.
  std::shared_ptr<ChatBridge> bridge;
  std::chrono::milliseconds prompt_ack_timeout = kPromptAckTimeout;
  std::chrono::milliseconds interrupt_ack_timeout = kInterruptAckTimeout;
  ProfileSwitch switch_profile;
  // Connected hosts' shells, the agents' registry and their recorded tools
  // (each may give none).
  std::function<std::shared_ptr<remote::RemoteShells>()> shells;
  std::function<std::shared_ptr<providers::ProviderRegistry>()> registry;
  std::function<std::shared_ptr<providers::ToolStore>()> tools;
  // The session libraries of connected hosts (a host session's transcript).
  std::function<std::shared_ptr<sessions::RemoteHosts>()> remote_sessions;
  // Open connections at most (0: the server core's default).
  std::size_t max_connections = 0;
};

inline constexpr const char* kDefaultHost = "127.0.0.1";

class Gateway {
 public:
  explicit Gateway(GatewayDeps deps);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "远程网关已在运行，请先调用 stop_remote_server", "绑定 {} 失败: {}".
  Result<RemoteStatus> start(const StartArgs& args);
  RemoteStatus stop();
  RemoteStatus status();
  std::optional<std::uint16_t> running_port();
  // What the security self-check reads: none while stopped.
  std::optional<GatewayExposure> exposure();
  // Takes the running server out and stops it on a thread of its own,
  // calling `stopped` afterwards. False when none ran.
  bool take_and_stop(std::function<void()> stopped);

  // A device was revoked from the desktop: its streams end now.
  void device_revoked(const std::string& device_id);
  std::size_t open_streams();

  const GatewayDeps& deps() const { return deps_; }

  struct Running;

 private:
  std::shared_ptr<Running> take_running();
  std::shared_ptr<Running> current();
  GatewayDeps deps_;
  std::mutex mu_;
  std::shared_ptr<Running> running_;
};

// Pairing as the rows run it: the key comes from the settings (its default
// when unset).
PairSessionInfo start_pair_session(const db::Database& db, PairCoordinator& coord,
                                   const std::optional<std::string>& public_url);

// An API key as a phone may see it: "" for none, "***" for a short one, else
// "***" and the last four characters.
std::string mask_api_key(std::string_view key);

// Normalises a base path: trimmed, trailing slashes removed, a leading slash
// added; "" for none.
std::string normalise_base_path(const std::optional<std::string>& base_path);

}  // namespace brinvel::gateway
