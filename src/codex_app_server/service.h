#pragma once
// The one connection between the workbench and a `codex app-server` child:
// started on demand, supervised and restarted with a bounded back-off, its
// events coalesced and forwarded as "codex-appserver:batch", its approval
// requests answered by stored rules or kept for the user, its threads kept in
// a bounded table. Managed state (command key "svc").
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/supervisor.h"
#include "codex_app_server/client.h"
#include "codex_app_server/identity.h"
#include "codex_app_server/rules.h"
#include "codex_app_server/status.h"
#include "database/database.h"
#include "shell/app_handle.h"

namespace brinvel::codex_app_server {


// What the service needs from the rest of the program; tests hand in their own.
struct ServiceDeps {
  // The codex executable to run, or the failure text.
  std::function<Result<std::string>()> locate_codex;
  // The agent environment of codex (settings and proxy variables).
  std::function<std::map<std::string, std::string>()> agent_env;
  // The search path agents run under.
  std::function<std::string()> search_path;
  json_rpc::ClockFn clock;
  std::string identifier;
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds backoff_unit{800};
  std::chrono::milliseconds early_death{10000};
  std::chrono::milliseconds reverse_timeout{360000};
  std::chrono::milliseconds pending_timeout{300000};
};

class AppServerService : public std::enable_shared_from_this<AppServerService> {
 public:
  AppServerService(shell::AppHandle& app, std::optional<db::Database> db, std::filesystem::path codex_home,
                   ServiceDeps deps);
  ~AppServerService();
  // The supervisor of restarts; once, after the service is held by a shared pointer.
  void start();

  Result<Json> request(const std::string& method, const Json& params);
  Result<Json> request_with_timeout(const std::string& method, const Json& params, std::chrono::milliseconds t);
  Status<> ensure_connected();
  Result<std::shared_ptr<json_rpc::Peer>> connected_client();
  // The result, and whether the request that succeeded carried the override.
  Result<std::pair<Json, bool>> request_with_identity(const std::string& method, const Json& params,
                                                      std::chrono::milliseconds t,
                                                      const std::optional<IdentityOverride>& o);
  AppServerStatus status();
  void emit_status();
  Result<AppServerStatus> restart();
  std::uint64_t current_generation();

  // Thread table.
  void touch_thread(const std::string& id);
  std::optional<std::string> register_result_thread(const Json& result);
  void bind_thread_identity(const std::string& id, std::optional<IdentityOverride> o);
  Status<> set_visibility(const std::string& id, ThreadVisibility v);
  bool forget_thread(const std::string& id);
  std::optional<IdentityOverride> thread_override(const std::string& id);
  void resume_known_threads();

  // Approvals.
  Status<> approval_reply(const json_rpc::RequestId& id, const Json& result);
  Status<> respond_approval(const json_rpc::RequestId& id, const std::optional<Json>& result,
                            std::optional<std::int64_t> error_code, const std::optional<std::string>& error_message);
  Result<Json> approval_decide(const json_rpc::RequestId& id, RuleDecision d, const std::optional<std::string>& rejection);
  Result<CodexApprovalRule> rule_create(const json_rpc::RequestId& id, RuleDecision d, const std::optional<std::string>& prefix,
                                        bool any_directory);
  // Answers pending requests older than the pending time-out; the periodic job calls it.
  void sweep_pending();

  // Application exit: the connection leaves the service and its child ends.
  void stop_at_exit();

  // Threads whose turn has started and not yet completed on the current
  // child (the keep-awake check counts them as agents at work).
  std::size_t turns_in_progress() const;

  const std::filesystem::path& codex_home() const { return codex_home_; }
  const std::string& identifier() const { return deps_.identifier; }
  std::optional<db::Database> database() const { return db_; }

 private:
  struct Connection;
  struct ThreadEntry {
    std::optional<IdentityOverride> identity;
    json_rpc::Clock::time_point touched;
    ThreadVisibility visibility = ThreadVisibility::Foreground;
  };
  struct PendingEntry {
    std::string method;
    Json params;
    json_rpc::Clock::time_point received;
  };
  json_rpc::Clock::time_point now() const { return deps_.clock ? deps_.clock() : json_rpc::Clock::now(); }
  Status<> spawn_appserver();
  FailureText record_spawn_failure(const FailureText& text);
  int aggregate_visibility_locked() const;
  void push_visibility(int level);
  void notify_supervisor_exit(std::uint64_t generation, std::optional<int> code);
  // The child of `generation` ended: its connection leaves and the failure is counted.
  bool take_exited(std::uint64_t generation, std::optional<int> code);
  // The supervisor's rules: the wait before a restart (none: give up), one
  // restart, and giving up.
  std::optional<std::chrono::milliseconds> restart_delay();
  Supervisor::Start restart_once();
  void restarts_given_up();
  void consume_batch(std::uint64_t generation, const std::vector<Json>& items_in, std::uint64_t seq,
                     std::optional<std::optional<int>>& exited);
  Json handle_server_request(const json_rpc::PeerEvent& e);
  void note_turn(const std::string& method, const Json& params);
  std::string fingerprint(const std::map<std::string, std::string>& env) const;

  shell::AppHandle& app_;
  std::optional<db::Database> db_;
  std::filesystem::path codex_home_;
  ServiceDeps deps_;
  std::mutex start_mu_;
  std::mutex conn_mu_;
  std::shared_ptr<Connection> conn_;
  mutable std::mutex state_mu_;
  std::optional<FailureText> degraded_reason_;
  std::optional<FailureText> last_error_;
  std::map<std::string, ThreadEntry> threads_;
  std::set<std::string> turning_threads_;
  std::unordered_map<json_rpc::RequestId, PendingEntry, json_rpc::RequestIdHash> pending_;
  std::vector<json_rpc::RequestId> pending_order_;
  std::uint64_t generation_ = 0;
  std::uint32_t restarts_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  std::mutex sup_mu_;
  std::shared_ptr<Supervisor> supervisor_;
};

// The blank-argument rule of the Codex commands.
Status<> require_nonempty_arg(const char* key, const std::string& value);
Json params_or_empty(const std::optional<Json>& params);
void set_params_field(Json& params, const std::string& key, Json value);

}  // namespace brinvel::codex_app_server
