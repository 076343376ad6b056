#include "ssh/sftp_upload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include <libssh/libssh.h>

#include "ssh/pool.h"
#include "ssh/pool_parts.h"
#include "ssh/sftp_wire.h"

namespace brinvel::ssh {

namespace {

namespace wire = sftp_wire;

// One SFTP conversation on a channel of its own: packets out, replies in,
// each step under the connection's lock.
class UploadChannel {
 public:
  explicit UploadChannel(std::shared_ptr<LiveChannel> ch, int wait_ms = kChannelLimitMs)
      : ch_(std::move(ch)), wait_ms_(wait_ms) {}

  Status<> start() {
    std::string why;
    ch_->with_raw([&](ssh_session s, ssh_channel c, bool&) {
      if (ssh_channel_request_subsystem(c, "sftp") != SSH_OK) why = ssh_get_error(s);
    });
    if (!why.empty()) return err("请求 sftp 子系统失败（远端可能未启用 Subsystem sftp）: " + why);
    TRY(send(wire::init_packet()));
    TRY_ASSIGN(auto version, next(true));
    if (!version || version->type != wire::kVersion) return err("建立 SFTP 会话失败: the server did not say VERSION");
    if (version->version < 3)
      return err("建立 SFTP 会话失败: SFTP version " + std::to_string(version->version));
    for (const auto& [name, data] : version->extensions)
      if (name == "fsync@openssh.com" && data == "1") can_fsync_ = true;
    return ok_unit();
  }

  bool can_fsync() const { return can_fsync_; }
  // The server's side closed the conversation.
  bool ended() const { return ended_; }
  std::uint32_t new_id() { return next_id_++; }

  // The whole packet, waiting for the server's window as the library does
  // (the session's time limit).
  Status<> send(const std::string& packet) {
    std::string why;
    ch_->with_raw([&](ssh_session s, ssh_channel c, bool&) {
      const int n = ssh_channel_write(c, packet.data(), static_cast<std::uint32_t>(packet.size()));
      if (n == SSH_ERROR) why = ssh_get_error(s);
      else if (static_cast<std::size_t>(n) != packet.size()) why = "the server's window stayed closed";
    });
    if (!why.empty()) return err(why);
    return ok_unit();
  }

  // The next reply; when `wait` is false, none unless one is already whole.
  Result<std::optional<wire::Reply>> next(bool wait) {
    for (;;) {
      const auto step = wire::read_reply(std::string_view(in_).substr(at_));
      if (step.outcome == wire::ReadStep::Outcome::Reply) {
        at_ += step.consumed;
        if (at_ == in_.size()) in_.clear(), at_ = 0;
        return std::optional<wire::Reply>(step.reply);
      }
      if (step.outcome == wire::ReadStep::Outcome::Malformed) {
        if (step.printed_text) return err(wire::startup_printed_text(step.error));
        return err("not an SFTP reply: " + step.error);
      }
      if (at_ > 0) in_.erase(0, at_), at_ = 0;
      char buf[16384];
      int n = 0;
      std::string why;
      bool silent = false;
      // The wait is the connection's limit for every request, the session's
      // own, which the library's SFTP client waits by too.
      ch_->with_raw([&](ssh_session s, ssh_channel c, bool&) {
        n = wait ? ssh_channel_read_timeout(c, buf, sizeof buf, 0, wait_ms_)
                 : ssh_channel_read_nonblocking(c, buf, sizeof buf, 0);
        if (n == SSH_ERROR) why = ssh_get_error(s);
        else if (n == SSH_EOF || (n == 0 && wait && (ssh_channel_is_eof(c) || ssh_channel_is_closed(c))))
          why = "the server ended the SFTP conversation", ended_ = true;
        else if (n == 0 && wait)
          why = "no answer from the server in " + std::to_string(wait_ms_ / 1000) + " s", silent = true;
      });
      if (silent) return err(AppError::timed_out(why));
      if (!why.empty()) return err(why);
      if (n <= 0) return std::optional<wire::Reply>();
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Sends `packet` (request `id`) and waits for its answer; the reason when
  // the server refused or the answer is not one.
  Result<wire::Reply> ask(std::uint32_t id, const std::string& packet, std::uint8_t want) {
    TRY(send(packet));
    TRY_ASSIGN(auto reply, next(true));
    if (auto problem = wire::reply_problem(*reply, id, want)) return err(*problem);
    return std::move(*reply);
  }

 private:
  std::shared_ptr<LiveChannel> ch_;
  std::string in_;
  std::size_t at_ = 0;
  std::uint32_t next_id_ = 1;
  bool can_fsync_ = false;
  bool ended_ = false;
  int wait_ms_;
};

// A WRITE the server has not answered yet.
struct Pending {
  std::uint32_t id;
  std::size_t len;
};

// Reads the answers still due; false when the conversation itself failed
// (nothing more can be asked on it).
bool drain(UploadChannel& ch, std::deque<Pending>& pending) {
  for (; !pending.empty(); pending.pop_front())
    if (!ch.next(true)) return false;
  return true;
}

}  // namespace

Status<> sftp_server_greets(SshConnectionPool& pool, const std::string& host_id, int limit_ms) {
  TRY_ASSIGN(auto live, pool.open_session_channel(host_id));
  UploadChannel ch(std::move(live), limit_ms);
  auto started = ch.start();
  if (started.ok()) return ok_unit();
  if (started.error().kind() == AppError::Kind::TimedOut)
    return err("主机的 SFTP 服务器 " + std::to_string(limit_ms / 1000) +
               " 秒内没有回应问候：启动文件可能在非交互会话中读取了标准输入或重定向了标准输出");
  // Its answer went nowhere (a start-up file sent standard output away) or
  // the shell never started it.
  if (ch.ended())
    return err("主机的 SFTP 服务器没有回应问候就结束了：启动文件可能在非交互会话中结束了 shell 或重定向了标准输出");
  return started;
}

Result<UploadEnd> sftp_pipelined_upload(SshConnectionPool& pool, const std::string& host_id, int fd,
                                        const std::string& remote_path,
                                        const std::function<bool(std::size_t)>& acked,
                                        const std::function<void()>& created) {
  TRY_ASSIGN(auto live, pool.open_session_channel(host_id));
  UploadChannel ch(std::move(live));
  TRY(ch.start());
  const std::uint32_t open_id = ch.new_id();
  auto opened = ch.ask(open_id, wire::open_packet(open_id, remote_path, 0666), wire::kHandle);
  if (!opened) return err("远端创建文件失败 " + remote_path + ": " + opened.error().text());
  const std::string handle = opened->handle;
  created();
  auto close_remote = [&]() -> Status<> {
    const std::uint32_t id = ch.new_id();
    TRY(ch.ask(id, wire::close_packet(id, handle), wire::kStatus));
    return ok_unit();
  };

  std::deque<Pending> pending;
  std::string packet;
  std::string chunk(kUploadChunk, '\0');
  std::uint64_t offset = 0;
  bool at_end = false;
  bool stop = false;
  bool refused = false;  // by the server, whose conversation goes on
  // Every answer that has arrived; with `wait`, at least the oldest.
  auto take_answers = [&](bool wait) -> Status<> {
    for (;;) {
      TRY_ASSIGN(auto reply, ch.next(wait));
      if (!reply) return ok_unit();
      wait = false;
      auto it = pending.begin();
      while (it != pending.end() && it->id != reply->id) ++it;
      if (it == pending.end() || reply->type == wire::kVersion)
        return err("the server answered request " + std::to_string(reply->id) + ", which was not asked");
      if (auto problem = wire::reply_problem(*reply, it->id, wire::kStatus)) {
        pending.erase(it);
        refused = true;
        return err(*problem);
      }
      const std::size_t n = it->len;
      pending.erase(it);
      if (!acked(n)) {
        stop = true;
        return ok_unit();
      }
    }
  };
  // A failure of the writes. After a refusal the answers still due are read
  // (the file is closed only once the server has done with them) and the file
  // closed; a conversation that failed is left to the channel's close.
  auto fail_writing = [&](const FailureText& why) -> Result<UploadEnd> {
    if (refused && drain(ch, pending)) (void)close_remote();
    return err("写入远端失败: " + why);
  };

  while (!stop) {
    while (!at_end && pending.size() < kUploadWritesInFlight) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        if (drain(ch, pending)) (void)close_remote();
        return err(std::string("读取本地文件失败: ") + AppError::io_message(std::error_code(e, std::generic_category())));
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      const std::uint32_t id = ch.new_id();
      wire::write_packet(packet, id, handle, offset, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      if (auto sent = ch.send(packet); !sent) return fail_writing(sent.error().text());
      pending.push_back({id, static_cast<std::size_t>(n)});
      offset += static_cast<std::uint64_t>(n);
      // Answers that are already here free their places without a wait.
      if (auto taken = take_answers(false); !taken) return fail_writing(taken.error().text());
      if (stop) break;
    }
    if (stop || pending.empty()) break;
    if (auto taken = take_answers(true); !taken) return fail_writing(taken.error().text());
  }

  if (stop) {
    // Cancelled: the server finishes the writes it has, then the partial
    // file is closed and removed (failures here change nothing for the user).
    if (drain(ch, pending)) {
      (void)close_remote();
      const std::uint32_t id = ch.new_id();
      (void)ch.ask(id, wire::remove_packet(id, remote_path), wire::kStatus);
    }
    return UploadEnd::Stopped;
  }
  if (ch.can_fsync()) {
    const std::uint32_t id = ch.new_id();
    if (auto synced = ch.ask(id, wire::fsync_packet(id, handle), wire::kStatus); !synced) {
      (void)close_remote();
      return err("刷新远端写入失败: " + synced.error().text());
    }
  }
  if (auto closed = close_remote(); !closed) return err("关闭远端文件失败: " + closed.error().text());
  return UploadEnd::Complete;
}

}  // namespace brinvel::ssh
