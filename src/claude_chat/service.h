#pragma once
// The in-app chat with Claude Code: one process per chat session in its
// stream-json mode. The service keeps the session table; each session holds
// its process slot (start, send, close and hibernation of one session take
// turns on it), its state and the control requests that wait for an answer.
//
// Lock order: table before state; slot before state; state and the pending
// table never together; nothing but the slot is held across a wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_arg.h"
#include "base/piped_child.h"
#include "base/json.h"
#include "base/result.h"
#include "shell/app_handle.h"
#include "claude_chat/setting_decls.h"

namespace brinvel::claude_chat {

enum class ChatPhase { Starting = 0, Ready = 1, Responding = 2, Hibernated = 3, Exited = 4, Failed = 5 };
enum class ExitIntent { None = 0, Hibernate = 1, Close = 2 };

const char* phase_name(ChatPhase p);

inline constexpr std::uint64_t kApproxMbEach = 260;
inline constexpr std::chrono::milliseconds kStrictControlTimeout{15000};
inline constexpr std::chrono::milliseconds kSoftControlTimeout{25000};
inline constexpr std::chrono::milliseconds kForcedKillDelay{5000};
inline constexpr std::chrono::seconds kIdleCheckPeriod{30};

struct ChatLaunchConfig {
  std::vector<std::string> extra_args;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  bool include_partial_messages = true;
  bool skip_permissions = true;
  bool prompt_suggestions = true;
};

struct ExitInfo {
  std::optional<std::int32_t> code;
  bool expected = false;
  std::vector<std::string> stderr_tail;
  std::int64_t at_ms = 0;
  static constexpr auto fields =
      std::make_tuple(field("code", &ExitInfo::code), field("expected", &ExitInfo::expected),
                      field("stderrTail", &ExitInfo::stderr_tail), field("atMs", &ExitInfo::at_ms));
};

struct ClaudeStreamStatus {
  std::string session_key;
  std::string phase;
  std::uint64_t generation = 0;
  std::optional<std::string> claude_session_id;
  std::optional<std::uint32_t> pid;
  std::string cwd;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  bool include_partial_messages = false;
  std::string proxy_fingerprint;
  std::optional<std::uint64_t> uptime_ms;
  std::uint64_t idle_ms = 0;
  std::optional<ExitInfo> last_exit;
  std::optional<FailureText> last_error;
  static constexpr auto fields = std::make_tuple(
      field("sessionKey", &ClaudeStreamStatus::session_key), field("phase", &ClaudeStreamStatus::phase),
      field("generation", &ClaudeStreamStatus::generation),
      field("claudeSessionId", &ClaudeStreamStatus::claude_session_id), field("pid", &ClaudeStreamStatus::pid),
      field("cwd", &ClaudeStreamStatus::cwd), field("model", &ClaudeStreamStatus::model),
      field("permissionMode", &ClaudeStreamStatus::permission_mode),
      field("includePartialMessages", &ClaudeStreamStatus::include_partial_messages),
      field("proxyFingerprint", &ClaudeStreamStatus::proxy_fingerprint),
      field("uptimeMs", &ClaudeStreamStatus::uptime_ms), field("idleMs", &ClaudeStreamStatus::idle_ms),
      field("lastExit", &ClaudeStreamStatus::last_exit), field("lastError", &ClaudeStreamStatus::last_error));
};

// The status as an event payload or start result: members in key order.
Json status_json(const ClaudeStreamStatus& s);

struct ClaudeChatProcessUsage {
  std::uint64_t live_count = 0;
  std::uint64_t approx_mb_each = kApproxMbEach;
  std::uint64_t approx_mb_total = 0;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> idle_hibernate_minutes;
  static constexpr auto fields = std::make_tuple(
      field("liveCount", &ClaudeChatProcessUsage::live_count),
      field("approxMbEach", &ClaudeChatProcessUsage::approx_mb_each),
      field("approxMbTotal", &ClaudeChatProcessUsage::approx_mb_total), field("limit", &ClaudeChatProcessUsage::limit),
      field("idleHibernateMinutes", &ClaudeChatProcessUsage::idle_hibernate_minutes));
};

// Claude Code refuses every permission-skipping flag when it runs as root
// outside a sandbox it was told of (IS_SANDBOX): the chat neither offers nor
// passes them then.
bool skipping_refused_here();

struct StartRequest {
  std::string session_key;
  std::string cwd;
  std::optional<std::string> resume_session_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<bool> include_partial_messages;
  std::optional<bool> skip_permissions;
  // Further options, one word each: only Claude Code's declared launch
  // options pass, placed by the argument builder (agents/argv.h).
  std::optional<std::vector<std::string>> extra_args;
  static constexpr auto fields = std::make_tuple(
      field("sessionKey", &StartRequest::session_key), field("cwd", &StartRequest::cwd).as<BlankOr<FolderPath>>(),
      field("resumeSessionId", &StartRequest::resume_session_id), field("model", &StartRequest::model),
      field("permissionMode", &StartRequest::permission_mode),
      field("includePartialMessages", &StartRequest::include_partial_messages),
      field("skipPermissions", &StartRequest::skip_permissions), field("extraArgs", &StartRequest::extra_args));
};

// {"kind": "text", "text"} or {"kind": "imagePath", "path"}.
struct UserContentPart {
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> path;
  static constexpr auto fields = std::make_tuple(field("kind", &UserContentPart::kind),
                                                 field("text", &UserContentPart::text),
                                                 field("path", &UserContentPart::path).as<std::optional<FilePath>>());
};

// "bypassPermissions" or "default" after trimming; anything else is none.
std::optional<std::string> normalize_permission_mode(std::string_view mode);
// "参数 {} 不能为空" for a value that is blank after trimming.
Status<> require_nonblank_arg(std::string_view name, std::string_view value);
// The control-request line, ending in a line feed.
std::string build_control_request_line(const std::string& id, const std::string& subtype,
                                       const std::vector<std::pair<std::string, Json>>& fields);
// The content block of one image file, or the failure text of the image rules.
Result<Json> image_block(const std::string& path);

// Readers of the two settings ("read at each use"); `raw` is the stored text.
// The cap of live chats: none for no cap (no value, or one below 1).
std::optional<std::uint64_t> parse_max_live_sessions(std::optional<std::int64_t> stored);
// Minutes before an idle chat's process ends: none for never (0); a value
// below 0 reads as the setting's fallback.
std::optional<std::uint64_t> parse_idle_hibernate_minutes(std::optional<std::int64_t> stored);

// The environment fingerprint: the sorted names and a SHA-256 of
// "name=value;..." so that a secret value never reaches a log or the status.
std::string proxy_fingerprint(const std::map<std::string, std::string>& env);

struct ControlReply {
  bool ok = false;
  Json response;
  std::optional<std::string> error;  // peer's words: the CLI's answer to a control request
};

// What the service needs of the rest of the program.
struct ChatDeps {
  shell::AppHandle* app = nullptr;
  // A number setting as declared (an unreadable one reads as its fallback).
  std::function<std::optional<std::int64_t>(const db::Setting<std::int64_t>&)> number_setting;
  // The user-chosen Claude Code executable, when one is stored.
  std::function<std::optional<std::string>()> custom_path;
  std::function<std::string()> enhanced_path;
  // The profile and outbound-proxy variables for Claude Code's child.
  std::function<std::map<std::string, std::string>()> agent_env;
  std::filesystem::path claude_config_dir;
  // CLAUDE_CONFIG_DIR is passed on only when this program runs with one.
  bool pass_config_dir = false;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::chrono::milliseconds strict_timeout = kStrictControlTimeout;
  std::chrono::milliseconds soft_timeout = kSoftControlTimeout;
  std::chrono::milliseconds forced_kill_delay = kForcedKillDelay;
};

struct ChatSession;

class ClaudeStreamService : public std::enable_shared_from_this<ClaudeStreamService> {
 public:
  explicit ClaudeStreamService(ChatDeps deps);
  ~ClaudeStreamService();

  Result<Json> start(const StartRequest& req);
  Status<> send_user_content(std::string_view key, const std::vector<UserContentPart>& parts);
  Status<> close(std::string_view key, bool forget);
  std::vector<ClaudeStreamStatus> status(const std::optional<std::string>& key);
  ClaudeChatProcessUsage process_usage();

  Status<> interrupt(std::string_view key);
  Status<> set_model(std::string_view key, const std::optional<std::string>& model);
  Status<> set_permission_mode(std::string_view key, std::string_view mode);
  // The answer's `response`, or the failure ("控制请求 {} 超时未响应" after the strict time-out).
  Result<Json> control_strict(std::string_view key, const std::string& subtype,
                              const std::vector<std::pair<std::string, Json>>& fields);
  // {"acknowledged": false} when nothing came in time, else {"acknowledged": true, "response"}.
  Result<Json> control_soft(std::string_view key, const std::string& subtype,
                            const std::vector<std::pair<std::string, Json>>& fields);

  // One pass of idle hibernation.
  void hibernate_idle();
  // Application exit: every process whose slot is free is killed.
  void kill_all();

  // Pending control requests of a session (tests watch the table empty).
  std::size_t pending_controls(std::string_view key);

  std::shared_ptr<ChatSession> lookup(std::string_view key);
  void emit_status(ChatSession& s);
  ClaudeStreamStatus snapshot(ChatSession& s);
  const ChatDeps& deps() const { return deps_; }

 private:
  friend struct ChatSink;
  Status<> spawn_process(const std::shared_ptr<ChatSession>& s, ChatLaunchConfig cfg);
  std::optional<std::uint64_t> max_live_sessions();
  std::optional<std::uint64_t> idle_minutes();
  std::size_t live_count(const ChatSession* except);
  enum class Outcome { Answer, NoAnswer };
  Result<std::pair<Outcome, Json>> send_control(std::string_view key, const std::string& subtype,
                                               const std::vector<std::pair<std::string, Json>>& fields,
                                               std::chrono::milliseconds timeout);

  ChatDeps deps_;
  std::mutex table_mu_;
  std::map<std::string, std::shared_ptr<ChatSession>> sessions_;
};

}  // namespace brinvel::claude_chat
