#include "pty_backend/in_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/log.h"

namespace brinvel::pty_backend {

namespace {

constexpr const char* kTarget = "brinvel_lib::pty_backend";
constexpr size_t kQueueCapacity = 1024;
constexpr size_t kReadChunk = 4096;
constexpr size_t kDrainLimit = 65535;

bool env_entry_usable(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

void reader_loop(UniqueFd fd, std::shared_ptr<OutputQueue> queue, OutputChannel::Sender fanout) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // EIO is how a pseudo-terminal reports that every slave side is closed.
      queue->push(OutputQueue::End{errno == EIO ? std::string(kEof) : os_error_text(errno)});
      break;
    }
    if (n == 0) {
      queue->push(OutputQueue::End{kEof});
      break;
    }
    Bytes chunk(buf, static_cast<size_t>(n));
    if (fanout.receiver_count() > 0) fanout.send(chunk);
    if (!queue->push(std::move(chunk))) break;
  }
  queue->close_sender();
}

}  // namespace

// ---- OutputQueue ------------------------------------------------------------

bool OutputQueue::push(Item item) {
  std::unique_lock lk(mu_);
  writable_.wait(lk, [&] { return receiver_gone_ || items_.size() < capacity_; });
  if (receiver_gone_) return false;
  items_.push_back(std::move(item));
  readable_.notify_one();
  return true;
}

OutputQueue::Pop OutputQueue::pop_for(std::chrono::milliseconds timeout, Item& out) {
  std::unique_lock lk(mu_);
  if (!readable_.wait_for(lk, timeout, [&] { return !items_.empty() || sender_gone_; })) return Pop::Timeout;
  if (items_.empty()) return Pop::Closed;
  out = std::move(items_.front());
  items_.pop_front();
  writable_.notify_one();
  return Pop::Item;
}

bool OutputQueue::try_pop(Item& out) {
  std::lock_guard lk(mu_);
  if (items_.empty()) return false;
  out = std::move(items_.front());
  items_.pop_front();
  writable_.notify_one();
  return true;
}

void OutputQueue::close_sender() {
  std::lock_guard lk(mu_);
  sender_gone_ = true;
  readable_.notify_all();
}

void OutputQueue::close_receiver() {
  std::lock_guard lk(mu_);
  receiver_gone_ = true;
  items_.clear();
  writable_.notify_all();
}

PtySession::~PtySession() {
  // The reader thread stops at its next chunk, or when the pair is gone.
  if (output_rx) output_rx->close_receiver();
}

// ---- PtyManager -------------------------------------------------------------

Result<std::shared_ptr<PtySession>> PtyManager::get(std::uint32_t id) {
  std::shared_lock lk(sessions_mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return err(std::string(kUnavailablePid));
  return it->second;
}

Result<std::uint32_t> PtyManager::spawn(const SpawnParams& p) {
  std::uint32_t thread_no = next_id_.load();
  TRY_ASSIGN(PtyPair pair, open_pty(p.rows, p.cols));
  UniqueFd reader_fd(::fcntl(pair.master.get(), F_DUPFD_CLOEXEC, 0));
  UniqueFd writer_fd(::fcntl(pair.master.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader_fd || !writer_fd) return err(os_error_text(errno));

  CommandLine cmd;
  cmd.file = p.file;
  cmd.args = p.args;
  cmd.cwd = p.cwd;
  for (const auto& [name, value] : p.env) {
    if (!env_entry_usable(name, value)) {
      std::string shown;
      for (char ch : name) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
      log::warn(kTarget, "[pty] 跳过含 NUL 字节或空名的前端 env 项: '" + shown + "' (避免触发 CreateProcessW 87)");
      continue;
    }
    cmd.env.emplace_back(name, value);
  }
  TRY_ASSIGN(auto child, ChildProcess::start(cmd, pair.slave.get()));

  auto session = std::make_shared<PtySession>();
  session->output_tx = OutputChannel::make(kFanoutCapacity);
  session->output_rx = std::make_shared<OutputQueue>(kQueueCapacity);
  try {
    std::thread t(reader_loop, std::move(reader_fd), session->output_rx, session->output_tx);
    std::string name = "pty-reader-" + std::to_string(thread_no);
    ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
    t.detach();
  } catch (const std::system_error& e) {
    (void)child->kill();
    return err(std::string("Failed to spawn reader thread: ") + e.what());
  }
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
  std::lock_guard lk(s->writer_mu);
  return write_all(s->writer.get(), data);
}

Result<Bytes> PtyManager::read(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
  std::lock_guard lk(s->output_mu);
  OutputQueue::Item item;
  switch (s->output_rx->pop_for(options_.read_wait, item)) {
    case OutputQueue::Pop::Timeout: return err(std::string(kReadTimeout));
    case OutputQueue::Pop::Closed: return err(std::string(kEof));
    case OutputQueue::Pop::Item: break;
  }
  if (auto* end = std::get_if<OutputQueue::End>(&item)) return err(end->text);
  Bytes out = std::move(std::get<Bytes>(item));
  while (out.size() <= kDrainLimit && s->output_rx->try_pop(item)) {
    if (auto* end = std::get_if<OutputQueue::End>(&item)) {
      // The reader has stopped; the next read reports the end.
      log::warn(kTarget, "pty_read drain 遇到错误后置: " + end->text);
      break;
    }
    out += std::get<Bytes>(item);
  }
  return out;
}

Status<> PtyManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  TRY_ASSIGN(auto s, get(id));
  std::lock_guard lk(s->pty_mu);
  return set_window_size(s->pty.master.get(), rows, cols);
}

Status<> PtyManager::kill(std::uint32_t id) {
  std::shared_ptr<PtySession> s;
  {
    std::unique_lock lk(sessions_mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return err(std::string(kUnavailablePid));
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
  s.reset();
  if (auto k = kill(id); !k.ok()) {
    const auto text = k.error().text();
    if (text.find(kUnavailablePid) == std::string::npos && text.find("os error 87") == std::string::npos)
      return err("restart: kill 阶段失败: " + text);
  }
  return spawn(p);
}

Result<OutputSubscription> PtyManager::subscribe_output(std::uint32_t id) {
  TRY_ASSIGN(auto s, get(id));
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
  std::shared_lock lk(sessions_mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return sessions_.size();
}

}  // namespace brinvel::pty_backend
