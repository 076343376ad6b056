#pragma once
// What the chat service's files share: a session with its process and its
// waiting control requests, the sink a launch reports to, and the texts and
// helpers they all use. Private to the folder.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/uuid.h"
#include "claude_chat/service.h"
#include "claude_chat/stream.h"

namespace brinvel::claude_chat {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr const char* kLog = "claude_chat";
inline constexpr const char* kStdinClosed = "stdin 已关闭（会话已回收或已结束）";
inline constexpr const char* kNoProcess = "会话进程不在（还没启动或已空闲回收），发一条消息即可把它拉回来";
inline constexpr std::uint64_t kMaxImageBytes = 5 * 1024 * 1024;

inline void info(const std::string& m) { log::info(kLog, "[claude-stream] " + m); }
inline void warn(const std::string& m) { log::warn(kLog, "[claude-stream] " + m); }
// A line that carries a failure's words goes to the log as failure words (a
// template, so that a text of our own takes the overloads above).
template <std::same_as<FailureText> Words>
inline void info(const Words& m) {
  log::info(kLog, "[claude-stream] " + m);
}
template <std::same_as<FailureText> Words>
inline void warn(const Words& m) {
  log::warn(kLog, "[claude-stream] " + m);
}

inline std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
inline bool blank(const std::optional<std::string>& s) { return !s || text::trim(*s).empty(); }

inline std::uint64_t whole_ms(Clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

inline std::int64_t unix_ms_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

inline std::string new_id(const char* prefix) { return prefix + uuid::new_v4(); }

struct ChatSessionState {
  stdfs::path cwd;
  std::string proxy_fingerprint;
  ChatLaunchConfig launch;
  std::optional<std::string> claude_session_id;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;
  std::optional<ExitInfo> last_exit;
  std::optional<FailureText> last_error;
  std::optional<std::uint32_t> pid;
  Clock::time_point last_activity;
  std::optional<Clock::time_point> started_at;
  std::uint64_t generation = 0;
  bool include_partial_messages = true;
  ExitIntent exit_intent = ExitIntent::None;
  ChatPhase phase = ChatPhase::Starting;
};

struct ControlWaiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<ControlReply> reply;
  bool dropped = false;
  void deliver(ControlReply r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
    cv.notify_all();
  }
  void drop() {
    std::lock_guard lk(mu);
    dropped = true;
    cv.notify_all();
  }
};

struct ChatProcess {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<process::PipedChild> child;
  std::mutex kill_mu;
  bool kill_fired = false;

  // Firing makes the child end; a released handle counts as fired.
  void fire_kill() {
    std::lock_guard lk(kill_mu);
    if (kill_fired) return;
    kill_fired = true;
    (void)child->kill();
  }
  ~ChatProcess() { fire_kill(); }
};

struct ChatSession {
  std::string key;
  std::mutex slot_mu;
  std::shared_ptr<ChatProcess> process;
  std::mutex state_mu;
  ChatSessionState state;
  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<ControlWaiter>> pending;

  std::shared_ptr<ControlWaiter> take_pending(const std::string& id) {
    std::lock_guard lk(pending_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return nullptr;
    auto w = it->second;
    pending.erase(it);
    return w;
  }
};

// The session has a process or is starting one (its phase before the ends).
inline bool is_live(ChatSession& s) {
  std::lock_guard lk(s.state_mu);
  return static_cast<int>(s.state.phase) < 3;
}

// A line to the child's input; a closed input is its own text.
Status<> write_stdin_line(ChatProcess& p, const std::string& line);
// Closes the input (asking Claude Code to finish) and kills the child if it
// is still there after the delay.
void stop_chat_process(const std::shared_ptr<ChatProcess>& p, std::chrono::milliseconds delay);

// What one launch's batcher and exit waiter report to: it reads the
// stream's events into the session's state and answers control replies.
struct ChatSink {
  std::shared_ptr<ChatSession> session;
  std::weak_ptr<ClaudeStreamService> service;
  shell::AppHandle* app = nullptr;
  std::uint64_t generation = 0;
  std::shared_ptr<process::PipedChild> child;

  bool current();

  void batch(Batch b);

  Clock::time_point now();

  void on_control_response(ControlAnswer answer);

  void exit(std::optional<int> code, std::vector<std::string> tail);
};

}  // namespace brinvel::claude_chat
