#pragma once
// The MCP host: the loopback HTTP server through which agents use the
// workbench. A supervisor starts it: each start resolves the install token
// (once per run), binds a port of the agreed range on 127.0.0.1, publishes
// the endpoint (to its program's state and in the endpoint file) and serves /mcp,
// /mcp-rpc and /mcp-rpc/health; when a start fails the supervisor waits a
// back-off delay and starts again from scratch. A repeated task probes the
// host's own health route every minute the way an outside client would.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/mcp_endpoint.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/supervisor.h"
#include "database/database.h"
#include "mcp_host/audit.h"
#include "mcp_host/event_decls.h"
#include "mcp_host/auth.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/executor.h"
#include "mcp_host/install_token.h"
#include "mcp_host/protocol.h"

namespace brinvel::mcp_host {

namespace stdfs = std::filesystem;

inline constexpr const char* kLogTarget = "brinvel_lib::mcp_host";
inline constexpr const char* kServerFramework = "http_server";

struct McpHostStatus {
  bool serving = false;
  std::uint32_t restarts = 0;
  std::optional<FailureText> last_serve_error;
  std::optional<std::chrono::steady_clock::time_point> last_probe_ok;
  std::uint32_t probe_failures = 0;
  std::optional<FailureText> last_probe_error;
};

// The conventional port range: kPortSpan ports from 47800 (47820 for a
// development build), so a client's fixed URL usually still matches.
inline constexpr std::uint16_t kPortSpan = 16;
constexpr std::uint16_t port_range_start(bool dev) { return dev ? 47820 : 47800; }
// The range's ports in the order tried, starting at the low 4 bits of the
// instance number.
std::vector<std::uint16_t> candidate_ports(bool dev, std::optional<std::uint32_t> instance);
// The delay before the next start: 1, 2, 5, 10, 30 s by `count`, which restarts
// at 0 after a start that served more than 59 s. Advances `count`.
std::chrono::seconds next_backoff(std::uint32_t& count, std::uint64_t served_secs);

// {"ok": true, "data"} or {"ok": false, "kind", "error"}; the data is moved in.
Json reply_envelope(ToolResult result);

// The /mcp transport's sessions: one MCP server per client, forgotten after
// 300 s without a request.
class SessionManager {
 public:
  // At most `cap` sessions: a new one past it ends the one unused longest, so
  // initialize requests in a loop cannot grow the host's memory.
  explicit SessionManager(std::chrono::seconds idle = std::chrono::seconds(300), std::size_t cap = 1000)
      : idle_(idle), cap_(cap) {}
  std::string create(std::shared_ptr<McpServer> server);
  std::shared_ptr<McpServer> find(const std::string& id);
  bool remove(const std::string& id);
  std::size_t size();

 private:
  void expire_locked(std::chrono::steady_clock::time_point now);
  struct Entry {
    std::shared_ptr<McpServer> server;
    std::chrono::steady_clock::time_point last_used;
  };
  std::chrono::seconds idle_;
  std::size_t cap_;
  std::mutex mu_;
  std::map<std::string, Entry> sessions_;
};

// Records one probe's outcome: whether the state flipped between healthy and
// failing (the interface is told only then), and the failures in a row.
struct ProbeRecord {
  bool changed = false;
  std::uint32_t failures = 0;
};

// The host's health, one per program: the MCP host's module registers it as
// managed state beside the published endpoint, the host and its probe write
// it, the endpoint row and the self-check read it.
class McpHealth {
 public:
  McpHostStatus snapshot() const;
  void set_serving(bool serving);
  // A start that failed: no longer serving, and unless a stop asked for it,
  // counted as a restart with its reason kept.
  void record_failed_start(const FailureText& failure, bool stopping);
  ProbeRecord record_probe(const std::optional<FailureText>& failure);
  // The /mcp sessions of the start that serves now.
  void set_sessions(std::weak_ptr<SessionManager> sessions);
  // The live /mcp sessions of the serving start; 0 while the host does not serve.
  std::size_t sessions_online() const;

 private:
  mutable std::mutex mu_;
  McpHostStatus status_;
  std::weak_ptr<SessionManager> sessions_;
};

// What the routes of one start share.
struct McpHostState {
  std::string install_token;
  std::shared_ptr<const db::Database> database;  // null: only the install token is known
  std::optional<std::uint32_t> instance;
  std::string server_name;  // "brinvel" or "brinvel-dev"
  std::shared_ptr<SessionManager> sessions = std::make_shared<SessionManager>();
  // The tool run: the registry of tool families and what every call sees.
  std::shared_ptr<const ToolRegistry> tools = std::make_shared<ToolRegistry>();
  ToolContext context;
};
// One call through the tool run, with the caller's scope.
ToolResult run_tool(const McpHostState& state, const RpcCall& call, const TokenScope& scope);
// The routes: /mcp, POST /mcp-rpc, GET /mcp-rpc/health.
http_server::Handler make_router(std::shared_ptr<McpHostState> state);
// How the host serves on `port`: any forwarded port in Host, and /mcp and
// POST /mcp-rpc refused on their token before their body is read.
http_server::Options server_options(std::shared_ptr<McpHostState> state, std::uint16_t port);

struct HostConfig {
  std::string identifier;
  stdfs::path data_dir;
  std::optional<std::uint32_t> instance;
  std::shared_ptr<const db::Database> database;
  // The keyring of the install token; null: the desktop keyring.
  std::function<std::unique_ptr<TokenKeyring>()> keyring;
  // Sends "mcp-health-changed" to the interface.
  std::function<void(const HealthChange&)> emit;
  // The tool families, and what their calls see of the application.
  std::shared_ptr<const ToolRegistry> tools;
  std::function<Status<>(const shell::SentEvent& sent)> emit_event;
  // The application's services (its managed state); null: none.
  const shell::StateRegistry* services = nullptr;
  // Where the host publishes its endpoint and health; null: its own.
  std::shared_ptr<app::McpEndpoint> published;
  std::shared_ptr<McpHealth> health;
};

class McpHost {
 public:
  explicit McpHost(HostConfig config);
  ~McpHost();
  McpHost(const McpHost&) = delete;
  McpHost& operator=(const McpHost&) = delete;
  // Starts the supervised server and the health probe.
  void start();
  // Ends the supervision, the probe and the server (at program exit).
  void stop();
  const std::shared_ptr<app::McpEndpoint>& published() const { return config_.published; }
  const std::shared_ptr<McpHealth>& health() const { return config_.health; }

 private:
  // One start: the token once per run, then the server. Up when it serves.
  Supervisor::Start start_once();
  // The server with the resolved token; the failure text when it cannot serve.
  std::optional<FailureText> serve(const std::string& token);
  // The wait before the next start, after the one that failed.
  std::chrono::milliseconds next_delay(std::uint32_t n);

  HostConfig config_;
  std::mutex mu_;
  bool stopping_ = false;
  std::unique_ptr<http_server::Server> server_;
  std::optional<EndpointFileOwner> owner_;
  // The supervisor's own state: only its plan touches these, one start at a time.
  std::optional<std::string> token_;
  std::uint32_t backoff_count_ = 0;
  std::chrono::steady_clock::time_point attempt_started_;
  FailureText last_reason_ = "";
  std::unique_ptr<Supervisor> supervisor_;
  std::optional<RepeatedTask> prober_;
};

// The probe's texts.
FailureText describe_transport_error(const http::Failure& failure);
std::string instance_label(std::optional<std::uint32_t> instance);
// One health round's verdict: none when healthy, else the failure text.
std::optional<FailureText> probe_once(const std::string& rpc_url, const std::string& token,
                                      std::optional<std::uint32_t> own_instance);
// One health round of the published endpoint: records it and tells the
// interface through `emit` when the state flipped.
void probe_round(McpHealth& health, const app::McpEndpoint& published, std::optional<std::uint32_t> instance,
                 const std::function<void(const HealthChange&)>& emit);

}  // namespace brinvel::mcp_host
