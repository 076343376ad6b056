#pragma once
// The workbench's side of the pty-host connection: hello, requests paired
// with their replies in wire order, notifications routed to per-session
// sinks, the end offset of each session's output, and, when the connection
// breaks, reconnection on a fixed schedule with resubscription of every known
// session from where its output stopped. Events: "pty-host-gap",
// "pty-host-reconnected", "pty-host-lost".
#include <chrono>
#include "base/task_owner.h"
#include "shell/event.h"
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "pty_backend/protocol.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend {

// Sends an event to the interface; the failure text is logged by the caller.
using Emitter = std::function<Status<>(const shell::SentEvent& sent)>;

struct SessionEvent {
  enum class Kind { Output, Gap, Exited };
  Kind kind = Kind::Output;
  std::string session_id;
  std::uint64_t offset = 0;  // Output
  proto::Bytes data;         // Output
  std::uint64_t requested_offset = 0, actual_offset = 0;  // Gap
  std::int32_t code = 0;     // Exited
};

// Receives one session's notifications on the client's reader thread; it
// must not block.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  virtual void on_event(SessionEvent&& event) = 0;
};

struct ClientOptions {
  // Delay before reconnection attempt n: entry min(n - 1, last).
  std::vector<std::chrono::milliseconds> delays{std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
                                                std::chrono::milliseconds(800),  std::chrono::milliseconds(1500),
                                                std::chrono::milliseconds(2500), std::chrono::milliseconds(3500),
                                                std::chrono::milliseconds(5000)};
  int attempts = 60;
  // Bound on connecting and on the hello exchange of every attempt.
  std::chrono::milliseconds hello_timeout{5000};
};

struct ConnectError {
  FailureText text;
  bool timed_out = false;  // the host did not answer within the hello bound
};

class PtyHostClient {
 public:
  static Result<std::shared_ptr<PtyHostClient>, ConnectError> connect(std::string endpoint, Emitter emitter,
                                                                      ClientOptions options = {});
  ~PtyHostClient();
  PtyHostClient(const PtyHostClient&) = delete;
  PtyHostClient& operator=(const PtyHostClient&) = delete;

  // A request that receives a reply; err replies are results too.
  Result<proto::PtyResponse> send_request(const proto::PtyRequest& req);
  Status<> send_request_no_reply(const proto::PtyRequest& req);
  Status<> subscribe_session(const std::string& session_id, std::optional<std::uint64_t> from_offset);
  // Routes the session's notifications to `sink` (replacing an older one).
  void open_session_events(const std::string& session_id, std::shared_ptr<SessionSink> sink);
  void forget_session(const std::string& session_id);

  std::optional<std::uint64_t> last_offset(const std::string& session_id);
  const std::string& endpoint() const { return endpoint_; }
  // Stops reconnecting and closes the connection (orderly exit and tests).
  void close();

  struct Conn;

 private:
  PtyHostClient(std::string endpoint, Emitter emitter, ClientOptions options);
  void supervise(std::shared_ptr<Conn> conn);
  std::string read_loop(const std::shared_ptr<Conn>& conn);
  void route(proto::PtyResponse&& resp);
  void fail_pending();
  void resubscribe();
  void emit(const shell::SentEvent& sent);
  bool wait_or_stop(std::chrono::milliseconds delay);

  const std::string endpoint_;
  const Emitter emitter_;
  const ClientOptions options_;

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<proto::PtyResponse> reply;
    bool dropped = false;
  };

  std::mutex writer_mu_;
  std::shared_ptr<Conn> writer_;
  std::mutex pending_mu_;
  std::deque<std::shared_ptr<Slot>> pending_;
  std::mutex subscribers_mu_;
  std::map<std::string, std::shared_ptr<SessionSink>> subscribers_;
  std::mutex offsets_mu_;
  std::map<std::string, std::uint64_t> last_offsets_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::shared_ptr<Conn> current_;  // under stop_mu_: the connection to shut down on close
  tasks::Thread supervisor_;
};

// Connects and exchanges hello and welcome within the bound.
Result<std::shared_ptr<PtyHostClient::Conn>, ConnectError> open_pty_host_connection(
    const std::string& endpoint, std::chrono::milliseconds hello_timeout);

}  // namespace brinvel::pty_backend
