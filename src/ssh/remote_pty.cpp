#include "ssh/remote_pty.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "base/log.h"
#include "base/text.h"
#include "ssh/output_fence.h"

namespace brinvel::ssh {

namespace {

constexpr const char* kRemotePtyLog = "brinvel_lib::ssh::remote_pty";
constexpr std::size_t kQueueCap = 4096;
constexpr std::size_t kBroadcastCap = 256;
constexpr std::size_t kGatherLimit = 65535;
constexpr std::size_t kChunk = 16384;
// A queue that stays full this long belongs to a terminal nobody reads.
constexpr auto kQueueWait = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(30);

using text::shell_single_quote;

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_shell_name(const std::string& key) {
  static const std::regex name("^[A-Za-z_][A-Za-z0-9_]*$");
  return std::regex_match(key, name);
}

}  // namespace

bool is_known_login_shell(const std::string& login_shell) {
  static const char* const known[] = {"sh",  "bash", "dash",  "ash",  "ksh",  "ksh93",
                                      "mksh", "pdksh", "zsh", "yash", "busybox"};
  const std::string name = base_name(login_shell);
  return std::any_of(std::begin(known), std::end(known), [&](const char* k) { return name == k; });
}

Result<std::string> remote_terminal_command_line(const std::string& login_shell,
                                                 const std::optional<std::string>& resolved_path,
                                                 const RemoteSpawnRequest& r) {
  const bool known = !login_shell.empty() && is_known_login_shell(login_shell);
  const bool interactive = text::trim(r.command) == "@LOGIN_SHELL@";
  std::string user;
  if (interactive) {
    // The terminal's shell is the one login shell that reads the start-up
    // files, as plain "ssh -t" starts it: a login shell, interactive on the
    // tty. Nothing between sshd and it reads them again (the script runs under
    // /bin/sh), so the profile runs once and ~/.bashrc once through it; the
    // host's own shell that sshd runs the line with may still read its files
    // before, as it does for every command sent over ssh. tcsh takes -l alone;
    // fish is interactive on a tty by itself; busybox names its shell.
    const std::string name = base_name(login_shell);
    if (login_shell.empty()) user = "exec " + shell_single_quote("bash") + " " + shell_single_quote("-l") + " " + shell_single_quote("-i");
    else if (name.empty()) user = "exec " + shell_single_quote("/bin/sh") + " " + shell_single_quote("-i");
    else if (name == "busybox")
      user = "exec " + shell_single_quote(login_shell) + " sh " + shell_single_quote("-l") + " " + shell_single_quote("-i");
    else if (known) user = "exec " + shell_single_quote(login_shell) + " " + shell_single_quote("-l") + " " + shell_single_quote("-i");
    else user = "exec " + shell_single_quote(login_shell) + " " + shell_single_quote("-l");
  } else {
    user = r.command;
  }
  std::string script;
  if (resolved_path && !resolved_path->empty()) script += "export PATH=" + shell_single_quote(*resolved_path) + " && ";
  if (r.cwd) script += "cd -- " + shell_single_quote(*r.cwd) + " && ";
  for (const auto& [key, value] : r.env) {
    // The key goes into the line unquoted: only a shell name may.
    if (!is_shell_name(key)) return err("环境变量名无效: " + key);
    script += "export " + key + "=" + shell_single_quote(value) + " && ";
  }
  script += user;
  // A command of the user's runs in the login shell's environment (a login
  // shell of the sh family reads the profile once); the interactive shell
  // reads its own, so the script before it runs under /bin/sh. The host's
  // login shell that sshd hands the line to, and the one tmux runs its
  // command with, read only sh_script_line's words: a directory, a value or
  // a command holding a backslash, a newline or a quote reaches /bin/sh as
  // written under fish and tcsh too.
  // busybox is told which of its programs runs, as the interactive shell above.
  std::string run = script;
  if (!interactive && (login_shell.empty() || known))
    run = "exec " + shell_single_quote(login_shell.empty() ? "bash" : login_shell) +
          (base_name(login_shell) == "busybox" ? " sh" : "") + " -l -c " + shell_single_quote(script);
  std::string line = sh_script_line(run);
  if (!r.tmux_session) {
    TRY(fits_login_shell(line));
    return line;
  }
  // The words tmux's client sends its server (after -u -L <socket>), each
  // with its NUL: a command past tmux's bound is refused here, in words,
  // instead of by tmux on the terminal's screen.
  const std::vector<std::string> tmux_words = {"set", "-g", "status", "off", ";", "set", "-g", "mouse", "on", ";",
                                               "new", "-AD", "-s", *r.tmux_session, line};
  std::size_t sent = 0;
  for (const auto& w : tmux_words) sent += w.size() + 1;
  if (sent > kTmuxCommandBytes)
    return err("tmux 会话里的命令过长（" + std::to_string(sent) + " 字节，tmux 上限 " +
               std::to_string(kTmuxCommandBytes) + "），未启动");
  // -u: the terminal is UTF-8 whatever locale the host's session has (without
  // LANG or LC_* tmux would draw every other character as "_").
  std::string tmux = "exec tmux -u -L " + shell_single_quote(kTmuxSocket);
  for (const auto& w : tmux_words) tmux += " " + shell_single_quote(w);
  line = sh_script_line(tmux);
  TRY(fits_login_shell(line));
  return line;
}

namespace {
// The secondary device attributes the window's emulator reports.
constexpr std::string_view kDeviceAttributes2 = "\x1b[>0;276;0c";
constexpr std::string_view kDeviceAttributeQueries[] = {"\x1b[>c", "\x1b[>0c"};
}  // namespace

std::string answer_device_attribute_queries(std::string& chunk, std::string& carry) {
  std::string text = std::move(carry) + std::move(chunk);
  carry.clear();
  std::string answers;
  for (auto query : kDeviceAttributeQueries) {
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) {
      text.erase(at, query.size());
      answers += kDeviceAttributes2;
    }
  }
  // A question cut off at the end of this read: its start waits for the next one.
  for (std::size_t keep = std::min<std::size_t>(text.size(), 4); keep > 0; --keep) {
    std::string_view tail(text.data() + text.size() - keep, keep);
    bool starts_query = std::any_of(std::begin(kDeviceAttributeQueries), std::end(kDeviceAttributeQueries),
                                    [&](std::string_view q) { return q.size() > keep && q.substr(0, keep) == tail; });
    if (starts_query) {
      carry.assign(tail);
      text.resize(text.size() - keep);
      break;
    }
  }
  chunk = std::move(text);
  return answers;
}

// ---- subscriptions -------------------------------------------------------------

OutputSubscription::Next OutputSubscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, wait, [&] { return !chunks_.empty() || ended_; });
  Next n;
  n.skipped = std::exchange(skipped_, 0);
  if (!chunks_.empty()) {
    n.chunk = std::move(chunks_.front());
    chunks_.pop_front();
  } else {
    n.ended = ended_;
  }
  return n;
}

// ---- one terminal ----------------------------------------------------------------

RemotePtySession::RemotePtySession(std::string host_id, std::optional<std::string> session_id,
                                   std::optional<std::string> tmux_session, std::shared_ptr<LiveChannel> channel)
    : host_id_(std::move(host_id)),
      session_id_(std::move(session_id)),
      tmux_session_(std::move(tmux_session)),
      created_at_(std::chrono::steady_clock::now()),
      channel_(std::move(channel)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = tasks::Thread("remote terminal", [this] { run(); });
}

RemotePtySession::~RemotePtySession() {
  {
    std::lock_guard lk(in_mu_);
    input_.push_back(Close{});
  }
  {
    std::lock_guard lk(out_mu_);
    stop_ = true;
  }
  out_cv_.notify_all();
  in_cv_.notify_all();
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool RemotePtySession::queue_input(Input in) {
  {
    std::unique_lock lk(in_mu_);
    if (!in_cv_.wait_for(lk, kQueueWait, [&] { return ended_ || input_.size() < kQueueCap; })) return false;
    if (ended_) return false;
    input_.push_back(std::move(in));
  }
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

bool RemotePtySession::send_data(std::string bytes) { return queue_input(std::move(bytes)); }
bool RemotePtySession::send_resize(std::uint16_t cols, std::uint16_t rows) { return queue_input(Resize{cols, rows}); }
bool RemotePtySession::send_close() { return queue_input(Close{}); }

bool RemotePtySession::put_output(std::variant<PtyChunk, PtyEnd> item) {
  std::unique_lock lk(out_mu_);
  out_cv_.wait(lk, [&] { return stop_ || output_.size() < kQueueCap; });
  if (stop_) return false;
  output_.push_back(std::move(item));
  lk.unlock();
  out_cv_.notify_all();
  return true;
}

void RemotePtySession::broadcast(const std::string& chunk) {
  std::lock_guard lk(subs_mu_);
  std::erase_if(subs_, [](const auto& w) { return w.expired(); });
  for (auto& w : subs_) {
    auto s = w.lock();
    {
      std::lock_guard sl(s->mu_);
      s->chunks_.push_back(chunk);
      if (s->chunks_.size() > kBroadcastCap) {
        s->chunks_.pop_front();
        ++s->skipped_;
      }
    }
    s->cv_.notify_all();
  }
}

void RemotePtySession::end_subscribers() {
  std::lock_guard lk(subs_mu_);
  for (auto& w : subs_) {
    if (auto s = w.lock()) {
      {
        std::lock_guard sl(s->mu_);
        s->ended_ = true;
      }
      s->cv_.notify_all();
    }
  }
}

std::shared_ptr<OutputSubscription> RemotePtySession::subscribe() {
  auto s = std::make_shared<OutputSubscription>();
  std::lock_guard lk(subs_mu_);
  subs_.push_back(s);
  return s;
}

void RemotePtySession::run() {
  auto stopped = [&] {
    std::lock_guard lk(out_mu_);
    return stop_;
  };
  for (bool done = false; !done;) {
    std::deque<Input> pending;
    {
      std::lock_guard lk(in_mu_);
      pending.swap(input_);
    }
    if (!pending.empty()) in_cv_.notify_all();
    for (auto& in : pending) {
      if (auto* bytes = std::get_if<std::string>(&in)) {
        auto w = channel_->write(*bytes, kWriteLimit);
        if (!w.ok()) {
          put_output(PtyEnd{"远程 PTY 写入失败: " + w.error().text()});
          done = true;
          break;
        }
      } else if (auto* size = std::get_if<Resize>(&in)) {
        auto r = channel_->resize(size->cols, size->rows);
        if (!r.ok()) log::warn(kRemotePtyLog, "[remote-pty] resize 失败: " + r.error().text());
      } else {
        channel_->close();
        put_output(PtyEnd{"EOF"});
        done = true;
        break;
      }
    }
    if (done) break;
    if (stopped()) {
      channel_->close();
      break;
    }
    bool room = false;
    {
      std::lock_guard lk(out_mu_);
      room = output_.size() < kQueueCap;
    }
    bool moved = !pending.empty();
    if (room) {
      auto out = channel_->read(kChunk);
      if (!out.data.empty()) {
        moved = true;
        if (auto answers = answer_device_attribute_queries(out.data, query_carry_); !answers.empty())
          if (auto w = channel_->write(answers, kWriteLimit); !w.ok())
            log::warn(kRemotePtyLog, "[remote-pty] 终端属性应答写入失败: " + w.error().text());
      }
      if (out.ended && !query_carry_.empty()) out.data += std::exchange(query_carry_, {});
      if (!out.data.empty()) {
        broadcast(out.data);
        if (!put_output(PtyChunk{std::move(out.data)})) break;
      }
      if (out.ended) {
        put_output(PtyEnd{"EOF"});
        break;
      }
    }
    if (moved) continue;
    if (!room) {
      // Nobody reads: wait for room (input still waits in its queue).
      std::unique_lock lk(out_mu_);
      out_cv_.wait_for(lk, std::chrono::milliseconds(100), [&] { return stop_ || output_.size() < kQueueCap; });
      continue;
    }
    channel_->wait(50, wake_fd_);
    if (wake_fd_ >= 0) {
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
    // A readable socket that another conversation is draining must not spin this loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard lk(in_mu_);
    ended_ = true;
  }
  in_cv_.notify_all();
  {
    std::lock_guard lk(out_mu_);
    output_ended_ = true;
  }
  out_cv_.notify_all();
  end_subscribers();
}

Result<std::string> RemotePtySession::read(std::chrono::milliseconds wait) {
  std::lock_guard one(read_mu_);
  std::unique_lock lk(out_mu_);
  if (!out_cv_.wait_for(lk, wait, [&] { return !output_.empty() || output_ended_; })) return err("read timeout");
  if (output_.empty()) return err("EOF");
  if (auto* end = std::get_if<PtyEnd>(&output_.front())) {
    FailureText text = std::move(end->text);
    output_.pop_front();
    lk.unlock();
    out_cv_.notify_all();
    return err(std::move(text));
  }
  std::string gathered;
  while (!output_.empty() && gathered.size() <= kGatherLimit) {
    if (auto* chunk = std::get_if<PtyChunk>(&output_.front())) {
      gathered += chunk->bytes;
      output_.pop_front();
    } else {
      // The end is discarded: the queue is closed, so the next read says "EOF".
      output_.pop_front();
      break;
    }
  }
  lk.unlock();
  out_cv_.notify_all();
  return gathered;
}

// ---- the manager ---------------------------------------------------------------------

Result<std::uint32_t> RemotePtyManager::spawn(SshConnectionPool& pool, const RemoteSpawnRequest& r) {
  auto params = pool.connect_params(r.host_id);
  const std::string login_shell = params ? params->login_shell : std::string();
  std::optional<std::string> path;
  if (params && !params->resolved_path.empty()) path = params->resolved_path;
  // Refused before anything reaches the host.
  TRY_ASSIGN(auto line, remote_terminal_command_line(login_shell, path, r));
  TRY_ASSIGN(auto channel, pool.open_session_channel(r.host_id));
  if (auto p = channel->request_pty(r.cols, r.rows); !p.ok()) {
    channel->close();
    return err("request_pty 失败: " + p.error().text());
  }
  if (auto e = channel->exec(line); !e.ok()) {
    channel->close();
    return err("exec 失败: " + e.error().text());
  }
  auto session = std::make_shared<RemotePtySession>(r.host_id, r.session_id, r.tmux_session, std::move(channel));
  std::shared_ptr<RemotePtySession> replaced;
  std::uint32_t id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    replaced = std::exchange(terminals_[id], session);
  }
  log::info(kRemotePtyLog, "[remote-pty] " + r.host_id + " 终端 " + std::to_string(id) + " 已启动" +
                               (r.tmux_session ? "（tmux " + *r.tmux_session + "）" : ""));
  return id;
}

Result<std::shared_ptr<RemotePtySession>> RemotePtyManager::get(std::uint32_t id) const {
  std::lock_guard lk(mu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return err(std::string(kUnavailableRemotePty));
  return it->second;
}

Status<> RemotePtyManager::write_input(std::uint32_t id, std::string bytes) {
  TRY_ASSIGN(auto t, get(id));
  if (!t->send_data(std::move(bytes))) return err(std::string(kWriteQueueClosed));
  return ok_unit();
}

void RemotePtyManager::remove(std::uint32_t id) {
  std::shared_ptr<RemotePtySession> t;
  {
    std::lock_guard lk(mu_);
    auto it = terminals_.find(id);
    if (it == terminals_.end()) return;
    t = std::move(it->second);
    terminals_.erase(it);
  }
  (void)t->send_close();
}

Status<> RemotePtyManager::resize(std::uint32_t id, std::uint16_t cols, std::uint16_t rows) {
  TRY_ASSIGN(auto t, get(id));
  if (!t->send_resize(cols, rows)) return err(std::string(kResizeQueueClosed));
  return ok_unit();
}

Result<std::string> RemotePtyManager::read(std::uint32_t id, std::chrono::milliseconds wait) {
  TRY_ASSIGN(auto t, get(id));
  return t->read(wait);
}

std::size_t RemotePtyManager::active_count() const {
  std::lock_guard lk(mu_);
  return terminals_.size();
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<RemotePtySession>>> RemotePtyManager::list() const {
  std::lock_guard lk(mu_);
  return {terminals_.begin(), terminals_.end()};
}

void RemotePtyManager::shutdown() {
  std::map<std::uint32_t, std::shared_ptr<RemotePtySession>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(terminals_);
  }
  all.clear();
}

}  // namespace brinvel::ssh
