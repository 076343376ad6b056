#pragma once
// One running `codex app-server` child: a writer thread feeding its standard
// input, a reader thread pairing its answers with our waiting requests and
// keeping the table of its own requests, a thread keeping the last lines of
// its standard error, and a sweeper that answers the child's requests nobody
// answered in time. Everything the consumer must see goes over one queue.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/json_rpc.h"
#include "base/line_splitter.h"

namespace brinvel::process {
class PipedChild;
}

namespace brinvel::codex_app_server {

// The app-server speaks JSON-RPC lines.
using json_rpc::classify_line;
using json_rpc::error_frame;
using json_rpc::InboundMessage;
using json_rpc::notification_frame;
using json_rpc::request_frame;
using json_rpc::RequestId;
using json_rpc::RequestIdHash;
using json_rpc::result_frame;
using json_rpc::RpcError;
using json_rpc::short_duration;

// The app-server's lines: 8 MiB at most, the overlong ones dropped with a warning.
inline text::LineSplitter line_splitter() { return text::LineSplitter("codex_appserver::protocol", "codex app-server"); }

using Clock = std::chrono::steady_clock;
using ClockFn = std::function<Clock::time_point()>;

struct ClientOptions {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::string client_name = "codex-appserver-rs";
  std::optional<std::string> client_title;
  std::string client_version = "0.1.0";
  std::chrono::milliseconds request_timeout{60000};
  std::chrono::milliseconds reverse_timeout{300000};
  std::optional<Json> reverse_default_answer;
  // The time the child's requests are aged by; tests move it by hand.
  ClockFn clock;
};

struct AppServerEvent {
  enum class Kind { Notification, ServerRequest, ReverseTimedOut, Stderr, Unrecognized, Exited };
  Kind kind = Kind::Notification;
  std::string method;
  Json params;
  std::optional<RequestId> id;
  // Stderr: the line; Unrecognized: the raw line.
  std::string line;
  std::optional<int> code;
};

struct AppServerError {
  enum class Kind { Spawn, Exited, Write, Rpc, Timeout, Closed, UnknownServerRequest };
  Kind kind = Kind::Closed;
  std::string detail;
  std::optional<int> code;
  std::vector<std::string> stderr_lines;
  std::string method;
  RpcError rpc;
  std::uint64_t millis = 0;
  std::optional<RequestId> id;

  std::string text() const;
  static AppServerError spawn(std::string t) { return {Kind::Spawn, std::move(t)}; }
};

template <class T>
using ClientResult = Result<T, AppServerError>;

// The unbounded, single-consumer channel of events; closed when the client's
// reader and stderr threads are done with it.
class EventQueue {
 public:
  void push(AppServerEvent e);
  void add_producer();
  void producer_done();
  // The next event, or nullopt when the deadline passed or the queue is closed
  // and empty (then `closed()` is true).
  std::optional<AppServerEvent> pop_until(Clock::time_point deadline);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AppServerEvent> q_;
  int producers_ = 0;
};

class AppServerClient : public std::enable_shared_from_this<AppServerClient> {
 public:
  using Outcome = std::variant<Json, RpcError>;
  static ClientResult<std::pair<std::shared_ptr<AppServerClient>, std::shared_ptr<EventQueue>>> spawn(
      ClientOptions options);
  ~AppServerClient();

  ClientResult<Json> request(const std::string& method, const Json& params);
  ClientResult<Json> request_with_timeout(const std::string& method, const Json& params,
                                          std::chrono::milliseconds timeout);
  Status<AppServerError> notify(const std::string& method);
  Status<AppServerError> client_answer_server_request(const RequestId& id, const Outcome& outcome);
  Status<AppServerError> dispatcher_answer_server_request(const RequestId& id, const Json& result);
  Status<AppServerError> kill();
  ClientResult<std::optional<int>> shutdown(std::chrono::milliseconds grace);
  bool is_alive();
  std::vector<std::string> stderr_tail();
  AppServerError exited_error();
  Status<AppServerError> write_frame(std::string frame);
  int pid() const { return pid_; }
  const ClientOptions& options() const { return options_; }

  // One pass of the sweeper: answers the child's requests whose deadline has
  // passed and gives the pause until the next pass. The sweeper thread calls
  // it; tests call it after moving the clock.
  std::chrono::milliseconds sweep_once();

 private:
  struct Slot;
  struct Writer;
  struct ServerRequestEntry {
    std::string method;
    Clock::time_point deadline;
  };
  explicit AppServerClient(ClientOptions options);
  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
  void send_frames(std::vector<std::string> frames);
  void handle_lines(const std::vector<std::string>& lines, Clock::time_point read_at,
                    std::vector<std::string>& frames);
  static void reader_loop(std::weak_ptr<AppServerClient> weak, int fd, std::shared_ptr<EventQueue> events, int pid);
  static void stderr_loop(std::weak_ptr<AppServerClient> weak, int fd, std::shared_ptr<EventQueue> events, int pid);
  static void sweeper_loop(std::weak_ptr<AppServerClient> weak, std::shared_ptr<struct SweeperWake> wake);
  std::optional<int> poll_exit_code();

  ClientOptions options_;
  int pid_ = -1;
  std::mutex writer_mu_;
  std::shared_ptr<Writer> writer_;
  std::mutex child_mu_;
  std::unique_ptr<process::PipedChild> child_;
  std::mutex mu_;  // the dispatcher state
  std::unordered_map<std::uint64_t, std::pair<std::string, std::shared_ptr<Slot>>> pending_;
  std::unordered_map<RequestId, ServerRequestEntry, RequestIdHash> server_requests_;
  std::shared_ptr<EventQueue> events_;
  bool closed_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex tail_mu_;
  std::deque<std::string> tail_;
  std::shared_ptr<struct SweeperWake> wake_;
};

}  // namespace brinvel::codex_app_server
