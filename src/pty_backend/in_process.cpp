/*
 * Runs terminals in this process and carries their output from the loop thread to callers. The
 * loop hands each chunk to a feeder, which broadcasts it to subscribers at once and queues it at
 * the end of the turn; a read then pops and merges what is queued. A full queue holds the feeder
 * back until a pop calls on_room. The session table's lock covers only lookups and changes: calls
 * work on a shared pointer taken from it, so a slow read or wait on one terminal does not block
 * the others.
 */
#include "pty_backend/in_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"
#include "pty_backend/output_loop.h"

namespace brinvel::pty_backend {

namespace {

constexpr const char* kInProcessTarget = "brinvel_lib::pty_backend";
// Counted in chunks, not bytes: 1024 chunks of at most 4096 bytes hold up to 4 MiB, while many
// tiny chunks fill the queue with far less.
constexpr size_t kQueueCapacity = 1024;
constexpr size_t kReadChunk = 4096;
constexpr size_t kDrainLimit = 65535;

// A terminal as the output loop reads it: a descriptor of its own on the
// master (non-blocking), its queue and its broadcast channel.
class QueueFeeder : public LoopTerminal {
 public:
  QueueFeeder(UniqueFd fd, std::shared_ptr<OutputQueue> queue, OutputChannel::Sender fanout)
      : fd_(std::move(fd)), queue_(std::move(queue)), fanout_(std::move(fanout)) {}

  int output_fd() const override { return fd_.get(); }
  // Chunks gathered in this turn are not in the queue yet, so they are counted as pending;
  // otherwise one turn could overrun the capacity. A result of 0 means the terminal is on hold.
  size_t room_or_hold() override { return queue_->has_room_or_hold(gathered_.size()) ? kReadChunk : 0; }
  // The chunks of one turn go to the queue together (turn_done): one lock and
  // one wake-up of the reader per turn instead of one per chunk.
  void append(const char* p, size_t n) override {
    Bytes chunk(p, n);
    // The copy for subscribers is made only when there are any; the queue gets the chunk either
    // way.
    if (fanout_.receiver_count() > 0) fanout_.send(chunk);
    gathered_.push_back(std::move(chunk));
  }
  void turn_done() override { queue_->push_all(gathered_); }
  bool abandoned() override { return queue_->receiver_gone(); }
  void output_ended(int errnum) override {
    // Order matters: the last gathered bytes go first, then the end text, then the close, so a
    // reader gets all output before it learns of the end.
    queue_->push_all(gathered_);
    queue_->push(OutputQueue::End{errnum == 0 ? std::string(kEof) : os_error_text(errnum)});
    queue_->close_sender();
  }

 private:
  UniqueFd fd_;
  std::shared_ptr<OutputQueue> queue_;
  OutputChannel::Sender fanout_;
  std::vector<Bytes> gathered_;  // loop thread only
};

}  // namespace

// ---- OutputQueue ------------------------------------------------------------

bool OutputQueue::has_room_or_hold(size_t pending) {
  // Only the sender adds items, so a count read without the lock can at worst be too high, and
  // that case is checked again under the lock. With 1000 queued, 23 pending chunks still leave
  // room for one more; 24 do not.
  if (count_.load(std::memory_order_relaxed) + pending < capacity_) return true;
  std::lock_guard lk(mu_);
  if (items_.size() + pending < capacity_) return true;
  // Set under the lock that pops take, so a pop either came before the check and its room was
  // seen, or comes later and finds the flag. No wake-up is lost.
  held_ = true;
  return false;
}

bool OutputQueue::push(Item item) {
  std::lock_guard lk(mu_);
  if (receiver_gone_) return false;
  items_.push_back(std::move(item));
  count_.store(items_.size(), std::memory_order_relaxed);
  readable_.notify_one();
  return true;
}

bool OutputQueue::push_all(std::vector<Bytes>& chunks) {
  if (chunks.empty()) return true;
  std::lock_guard lk(mu_);
  bool taken = !receiver_gone_;
  if (taken) {
    for (auto& c : chunks) items_.push_back(std::move(c));
    count_.store(items_.size(), std::memory_order_relaxed);
    readable_.notify_one();
  }
  // Cleared even when the receiver is gone: the chunks are then dropped, and the caller can reuse
  // the vector.
  chunks.clear();
  return taken;
}

// Clears the flag as it reports it, so one hold leads to one on_room call, however many pops
// follow.
bool OutputQueue::release_locked() {
  if (!held_ || items_.size() >= capacity_) return false;
  held_ = false;
  return true;
}

OutputQueue::Pop OutputQueue::pop_merged(std::chrono::milliseconds timeout, size_t limit, Item& out,
                                         std::optional<FailureText>& dropped_end) {
  bool release;
  {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !items_.empty() || sender_gone_; };
    // The predicate also holds once the sender is gone, so a waiting reader wakes at the close
    // instead of sitting out its timeout.
    if (timeout.count() <= 0 ? !ready() : !readable_.wait_for(lk, timeout, ready)) return Pop::Timeout;
    // Closed is reported only when the queue is empty; items queued before the close are still
    // delivered.
    if (items_.empty()) return Pop::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    if (auto* bytes = std::get_if<Bytes>(&out)) {
      bool reserved = false;
      // The limit is tested before each append, so the result may pass it by one chunk. With a
      // limit of 65535 and full 4096-byte chunks, 15 give 61440, the 16th is still added, and the
      // merge stops at 65536.
      while (bytes->size() <= limit && !items_.empty()) {
        if (auto* end = std::get_if<End>(&items_.front())) {
          dropped_end = std::move(end->text);
          items_.pop_front();
          break;
        }
        auto& next = std::get<Bytes>(items_.front());
        // Room for the whole merge at once rather than growing chunk by chunk.
        if (!reserved) {
          bytes->reserve(limit + next.size() + 1);
          reserved = true;
        }
        *bytes += next;
        items_.pop_front();
      }
    }
    count_.store(items_.size(), std::memory_order_relaxed);
    release = release_locked();
  }
  // Called after the lock is released, because the callback may lead back into this queue, whose
  // mutex is not recursive.
  if (release && on_room) on_room();
  return Pop::Item;
}

void OutputQueue::close_sender() {
  std::lock_guard lk(mu_);
  sender_gone_ = true;
  readable_.notify_all();
}

void OutputQueue::close_receiver() {
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    // No pop will follow to release a held sender, so the flag is cleared here and on_room is
    // called unconditionally below.
    held_ = false;
    items_.clear();
    count_.store(0, std::memory_order_relaxed);
  }
  if (on_room) on_room();
}

bool OutputQueue::receiver_gone() {
  std::lock_guard lk(mu_);
  return receiver_gone_;
}

PtySession::~PtySession() {
  // The output loop lets go of the terminal at once.
  if (output_rx) output_rx->close_receiver();
}

// ---- PtyManager -------------------------------------------------------------

PtyManager::PtyManager(InProcessOptions options) : options_(options) {}

// Defined here, where OutputLoop is a complete type, as the unique_ptr needs in order to delete
// it.
PtyManager::~PtyManager() = default;

OutputLoop& PtyManager::loop() {
  // If the constructor throws, call_once leaves the flag unset, so the next spawn tries again.
  std::call_once(loop_once_, [&] { loop_ = std::make_unique<OutputLoop>(nullptr, kInProcessTarget, "pty-readers"); });
  return *loop_;
}

// The returned pointer keeps the session alive after the table lock is released, even if another
// thread kills the terminal meanwhile.
Result<std::shared_ptr<PtySession>> PtyManager::get(std::uint32_t id) {
  std::shared_lock lk(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return unavailable_pid();
  return it->second;
}

Result<std::uint32_t> PtyManager::spawn(const SpawnParams& p) {
  OutputLoop* loop = nullptr;
  try {
    loop = &this->loop();
  } catch (const std::system_error& e) {
    return err(std::string("Failed to spawn reader thread: ") + e.what());
  }
  TRY_ASSIGN(PtyPair pair, open_pty(p.rows, p.cols));
  // Duplicates share the master's open file description, so the O_NONBLOCK set below through the
  // reader applies to the writer too. Each can still be closed on its own, and close-on-exec keeps
  // both out of started programs.
  UniqueFd reader_fd(::fcntl(pair.master.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd writer_fd(::fcntl(pair.master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd || !writer_fd) return err(os_error_text(errno));
  // The loop never waits on one terminal (writes wait for room in write_all).
  if (::fcntl(reader_fd.get(), F_SETFL, ::fcntl(reader_fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return err(os_error_text(errno));

  CommandLine cmd;
  cmd.file = p.file;
  cmd.args = p.args;
  cmd.cwd = p.cwd;
  // A variable the kernel would split or cut is refused by the start, in words.
  for (const auto& [name, value] : p.env) cmd.env.emplace_back(name, value);
  TRY_ASSIGN(auto child, ChildProcess::start(cmd, pair.slave.get()));

  auto session = std::make_shared<PtySession>();
  session->output_tx = OutputChannel::make(kFanoutCapacity);
  session->output_rx = std::make_shared<OutputQueue>(kQueueCapacity);
  auto feeder = std::make_shared<QueueFeeder>(std::move(reader_fd), session->output_rx, session->output_tx);
  // Weak because the feeder owns the queue: a strong pointer inside the queue's callback would
  // form a cycle and neither would be freed.
  std::weak_ptr<LoopTerminal> weak = feeder;
  session->output_rx->on_room = [weak] {
    if (auto f = weak.lock(); f && f->on_room) f->on_room();
  };
  // The loop thread may use the queue from here on, so on_room must already be set. Output that
  // arrives before the caller has the id waits in the queue.
  loop->add(feeder);
  session->file = p.file;
  session->args = p.args;
  session->cwd = p.cwd;
  session->spawn_session_id = p.session_id;
  session->env = p.env;
  session->cols = p.cols;
  session->rows = p.rows;
  session->session_id = p.session_id;
  session->started_at = std::chrono::steady_clock::now();
  session->pty = std::move(pair);
  session->child = std::move(child);
  session->writer = std::move(writer_fd);

  std::uint32_t id = next_id_.fetch_add(1);
  std::unique_lock lk(sessions_mu_);
  sessions_[id] = std::move(session);
  return id;
}

Status<> PtyManager::write(std::uint32_t id, std::string_view data) {
  TRY_ASSIGN(auto s, get(id));
  // Held for the whole write, so two callers' data cannot interleave on one terminal.
  std::lock_guard lk(s->writer_mu);
  return write_all(s->writer.get(), data);
}

Result<Bytes> PtyManager::read(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  // Held during the wait as well, so a second read on the same terminal first waits for this one
  // and only then starts its own timeout.
  std::lock_guard lk(s->output_mu);
  auto r = read_merged(*s, options_.read_wait);
  if (!r) return err(std::string(kReadTimeout));
  return std::move(*r);
}

std::optional<Result<Bytes>> PtyManager::try_read(std::uint32_t id) {
  auto s = get(id);
  // An unknown id is an error, not nullopt, so a caller does not keep polling a terminal that is
  // gone.
  if (!s.ok()) return Result<Bytes>(err(s.error().text()));
  // Another read is waiting for this terminal: this one waits its turn.
  std::unique_lock lk(s.value()->output_mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return read_merged(*s.value(), std::chrono::milliseconds(0));
}

// One item and what is ready behind it, merged up to the drain limit;
// nullopt when nothing came within `wait`.
std::optional<Result<Bytes>> PtyManager::read_merged(PtySession& s, std::chrono::milliseconds wait) {
  OutputQueue::Item item;
  std::optional<FailureText> dropped_end;
  switch (s.output_rx->pop_merged(wait, kDrainLimit, item, dropped_end)) {
    case OutputQueue::Pop::Timeout: return std::nullopt;
    // Reached after the end item has been taken, including one dropped during a merge; the reader
    // then gets the plain end text, and a merged error text appears only in the log.
    case OutputQueue::Pop::Closed: return Result<Bytes>(err(std::string(kEof)));
    case OutputQueue::Pop::Item: break;
  }
  if (auto* end = std::get_if<OutputQueue::End>(&item)) return Result<Bytes>(err(end->text));
  // The reader has stopped; the next read reports the end.
  if (dropped_end) log::warn(kInProcessTarget, "pty_read drain 遇到错误后置: " + *dropped_end);
  return Result<Bytes>(std::move(std::get<Bytes>(item)));
}

Status<> PtyManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  TRY_ASSIGN(auto s, get(id));
  std::lock_guard lk(s->pty_mu);
  // The argument order changes here: rows come first.
  return set_window_size(s->pty.master.get(), rows, cols);
}

Status<> PtyManager::kill(std::uint32_t id) {
  std::shared_ptr<PtySession> s;
  {
    std::unique_lock lk(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return unavailable_pid();
    // Taken off the table before the kill, so the id is unknown to later calls even if the kill
    // fails, and the lock is not held meanwhile.
    s = std::move(it->second);
    sessions_.erase(it);
  }
  return s->child->kill();
}

Result<std::uint32_t> PtyManager::exit_status(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  TRY_ASSIGN(int code, s->child->wait());
  {
    std::unique_lock lk(sessions_mu_);
    auto it = sessions_.find(id);
    // A concurrent kill may have removed the entry during the wait; only this same session is
    // erased.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  return static_cast<std::uint32_t>(code);
}

std::vector<ActiveTerminal> PtyManager::list() {
  std::shared_lock lk(sessions_mu_);
  std::vector<ActiveTerminal> out;
  for (const auto& [id, s] : sessions_) out.push_back({id, s->session_id});
  return out;
}

Result<std::uint32_t> PtyManager::restart(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  SpawnParams p;
  p.file = s->file;
  p.args = s->args;
  p.cols = s->cols;
  p.rows = s->rows;
  p.cwd = s->cwd;
  p.env = s->env;
  p.session_id = s->spawn_session_id;
  // Lets go of this reference so that the old session can be destroyed by the kill rather than
  // live on through the new spawn.
  s.reset();
  // Gone in between (its exit already took it off the table) is what a restart wants.
  if (auto k = kill(id); !k.ok() && k.error().kind() != AppError::Kind::Gone)
    return err("restart: kill 阶段失败: " + k.error().text());
  // The new terminal gets a new id and the size given at the first spawn, not that of a later
  // resize.
  return spawn(p);
}

Result<OutputSubscription> PtyManager::subscribe_output(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  // Subscribers see only chunks read after this point. They depend on the queue too: if nobody
  // calls read and it fills up, the terminal is no longer read and the broadcast stops as well.
  return s->output_tx.subscribe();
}

Result<std::chrono::nanoseconds> PtyManager::last_output_elapsed(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - s->started_at);
}

Result<std::uint32_t> PtyManager::pid(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  if (!s->child || s->child->pid() <= 0) return err(std::string(kNoOsPid));
  return static_cast<std::uint32_t>(s->child->pid());
}

std::optional<size_t> PtyManager::try_count() {
  // Never blocks: nullopt means the table was busy, which is different from a count of 0.
  std::shared_lock lk(sessions_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return sessions_.size();
}

}  // namespace brinvel::pty_backend
