#pragma once
// The events the agent-session tools send the main window's page: a session
// to start, a message to queue, sessions to watch, a session to steer. The
// page answers each through its row.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "shell/event.h"

namespace brinvel::agent_sessions {

// A session to start in a new tab: the agent, where, with what, and the
// prompt typed into it (sent at once with autoSubmit).
struct CreateSessionRequest {
  bool auto_submit = true;
  std::string cli_args;
  std::vector<std::string> cli_argv;
  std::optional<std::string> model;
  std::string project_path;
  std::optional<std::string> prompt;
  std::string provider_id;
  std::string session_id;
  std::string title;
  static constexpr auto fields = std::make_tuple(
      field("autoSubmit", &CreateSessionRequest::auto_submit), field("cliArgs", &CreateSessionRequest::cli_args),
      field("cliArgv", &CreateSessionRequest::cli_argv), field("model", &CreateSessionRequest::model),
      field("projectPath", &CreateSessionRequest::project_path), field("prompt", &CreateSessionRequest::prompt),
      field("providerId", &CreateSessionRequest::provider_id), field("sessionId", &CreateSessionRequest::session_id),
      field("title", &CreateSessionRequest::title));
};

// A message to queue for a session: after a delay, with or without the
// person's confirmation ("confirm" or "auto"), interrupting it first or not.
struct EnqueueRequest {
  std::uint64_t delay_sec = 0;
  bool interrupt_first = false;
  std::string message;
  std::string mode;
  std::string session_id;
  static constexpr auto fields = std::make_tuple(
      field("delaySec", &EnqueueRequest::delay_sec), field("interruptFirst", &EnqueueRequest::interrupt_first),
      field("message", &EnqueueRequest::message), field("mode", &EnqueueRequest::mode),
      field("sessionId", &EnqueueRequest::session_id));
};

// Sessions to watch until they are idle, and the session told when they are.
struct WatchRequest {
  std::string label;
  std::string notify_session_id;
  bool replace_existing = false;
  std::uint64_t timeout_min = 0;
  std::vector<std::string> watch_session_ids;
  std::string watcher_id;
  static constexpr auto fields = std::make_tuple(
      field("label", &WatchRequest::label), field("notifySessionId", &WatchRequest::notify_session_id),
      field("replaceExisting", &WatchRequest::replace_existing), field("timeoutMin", &WatchRequest::timeout_min),
      field("watchSessionIds", &WatchRequest::watch_session_ids), field("watcherId", &WatchRequest::watcher_id));
};

// An act on a session's terminal, and the key it sends where the act is "key".
struct ControlRequest {
  std::string action;
  std::optional<std::string> key;
  std::string session_id;
  static constexpr auto fields = std::make_tuple(field("action", &ControlRequest::action),
                                                 field("key", &ControlRequest::key),
                                                 field("sessionId", &ControlRequest::session_id));
};

inline constexpr shell::Event<CreateSessionRequest> kCreateAgentSession{"workspace:create-agent-session"};
inline constexpr shell::Event<EnqueueRequest> kEnqueueToSession{"workspace:enqueue-to-session"};
inline constexpr shell::Event<WatchRequest> kWatchSessions{"workspace:watch-sessions"};
inline constexpr shell::Event<ControlRequest> kControlSession{"workspace:control-session"};

inline constexpr shell::EventDecl kAgentSessionsEvents[] = {
    shell::declared(kCreateAgentSession),
    shell::declared(kEnqueueToSession),
    shell::declared(kWatchSessions),
    shell::declared(kControlSession),
};

}  // namespace brinvel::agent_sessions
