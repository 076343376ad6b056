#pragma once
// The MCP host: the loopback HTTP server through which agents use the
// workbench. One supervising thread owns it: it resolves the install token,
// binds a port of the agreed range on 127.0.0.1, publishes the endpoint (in
// memory and in the endpoint file), serves /mcp, /mcp-rpc and
// /mcp-rpc/health, and when a start fails or the server stops it waits a
// back-off delay and starts again from scratch. A second thread probes the
// host's own health route every minute the way an outside client would.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "base/http_server.h"
#include "base/json.h"
#include "database/database.h"
#include "mcp_host/audit.h"
#include "mcp_host/auth.h"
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
  std::optional<std::string> last_serve_error;
  std::optional<std::chrono::steady_clock::time_point> last_probe_ok;
  std::uint32_t probe_failures = 0;
  std::optional<std::string> last_probe_error;
};
McpHostStatus mcp_health_snapshot();
// The install token of the current start; none before the first start.
std::optional<std::string> mcp_host_info_snapshot();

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
// The live /mcp sessions of the serving start; 0 while the host does not serve.
std::size_t mcp_http_sessions_online();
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
  std::function<void(const Json&)> emit;
  // The tool families, and what their calls see of the application.
  std::shared_ptr<const ToolRegistry> tools;
  std::function<Status<>(const std::string& event, const Json& payload)> emit_event;
  std::shared_ptr<usage::UsageStats> usage;
};

class McpHost {
 public:
  explicit McpHost(HostConfig config);
  ~McpHost();
  McpHost(const McpHost&) = delete;
  McpHost& operator=(const McpHost&) = delete;
  // Starts the supervising loop and the health probe.
  void start();
  // Ends both threads and the server (at program exit).
  void stop();

 private:
  // One start of the server with the install token resolved by supervise().
  std::string serve_once(const std::string& token, std::chrono::steady_clock::time_point& started);
  void supervise();
  void probe_loop();
  bool wait_or_stop(std::chrono::steady_clock::duration d);

  HostConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::unique_ptr<http_server::Server> server_;
  std::thread supervisor_, prober_;
};

// The probe's texts.
std::string describe_transport_error(const http::Failure& failure);
std::string instance_label(std::optional<std::uint32_t> instance);
// Records one probe's outcome in McpHostStatus. True when the state flipped
// between healthy and failing (the interface is told only then).
struct ProbeRecord {
  bool changed = false;
  std::uint32_t failures = 0;
};
ProbeRecord record_probe_outcome(const std::optional<std::string>& failure);
// One health round's verdict: none when healthy, else the failure text.
std::optional<std::string> probe_once(const std::string& rpc_url, const std::string& token,
                                      std::optional<std::uint32_t> own_instance);

}  // namespace brinvel::mcp_host
