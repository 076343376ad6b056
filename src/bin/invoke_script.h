#pragma once
// The script form of brinvel-invoke: one start-up, then many calls read as
// JSON lines from standard input, with the replies and every event the back
// end emits written as JSON lines to standard output. Line forms:
//   in:  {"id": ID, "cmd": NAME, "args": {...}}             a call ("args" optional)
//        {"wait": EVENT, "timeout_ms": N, "match": {...}}   holds the input until the event
//   out: {"id": ID, "ok": RESULT}  /  {"id": ID, "error": TEXT or {"code":..,"message":..},
//                                        "failure": {"code":..,"message":..[,"data":{..}]}}
//        {"id": ID, "ok": {"$bytes": "<base64>"}}           a raw-byte result
//        {"event": NAME, "target": LABEL or null, "payload": ...}
//        {"wait": EVENT, "ok": PAYLOAD}  /  {"wait": EVENT, "error": "timed out after N ms"}
//        {"error": "line N: ..."}                           a line that could not be used
// A reply the row streams is written as it is produced, in its one line; one
// that fails after it began leaves that line cut short (not JSON) and is
// followed by {"id": ID, "error": ...}.
#include <chrono>
#include <cstdio>
#include <istream>

#include "module/command_table.h"
#include "commands/invoke_guard.h"
#include "headless/headless_app.h"

namespace brinvel::invoke {

struct ScriptOptions {
  commands::Caller caller;
  // How long the end of input waits for the calls still unanswered.
  std::chrono::milliseconds drain{30000};
};

// The marker key of a raw-byte result: {"$bytes": "<base64 of the bytes>"}.
inline constexpr const char* kBytesMarker = "$bytes";
// How many recent events a wait may still find after they happened.
inline constexpr std::size_t kEventBacklog = 1024;
inline constexpr std::int64_t kDefaultWaitMs = 30000;
inline constexpr std::int64_t kMaxWaitMs = 24LL * 3600 * 1000;

// Streams the app's events to `out` from now on (install it before start-up
// so that the events of start-up are seen too).
class ScriptSession {
 public:
  ScriptSession(shell::HeadlessApp& app, std::FILE* out);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  // Reads lines until the end of `in`, then waits for the outstanding calls.
  // Returns the exit code: 0, or 1 when a call was still unanswered.
  int run(commands::InvokeRouter& router, std::istream& in, const ScriptOptions& options);

 private:
  struct State;
  shell::HeadlessApp& app_;
  std::shared_ptr<State> state_;
};

// Whether every key of `pattern` is in `value` with a value it contains:
// objects are compared key by key, recursively; anything else must be equal.
bool json_contains(const Json& value, const Json& pattern);

}  // namespace brinvel::invoke
