/*
 * Keeps one socket link to the pty host and shares it between callers' requests and the session
 * events that arrive on it unasked. A supervisor thread runs a reader thread for each connection;
 * when the reader ends, the supervisor connects again and renews the subscriptions. Replies are
 * matched to waiting requests purely by order, so the queue of pending slots must mirror the order
 * of frames on the wire. Separate mutexes guard the writer, the pending slots, the sinks, the
 * offsets and the stop state.
 */
#include "pty_backend/client.h"

#include <sys/socket.h>

#include <cerrno>

#include "pty_backend/event_decls.h"
#include "base/log.h"
#include "pty_backend/socket.h"

namespace brinvel::pty_backend {

namespace {

constexpr const char* kTarget = "brinvel_lib::pty_backend::rpc_client";
// Returned at once whenever writer_ is empty: a request made during an outage fails instead of
// queueing for the next connection.
constexpr const char* kDisconnected = "pty-host 连接断开（重连中）";

bool is_timeout(const AppError& e) { return e.kind() == AppError::Kind::TimedOut; }

}  // namespace

// Shared by the supervisor, its reader, writer_ and current_. Stopping shuts the socket down
// rather than closing it, so the descriptor stays valid for a reader still blocked on it.
struct PtyHostClient::Conn {
  UniqueFd fd;
  // Wakes a reader blocked on the socket.
  void shutdown() { ::shutdown(fd.get(), SHUT_RDWR); }
};

// Connects and completes the Hello/Welcome exchange on the calling thread. No reader runs on this
// socket yet, so the reply is read directly here and never passes through route().
Result<std::shared_ptr<PtyHostClient::Conn>, ConnectError> open_pty_host_connection(
    const std::string& endpoint, std::chrono::milliseconds hello_timeout) {
  auto fd = connect_unix(endpoint, hello_timeout);
  if (!fd.ok()) return err(ConnectError{fd.error().text(), is_timeout(fd.error())});
  auto conn = std::make_shared<PtyHostClient::Conn>();
  conn->fd = std::move(fd).value();
  // Comes before the first write, so a peer that fails the check is sent no Hello.
  if (auto peer = check_peer_uid(conn->fd.get()); !peer.ok())
    return err(ConnectError{"connect to pty-host: " + peer.error().text()});
  if (auto w = proto::write_request_frame(conn->fd.get(), proto::Hello{}); !w.ok())
    return err(ConnectError{w.error().text(), is_timeout(w.error())});
  auto payload = proto::read_frame(conn->fd.get());
  if (!payload.ok()) {
    const auto& e = payload.error();
    switch (e.kind) {
      case proto::ReadFailure::LengthUnreadable: return err(ConnectError{"read len: " + e.detail, e.timed_out});
      case proto::ReadFailure::TooLarge:
        return err(ConnectError{"frame too large: " + std::to_string(e.length) + " bytes"});
      case proto::ReadFailure::PayloadShort: return err(ConnectError{"read payload: " + e.detail, e.timed_out});
    }
  }
  auto reply = proto::decode_pty_response(payload.value());
  if (!reply.ok()) return err(ConnectError{"decode: " + reply.error().text()});
  if (!std::holds_alternative<proto::Welcome>(reply.value()))
    return err(ConnectError{"unexpected hello response: " + proto::render(reply.value())});
  // The time limit covers the handshake only. A reader may wait indefinitely on an idle host, and
  // a limit left in place would look like a lost connection.
  set_io_timeouts(conn->fd.get(), std::chrono::milliseconds(0));
  return conn;
}

PtyHostClient::PtyHostClient(std::string endpoint, Emitter emitter, ClientOptions options)
    : endpoint_(std::move(endpoint)), emitter_(std::move(emitter)), options_(std::move(options)) {}

// Only the first connection is made here, and its failure goes to the caller without a retry;
// later losses are the supervisor's to handle.
Result<std::shared_ptr<PtyHostClient>, ConnectError> PtyHostClient::connect(std::string endpoint, Emitter emitter,
                                                                            ClientOptions options) {
  TRY_ASSIGN(auto conn, open_pty_host_connection(endpoint, options.hello_timeout));
  std::shared_ptr<PtyHostClient> client(new PtyHostClient(std::move(endpoint), std::move(emitter), std::move(options)));
  client->writer_ = conn;
  client->current_ = conn;
  // Started last, once writer_ and current_ are set, since the thread uses both. It holds a plain
  // pointer so that it does not keep the client alive; the destructor stops it through close().
  client->supervisor_ = tasks::Thread("pty host link", [c = client.get(), conn] { c->supervise(conn); });
  return client;
}

PtyHostClient::~PtyHostClient() { close(); }

void PtyHostClient::close() {
  {
    // The flag and the shutdown share one lock with the place where supervise() publishes a new
    // connection. The shutdown ends a blocked read, the notify ends a wait between attempts.
    std::lock_guard lk(stop_mu_);
    stopping_ = true;
    if (current_) current_->shutdown();
    stop_cv_.notify_all();
  }
  // A thread cannot join itself, so a call arriving on the supervisor thread only requests the
  // stop.
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) supervisor_.join();
}

// True when the whole delay passed, false as soon as a stop is requested, including one requested
// before the call.
bool PtyHostClient::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lk(stop_mu_);
  return !stop_cv_.wait_for(lk, delay, [&] { return stopping_; });
}

// Runs on the reader thread for gaps and on the supervisor thread for link changes. A failing
// emitter is logged and does not disturb the link.
void PtyHostClient::emit(const shell::SentEvent& sent) {
  if (!emitter_) return;
  if (auto r = emitter_(sent); !r.ok())
    log::warn(kTarget, "[pty rpc] emit " + std::string(sent.name()) + " failed: " + r.error().text());
}

// Blocks without a time limit until route() fills the slot or fail_pending() drops it. It must not
// be called from a sink's on_event: that runs on the reader thread, which would then wait for a
// reply only it can read.
Result<proto::PtyResponse> PtyHostClient::send_request(const proto::PtyRequest& req) {
  auto slot = std::make_shared<Slot>();
  {
    // Held across both queueing and writing. If two callers could interleave between these steps,
    // their slots and frames would be in different orders and each would receive the other's
    // reply.
    std::lock_guard wl(writer_mu_);
    if (!writer_) return err(std::string(kDisconnected));
    {
      std::lock_guard pl(pending_mu_);
      pending_.push_back(slot);
    }
    if (auto w = proto::write_request_frame(writer_->fd.get(), req); !w.ok()) {
      std::lock_guard pl(pending_mu_);
      // The slot may already be gone, because fail_pending() can empty the queue during the write.
      // No other slot can follow it while writer_mu_ is held, so checking the back is enough.
      if (!pending_.empty() && pending_.back() == slot) pending_.pop_back();
      return err(w.error().text());
    }
  }
  std::unique_lock lk(slot->mu);
  slot->cv.wait(lk, [&] { return slot->reply.has_value() || slot->dropped; });
  if (!slot->reply) return err(std::string("response channel closed"));
  return std::move(*slot->reply);
}

// Queues no slot, so it suits only requests the host does not answer: a reply would be given to
// the oldest waiting request instead.
Status<> PtyHostClient::send_request_no_reply(const proto::PtyRequest& req) {
  std::lock_guard wl(writer_mu_);
  if (!writer_) return err(std::string(kDisconnected));
  if (auto w = proto::write_request_frame(writer_->fd.get(), req); !w.ok()) return err(w.error().text());
  return ok_unit();
}

Status<> PtyHostClient::subscribe_session(const std::string& session_id,
                                                     std::optional<std::uint64_t> from_offset) {
  return send_request_no_reply(proto::Subscribe{session_id, from_offset});
}

// Replaces any earlier sink of the session. Call it before subscribe_session(), since output that
// arrives without a sink is counted in the offsets but delivered to nobody.
void PtyHostClient::open_session_events(const std::string& session_id, std::shared_ptr<SessionSink> sink) {
  std::lock_guard lk(subscribers_mu_);
  subscribers_[session_id] = std::move(sink);
}

// Purely local: the host is not told, but the session is no longer subscribed again after a
// reconnect.
void PtyHostClient::forget_session(const std::string& session_id) {
  {
    std::lock_guard lk(subscribers_mu_);
    subscribers_.erase(session_id);
  }
  std::lock_guard lk(offsets_mu_);
  last_offsets_.erase(session_id);
}

std::optional<std::uint64_t> PtyHostClient::last_offset(const std::string& session_id) {
  std::lock_guard lk(offsets_mu_);
  auto it = last_offsets_.find(session_id);
  if (it == last_offsets_.end()) return std::nullopt;
  return it->second;
}

void PtyHostClient::fail_pending() {
  std::deque<std::shared_ptr<Slot>> drained;
  {
    std::lock_guard lk(pending_mu_);
    // Taking the whole queue first means pending_mu_ is not held while the slots are locked and
    // their waiters woken.
    drained.swap(pending_);
  }
  for (auto& slot : drained) {
    std::lock_guard lk(slot->mu);
    slot->dropped = true;
    slot->cv.notify_all();
  }
}

// Called on the reader thread. Output, Exited and GapWarning are events; every other response
// counts as the answer to the oldest waiting request.
void PtyHostClient::route(proto::PtyResponse&& resp) {
  auto sink_of = [&](const std::string& sid) -> std::shared_ptr<SessionSink> {
    std::lock_guard lk(subscribers_mu_);
    auto it = subscribers_.find(sid);
    // Hands out a shared pointer and drops the lock, so a sink runs unlocked and survives being
    // forgotten or replaced during its call.
    return it == subscribers_.end() ? nullptr : it->second;
  };
  if (auto* out = std::get_if<proto::Output>(&resp)) {
    {
      std::lock_guard lk(offsets_mu_);
      // Stores the offset of the next byte wanted: a chunk at offset 100 with 20 bytes gives 120.
      // It must be computed before the data is moved into the event.
      last_offsets_[out->session_id] = out->offset + out->data.size();
    }
    if (auto sink = sink_of(out->session_id)) {
      SessionEvent ev;
      ev.kind = SessionEvent::Kind::Output;
      ev.session_id = std::move(out->session_id);
      ev.offset = out->offset;
      ev.data = std::move(out->data);
      sink->on_event(std::move(ev));
    }
    return;
  }
  if (auto* ex = std::get_if<proto::Exited>(&resp)) {
    {
      std::lock_guard lk(offsets_mu_);
      // The sink stays registered until forget_session(); only the resume point is dropped.
      last_offsets_.erase(ex->session_id);
    }
    if (auto sink = sink_of(ex->session_id)) {
      SessionEvent ev;
      ev.kind = SessionEvent::Kind::Exited;
      ev.session_id = ex->session_id;
      ev.code = ex->code;
      sink->on_event(std::move(ev));
    }
    return;
  }
  if (auto* gap = std::get_if<proto::GapWarning>(&resp)) {
    if (auto sink = sink_of(gap->session_id)) {
      SessionEvent ev;
      ev.kind = SessionEvent::Kind::Gap;
      ev.session_id = gap->session_id;
      ev.requested_offset = gap->requested_offset;
      ev.actual_offset = gap->actual_offset;
      sink->on_event(std::move(ev));
    }
    // Requested 100 and actual 160 gives 60 missed bytes. The comparison keeps the unsigned
    // subtraction from wrapping when the actual offset is not ahead.
    const std::uint64_t missed =
        gap->actual_offset > gap->requested_offset ? gap->actual_offset - gap->requested_offset : std::uint64_t{0};
    emit({kHostGap, {gap->session_id, gap->requested_offset, gap->actual_offset, missed}});
    return;
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lk(pending_mu_);
    if (!pending_.empty()) {
      slot = pending_.front();
      pending_.pop_front();
    }
  }
  if (!slot) {
    log::warn(kTarget, "[pty rpc] orphan response: " + proto::render(resp, true));
    return;
  }
  std::lock_guard lk(slot->mu);
  slot->reply = std::move(resp);
  slot->cv.notify_all();
}

std::string PtyHostClient::read_loop(const std::shared_ptr<Conn>& conn) {
  std::string reason;
  for (;;) {
    auto payload = proto::read_frame(conn->fd.get());
    if (!payload.ok()) {
      const auto& e = payload.error();
      if (e.kind == proto::ReadFailure::LengthUnreadable) {
        reason = "connection_closed";
      } else if (e.kind == proto::ReadFailure::TooLarge) {
        log::error(kTarget, "[pty rpc] frame too large: " + std::to_string(e.length) + " bytes");
        reason = "frame_too_large";
      } else {
        reason = "payload_eof";
      }
      break;
    }
    // An undecodable frame ends the connection: skipping it could lose a reply and shift all later
    // ones onto the wrong requests.
    auto resp = proto::decode_pty_response(payload.value());
    if (!resp.ok()) {
      log::error(kTarget, "[pty rpc] decode failed: " + resp.error().text());
      reason = "decode_failed";
      break;
    }
    route(std::move(resp).value());
  }
  // Nothing more can answer the requests still waiting on this connection:
  // fail them now rather than leave them to the supervisor.
  fail_pending();
  return reason;
}

// Runs on the supervisor thread while the new reader is already running, because the ListSessions
// reply has to come in through that reader.
void PtyHostClient::resubscribe() {
  auto listed = send_request(proto::ListSessions{});
  std::optional<FailureText> failure;
  if (!listed.ok()) failure = listed.error().text();
  else if (!std::holds_alternative<proto::Sessions>(listed.value()))
    failure = "unexpected list response: " + proto::render(listed.value());
  if (failure) {
    log::warn(kTarget, "[pty rpc] 重连后 ListSessions 失败，跳过重订阅: " + *failure);
    return;
  }
  std::map<std::string, std::uint64_t> alive;
  for (const auto& s : std::get<proto::Sessions>(listed.value()).sessions)
    if (s.alive) alive[s.session_id] = s.total_output_bytes;
  std::vector<std::string> ids;
  {
    // Copies the ids so that the lock is free during the socket writes below; route() needs it to
    // deliver events meanwhile.
    std::lock_guard lk(subscribers_mu_);
    for (const auto& [sid, sink] : subscribers_) ids.push_back(sid);
  }
  for (const auto& sid : ids) {
    auto it = alive.find(sid);
    if (it == alive.end()) {
      log::info(kTarget, "[pty rpc] session=" + sid + " 在 pty-host 重启后已不存在，跳过重订阅");
      continue;
    }
    // Resumes at the first byte not yet received, say 120. With no recorded offset it starts at
    // the host's current total, so earlier output is not requested.
    std::uint64_t from = last_offset(sid).value_or(it->second);
    if (auto r = subscribe_session(sid, from); r.ok())
      log::info(kTarget, "[pty rpc] 重连后已重订阅 session=" + sid + " from_offset=Some(" + std::to_string(from) + ")");
    else
      log::warn(kTarget, "[pty rpc] 重连后重订阅 " + sid + " 失败: " + r.error().text());
  }
}

void PtyHostClient::supervise(std::shared_ptr<Conn> conn) {
  bool reconnected = false;
  for (;;) {
    // Written by the reader thread and read only after the join, so it needs no lock.
    std::string reason;
    tasks::Thread reader("pty host reader", [&] { reason = read_loop(conn); });
    if (reconnected) {
      resubscribe();
      emit({kHostReconnected, endpoint_});
      log::info(kTarget, "[pty rpc] pty-host 自动重连完成");
    }
    reader.join();
    log::warn(kTarget, "[pty rpc] 连接断开: " + reason + "，准备自动重连");
    {
      // Emptied before the second drain. A request may have been queued after the reader's own
      // drain, and once writer_ is empty no further one can be added.
      std::lock_guard lk(writer_mu_);
      writer_.reset();
    }
    fail_pending();
    conn.reset();

    std::shared_ptr<Conn> next;
    for (int n = 1; n <= options_.attempts && !next; ++n) {
      // Attempts beyond the list reuse its last delay: with three delays, attempts 1, 2 and 3 take
      // indexes 0, 1 and 2, and attempt 5 takes index 2 again.
      size_t idx = std::min<size_t>(static_cast<size_t>(n - 1), options_.delays.size() - 1);
      if (!wait_or_stop(options_.delays[idx])) return;
      auto opened = open_pty_host_connection(endpoint_, options_.hello_timeout);
      if (!opened.ok()) {
        log::warn(kTarget, "[pty rpc] 第 " + std::to_string(n) + " 次重连失败: " + opened.error().text);
        continue;
      }
      log::info(kTarget, "[pty rpc] 第 " + std::to_string(n) + " 次重连成功");
      next = std::move(opened).value();
    }
    // Giving up ends the supervisor and leaves writer_ empty, so later requests fail at once. A
    // requested stop returns earlier, without this event.
    if (!next) {
      log::error(kTarget, "[pty rpc] pty-host 自动重连耗尽，放弃");
      emit({kHostLost, "reconnect_exhausted"});
      return;
    }
    {
      std::lock_guard lk(stop_mu_);
      // close() may have run while the connection was being opened and shut down only the old one.
      // Without this check a new reader would block on a socket nobody shuts down, and close()
      // would wait for it forever.
      if (stopping_) return;
      current_ = next;
    }
    {
      std::lock_guard lk(writer_mu_);
      writer_ = next;
    }
    conn = std::move(next);
    reconnected = true;
  }
}

}  // namespace brinvel::pty_backend
