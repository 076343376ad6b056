#pragma once
// One running child that speaks JSON-RPC lines on its standard streams (a
// protocol server such as an agent's app-server): a writer thread feeding its
// standard input, a reader thread pairing its answers with our waiting
// requests and keeping the table of its own requests, a thread keeping the
// last lines of its standard error, and a sweeper that answers the child's
// requests nobody answered in time. Everything the consumer must see goes over
// one queue. Every wait has a time limit; the child is killed when the peer is
// let go, and never signalled after it was reaped.
#include <atomic>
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
#include "base/json_rpc.h"
#include "base/result.h"

namespace brinvel::process {
class PipedChild;
}

namespace brinvel::json_rpc {

using Clock = std::chrono::steady_clock;
using ClockFn = std::function<Clock::time_point()>;

// How the peer names its child in texts and logs.
struct PeerNames {
  // In the user's texts: "启动 {peer} 失败", "{peer} 已退出".
  std::string peer = "child";
  // In the write failure: "向 {short_name} 写入失败".
  std::string short_name = "child";
  std::string client_target = "json_rpc::client";
  std::string dispatch_target = "json_rpc::dispatch";
  std::string protocol_target = "json_rpc::protocol";
};

struct PeerOptions {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  std::chrono::milliseconds request_timeout{60000};
  // How long a request from the child waits for our answer before the
  // sweeper answers it (with `reverse_default_answer`, else an error).
  std::chrono::milliseconds reverse_timeout{300000};
  std::optional<Json> reverse_default_answer;
  // The time the child's requests are aged by; tests move it by hand.
  ClockFn clock;
  PeerNames names;
};

struct PeerEvent {
  enum class Kind { Notification, ServerRequest, ReverseTimedOut, Stderr, Unrecognized, Exited };
  Kind kind = Kind::Notification;
  std::string method;
  Json params;
  std::optional<RequestId> id;
  // Stderr: the line; Unrecognized: the raw line.
  std::string line;
  std::optional<int> code;
};

struct PeerError {
  enum class Kind { Spawn, Exited, Write, Rpc, Timeout, Closed, UnknownServerRequest };
  Kind kind = Kind::Closed;
  // Spawn and Write: what went wrong, in words that may be another failure's.
  FailureText detail = "";
  std::optional<int> code;
  std::vector<std::string> stderr_lines;
  std::string method;  // not words: the name of the method that was called, as the wire spells it
  RpcError rpc;
  std::uint64_t millis = 0;
  std::optional<RequestId> id;
  // The child as the texts name it (PeerNames::peer and short_name).
  std::string peer;        // not words: the child's name, which text() composes
  std::string short_name;  // not words: the same, short
  // Rpc: the child ended before it answered (code -32099, made by the peer).
  bool child_ended = false;
  // Spawn: the system's own text of why the program did not start.
  FailureText cause = "";

  FailureText text() const;
};

template <class T>
using PeerResult = Result<T, PeerError>;

// The unbounded, single-consumer channel of events; closed when the peer's
// reader and stderr threads are done with it.
class EventQueue {
 public:
  void push(PeerEvent e);
  void add_producer();
  void producer_done();
  // The next event, or nullopt when the deadline passed or the queue is closed
  // and empty (then `closed()` is true).
  std::optional<PeerEvent> pop_until(Clock::time_point deadline);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PeerEvent> q_;
  int producers_ = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using Outcome = std::variant<Json, RpcError>;
  static PeerResult<std::pair<std::shared_ptr<Peer>, std::shared_ptr<EventQueue>>> spawn(PeerOptions options);
  ~Peer();

  PeerResult<Json> request(const std::string& method, const Json& params);
  PeerResult<Json> request_with_timeout(const std::string& method, const Json& params,
                                        std::chrono::milliseconds timeout);
  // The whole answer object with this request's integer id, whether it holds
  // "result", "error", both or neither: for callers that judge the members
  // themselves. Lines without that id pass by as events.
  PeerResult<Json> request_answer(const std::string& method, const Json& params, std::chrono::milliseconds timeout);
  Status<PeerError> notify(const std::string& method);
  Status<PeerError> client_answer_server_request(const RequestId& id, const Outcome& outcome);
  Status<PeerError> dispatcher_answer_server_request(const RequestId& id, const Json& result);
  Status<PeerError> kill();
  // Closes the child's input (the request to end), waits up to `grace`, then
  // kills it; its exit code when it exited.
  PeerResult<std::optional<int>> shutdown(std::chrono::milliseconds grace);
  // Closes the child's input and stops it as PipedChild::stop does (SIGTERM
  // first when asked); for one-shot exchanges that need no answer to end.
  void stop(std::chrono::milliseconds grace, bool terminate_first);
  bool is_alive();
  std::vector<std::string> stderr_tail();
  PeerError exited_error();
  Status<PeerError> write_frame(std::string frame);
  int pid() const { return pid_; }
  const PeerOptions& options() const { return options_; }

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
  explicit Peer(PeerOptions options);
  Clock::time_point now() const { return options_.clock ? options_.clock() : Clock::now(); }
  PeerError error(PeerError::Kind kind, FailureText detail = "") const;
  void close_writer();
  void send_frames(std::vector<std::string> frames);
  PeerResult<Json> exchange(const std::string& method, const Json& params, std::chrono::milliseconds timeout,
                            bool whole);
  // Completes a request_answer() waiting for this line's id.
  bool take_whole_answer(const InboundMessage& m);
  void handle_lines(const std::vector<std::string>& lines, Clock::time_point read_at,
                    std::vector<std::string>& frames);
  static void reader_loop(std::weak_ptr<Peer> weak, int fd, std::shared_ptr<EventQueue> events, int pid,
                          PeerNames names);
  static void stderr_loop(std::weak_ptr<Peer> weak, int fd, std::shared_ptr<EventQueue> events, int pid,
                          PeerNames names);
  static void sweeper_loop(std::weak_ptr<Peer> weak, std::shared_ptr<struct SweeperWake> wake);
  std::optional<int> poll_exit_code();

  PeerOptions options_;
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

}  // namespace brinvel::json_rpc
