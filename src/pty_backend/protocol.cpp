/*
 * Turns terminal requests and responses into byte frames and back, and moves frames over a
 * descriptor. A frame is a four-byte little-endian payload length followed by the encoded payload.
 * Requests are encoded and sent in one step, while other frames are built whole first and then
 * handed to write_frame. On the way in, read_frame strips the length and its payload goes to one
 * of the decoders. Nothing here locks, and one frame may take several system calls, so each
 * direction of a descriptor needs one user at a time. After a failure partway through a frame, the
 * stream no longer stands at a frame boundary.
 */
#include "pty_backend/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace brinvel::pty_backend::proto {

namespace {

using codec::put_bin;
using codec::put_str;

std::string io_text(int e) { return AppError::io_message(std::error_code(e, std::generic_category())); }
// A socket time limit that ran out is its own kind, so that callers need not read the wording.
AppError io_failure(int e) {
  // An expired send or receive limit on a blocking socket shows up as EAGAIN; a non-blocking
  // descriptor that is merely not ready would be reported the same way.
  if (e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT) return AppError::timed_out(io_text(e));
  return AppError(io_text(e));
}

// Takes at most four parts, the size of the local copy, which is needed because partial sends move
// the parts' starts. sent_total is kept up to date on failure too, so the caller can tell how far
// the frame got.
Status<> send_all(int fd, const iovec* iov_in, int count, size_t& sent_total) {
  iovec iov[4];
  for (int k = 0; k < count; ++k) iov[k] = iov_in[k];
  int first = 0;
  while (first < count) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process.
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    sent_total += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    // Skips the parts that went out whole, then trims the one cut short. With parts of 4 and 10
    // bytes and 7 sent, the first is passed, 3 bytes are left over, and the second resumes at
    // offset 3 with 7 to go. Comparing with >= also steps over empty parts, so they cannot stall
    // the loop.
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return ok_unit();
}

constexpr size_t kFirstChunk = 64 * 1024;

Status<> read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_failure(errno);
    }
    // End of stream is a failure even before the first byte, so a peer closing between two frames
    // reaches read_frame's caller as LengthUnreadable.
    if (got == 0) return err(std::string("failed to fill whole buffer"));
    p += got;
    n -= static_cast<size_t>(got);
  }
  return ok_unit();
}

}  // namespace

// The index is used as it comes, so it must be below the number of kinds.
std::string_view request_name(size_t index) { return codec::Kinds<PtyRequest>::names[index]; }
std::string_view response_name(size_t index) { return codec::Kinds<PtyResponse>::names[index]; }

Result<std::string> encode_request(const PtyRequest& req) { return codec::encode_message(kRequestTag, req); }
Result<std::string> encode_response(const PtyResponse& resp) { return codec::encode_message(kResponseTag, resp); }
namespace {

// Whether an err reply without a code, from a host of an earlier build, named
// a taken session id in its message: the peer's text, read here as it
// arrives, before it becomes failure words.
bool message_says_session_exists(std::string_view payload) {
  auto msg = codec::read_message(payload, kResponseTag, codec::Kinds<PtyResponse>::names, codec::Kinds<PtyResponse>::count);
  if (!msg.ok()) return false;
  auto at = msg.value().second.find("message", 0);
  if (!at.ok() || !at.value()) return false;
  codec::Reader r(msg.value().second.buf, *at.value());
  auto said = codec::read_string(r);
  // error-text-decision: a peer's wire words, read where they enter
  return said.ok() && said.value().starts_with("session already exists");
}

}  // namespace

Result<PtyResponse> decode_pty_response(std::string_view payload) {
  auto decoded = codec::decode_message<PtyResponse>(payload, kResponseTag);
  if (!decoded.ok()) return decoded;
  // A code, when there is one, decides alone; the message text counts only without it.
  if (auto* e = std::get_if<Err>(&decoded.value()))
    e->session_exists = e->code ? *e->code == kSessionExistsCode : message_says_session_exists(payload);
  return decoded;
}
Result<PtyRequest> decode_pty_request(std::string_view payload) {
  return codec::decode_message<PtyRequest>(payload, kRequestTag);
}

std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first: a length of 300 becomes 2C 01 00 00.
  for (int k = 0; k < 4; ++k) out += static_cast<char>((n >> (8 * k)) & 0xFF);
  out += payload;
  return out;
}

std::string output_frame(std::string_view session_id, std::uint64_t offset, std::string_view data) {
  std::string out;
  out.reserve(64 + session_id.size() + data.size());
  // Holds the place of the length, which is known only once the payload has been packed behind it.
  out.append(4, '\0');
  {
    codec::StringSink sink{&out};
    codec::Packer pk(sink);
    // Must equal the number of key and value pairs packed below: the tag with the kind's name,
    // then three fields.
    pk.pack_map(4);
    // The output notification without copying its data into a record first.
    put_str(pk, kResponseTag);
    put_str(pk, Output::kName);
    put_str(pk, "session_id");
    put_str(pk, session_id);
    put_str(pk, "offset");
    pk.pack_uint64(offset);
    put_str(pk, "data");
    put_bin(pk, data);
  }
  auto n = static_cast<std::uint32_t>(out.size() - 4);
  for (int k = 0; k < 4; ++k) out[static_cast<size_t>(k)] = static_cast<char>((n >> (8 * k)) & 0xFF);
  return out;
}

std::string render(const PtyResponse& resp, bool elide_data) { return codec::show_message(resp, elide_data); }


Status<> write_request_frame(int fd, const PtyRequest& req) {
  auto payload = encode_request(req);
  if (!payload.ok()) return err("encode: " + payload.error().text());
  const std::string& p = payload.value();
  // Refused before any byte is sent, so the connection stays usable.
  if (p.size() > kMaxFrame) return err("request too large: " + std::to_string(p.size()) + " bytes");
  unsigned char len[4];
  auto n = static_cast<std::uint32_t>(p.size());
  for (int k = 0; k < 4; ++k) len[k] = static_cast<unsigned char>((n >> (8 * k)) & 0xFF);
  iovec iov[2] = {{len, 4}, {const_cast<char*>(p.data()), p.size()}};
  size_t sent = 0;
  auto r = send_all(fd, iov, 2, sent);
  // The error kind is kept, so a timeout still reads as one. A failure after 3 bytes says "write
  // len", after 4 "write payload".
  if (!r.ok()) return AppError(r.error().kind(), (sent < 4 ? "write len: " : "write payload: ") + r.error().text());
  return ok_unit();
}

// Expects the length prefix to be in place already, as frame and output_frame leave it.
Status<> write_frame(int fd, std::string_view whole) {
  iovec iov[1] = {{const_cast<char*>(whole.data()), whole.size()}};
  size_t sent = 0;
  return send_all(fd, iov, 1, sent);
}

Result<std::string, FrameError> read_frame(int fd) {
  unsigned char len[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(len), 4); !r.ok())
    return err(FrameError{ReadFailure::LengthUnreadable, r.error().text(), 0, r.error().kind() == AppError::Kind::TimedOut});
  // The top byte is widened before its shift; as an int, 0x80 or more would reach the sign bit.
  std::uint64_t n = len[0] | (len[1] << 8) | (len[2] << 16) | (static_cast<std::uint64_t>(len[3]) << 24);
  // The oversized payload stays unread in the stream.
  if (n > kMaxFrame) return err(FrameError{ReadFailure::TooLarge, std::to_string(n), n});
  // The buffer grows with the bytes that arrived (64 KiB, then doubling up to
  // the announced length): a peer that announces 16 MiB and sends a few bytes
  // costs a few bytes, and a frame up to 64 KiB is still one allocation.
  const auto total = static_cast<size_t>(n);
  std::string payload;
  size_t done = 0;
  while (done < total) {
    // A payload of 200 KiB is read in steps ending at 64, 128 and 200 KiB; an empty one skips the
    // loop.
    size_t want = std::min(total, std::max(payload.size() * 2, kFirstChunk));
    payload.resize(want);
    if (auto r = read_exact(fd, payload.data() + done, want - done); !r.ok())
      return err(FrameError{ReadFailure::PayloadShort, r.error().text(), 0, r.error().kind() == AppError::Kind::TimedOut});
    done = want;
  }
  return payload;
}

}  // namespace brinvel::pty_backend::proto

namespace brinvel {

// The reply carries the failure as one string, the same words show quotes for debug text.
void FailureSink<pty_backend::proto::ErrReply>::write(pty_backend::codec::Packer& pk, const FailureText& words) {
  pty_backend::codec::put_str(pk, words.shown(FailureText::Key()));
}

void FailureSink<pty_backend::proto::ErrReply>::show(std::string& debug_text, const FailureText& words) {
  debug_text += pty_backend::codec::debug_str(words.shown(FailureText::Key()));
}

}  // namespace brinvel
