#pragma once
// Terminals inside the program's own process: the fallback when no pty host
// answers at start. One `PtyManager` holds the live terminals by id; each
// `PtySession` owns its pseudo-terminal pair and its child. One output loop
// (an epoll set on a thread of its own, shared by all the manager's
// terminals) pumps each terminal's output into its bounded queue (for `read`)
// and its broadcast channel (for subscribers); a terminal whose queue is full
// is not read until `read` makes room, so its program waits. Terminals end
// with the program.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>
#include <vector>

#include "pty_backend/backend.h"
#include "pty_backend/pty_process.h"

namespace brinvel::pty_backend {

class OutputLoop;

// A terminal's queue towards `read`: chunks of 1 to 4,096 bytes, then
// possibly one end text ("EOF" or the text of a read error).
class OutputQueue {
 public:
  struct End {
    FailureText text = "";
  };
  using Item = std::variant<Bytes, End>;
  enum class Pop { Item, Timeout, Closed };

  explicit OutputQueue(size_t capacity) : capacity_(capacity) {}
  // Whether a chunk may be pushed now, besides `pending` chunks the sender
  // holds for its next push_all. When full, the queue remembers that its
  // sender is held back and calls `on_room` once a pop makes room.
  bool has_room_or_hold(size_t pending = 0);
  // False once the receiving side is gone.
  bool push(Item item);
  // Appends the chunks in order under one lock and wakes the reader once;
  // `chunks` is left empty. False once the receiving side is gone.
  bool push_all(std::vector<Bytes>& chunks);
  // One read's worth under one lock: waits up to `timeout` (0: not at all)
  // for the first item, then appends ready chunks while the merged length is
  // at most `limit`. A first item that is an end is given as it is; an end
  // met while merging ends the merge and is dropped, its text left in
  // `dropped_end` (the sender has stopped, so the next pop reports Closed).
  Pop pop_merged(std::chrono::milliseconds timeout, size_t limit, Item& out, std::optional<FailureText>& dropped_end);
  void close_sender();
  // Also calls `on_room`, so that a sender learns at once that nobody reads.
  void close_receiver();
  bool receiver_gone();

  // Set before the queue is shared; called outside the queue's lock.
  std::function<void()> on_room;

 private:
  // After a pop: whether a held sender is to be told there is room.
  bool release_locked();

  std::mutex mu_;
  std::condition_variable readable_;
  std::deque<Item> items_;
  // items_.size(), also readable without the lock: the output loop asks for
  // room before every read, and that check must not contend with the reader.
  std::atomic<size_t> count_{0};
  size_t capacity_;
  bool held_ = false;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

struct PtySession {
  ~PtySession();

  // The spawn's parameters, kept for restart (a resize does not change them).
  std::string file;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<std::string> spawn_session_id;
  std::map<std::string, std::string> env;
  std::uint16_t cols = 0, rows = 0;
  std::optional<std::string> session_id;
  std::chrono::steady_clock::time_point started_at;

  OutputChannel::Sender output_tx;
  std::mutex pty_mu;  // master (resize) and slave
  PtyPair pty;
  std::mutex output_mu;  // one read at a time
  std::shared_ptr<OutputQueue> output_rx;
  std::shared_ptr<ChildProcess> child;  // waits and kills through its own lock
  std::mutex writer_mu;
  UniqueFd writer;
};

struct InProcessOptions {
  std::chrono::milliseconds read_wait{30000};
};

class PtyManager {
 public:
  explicit PtyManager(InProcessOptions options = {});
  ~PtyManager();

  Result<std::uint32_t> spawn(const SpawnParams& p);
  Status<> write(std::uint32_t id, std::string_view data);
  Result<Bytes> read(std::uint32_t id);
  // The output that is ready now; nullopt when a read would have to wait.
  std::optional<Result<Bytes>> try_read(std::uint32_t id);
  Status<> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows);
  Status<> kill(std::uint32_t id);
  Result<std::uint32_t> exit_status(std::uint32_t id);
  std::vector<ActiveTerminal> list();
  Result<std::uint32_t> restart(std::uint32_t id);
  Result<OutputSubscription> subscribe_output(std::uint32_t id);
  Result<std::chrono::nanoseconds> last_output_elapsed(std::uint32_t id);
  Result<std::uint32_t> pid(std::uint32_t id);
  std::optional<size_t> try_count();

 private:
  Result<std::shared_ptr<PtySession>> get(std::uint32_t id);
  std::optional<Result<Bytes>> read_merged(PtySession& s, std::chrono::milliseconds wait);
  // The loop, started with the first terminal.
  OutputLoop& loop();

  InProcessOptions options_;
  // Declared before the terminals: it outlives them, so a terminal dropped
  // with the manager can still tell it that nobody reads any more.
  std::once_flag loop_once_;
  std::unique_ptr<OutputLoop> loop_;
  std::shared_mutex sessions_mu_;
  std::map<std::uint32_t, std::shared_ptr<PtySession>> sessions_;
  std::atomic<std::uint32_t> next_id_{0};
};

class InProcessBackend : public PtyBackend {
 public:
  explicit InProcessBackend(InProcessOptions options = {}) : manager_(options) {}

  Result<std::uint32_t> spawn(const SpawnParams& p) override { return manager_.spawn(p); }
  Status<> write(std::uint32_t id, std::string_view data) override { return manager_.write(id, data); }
  Result<Bytes> read(std::uint32_t id) override { return manager_.read(id); }
  std::optional<Result<Bytes>> try_read(std::uint32_t id) override { return manager_.try_read(id); }
  Status<> resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) override {
    return manager_.resize(id, cols, rows);
  }
  Status<> kill(std::uint32_t id) override { return manager_.kill(id); }
  Result<std::uint32_t> exit_status(std::uint32_t id) override { return manager_.exit_status(id); }
  std::vector<ActiveTerminal> list_pty_with_session() override { return manager_.list(); }
  Result<std::uint32_t> restart(std::uint32_t id) override { return manager_.restart(id); }
  Result<OutputSubscription> subscribe_output(std::uint32_t id) override {
    return manager_.subscribe_output(id);
  }
  Result<std::chrono::nanoseconds> last_output_elapsed(std::uint32_t id) override {
    return manager_.last_output_elapsed(id);
  }
  Result<std::uint32_t> pid(std::uint32_t id) override { return manager_.pid(id); }
  std::optional<size_t> try_count_terminals() override { return manager_.try_count(); }

 private:
  PtyManager manager_;
};

}  // namespace brinvel::pty_backend
