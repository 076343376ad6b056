#pragma once
// The few SFTP version 3 packets an upload needs, written and read without
// libssh: its client (0.10) waits for every write's answer before the next, so
// uploads speak the protocol themselves on a channel of their own and keep
// many writes in flight (sftp_upload.h). Everything here is bytes in, bytes
// out; the reader takes the server's replies as they arrive and checks every
// length against what it was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brinvel::ssh::sftp_wire {

enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kWrite = 6,
  kRemove = 13,
  kStatus = 101,
  kHandle = 102,
  kExtended = 200,
  kExtendedReply = 201,
};

enum : std::uint32_t {
  kOpenWrite = 0x02,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kAttrPermissions = 0x04,
};

enum : std::uint32_t { kStatusOk = 0, kStatusEof = 1 };

// The largest reply taken (a server's own limit is 256 KiB at most in
// practice; an upload's replies are a few dozen bytes).
inline constexpr std::uint32_t kMaxReply = 256 * 1024;

// Requests, each a whole packet (its length first).
std::string init_packet();
// Opened for writing, created, truncated, with these permission bits (the
// server's umask applies).
std::string open_packet(std::uint32_t id, std::string_view path, std::uint32_t permissions);
std::string close_packet(std::uint32_t id, std::string_view handle);
std::string remove_packet(std::uint32_t id, std::string_view path);
std::string fsync_packet(std::uint32_t id, std::string_view handle);  // fsync@openssh.com
// A WRITE of `data` at `offset` into `out` (cleared first), so that one
// buffer serves every chunk of an upload.
void write_packet(std::string& out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                  std::string_view data);

struct Reply {
  std::uint8_t type = 0;
  std::uint32_t id = 0;  // none for VERSION
  // STATUS
  std::uint32_t code = 0;
  std::string message;
  // HANDLE
  std::string handle;
  // VERSION
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

struct ReadStep {
  enum class Outcome { NeedMore, Reply, Malformed };
  Outcome outcome = Outcome::NeedMore;
  std::size_t consumed = 0;  // the reply's bytes, length included; 0 unless Reply
  Reply reply;
  FailureText error = "";  // why, when Malformed
  // Malformed because the "length" is text: the host's shell start-up
  // printed ahead of the SFTP server's first reply.
  bool printed_text = false;
};

// The failure of an SFTP session whose server's first bytes were text a
// start-up file printed on the non-interactive session; `seen` says what the
// client met.
FailureText startup_printed_text(const FailureText& seen);

// The first reply in `in`: NeedMore while it is not all there, Malformed when
// its length is out of bounds or its fields run past its end. Bytes after the
// known fields of a reply are part of it and ignored (later versions append).
ReadStep read_reply(std::string_view in);

// What `r` means as the answer to request `id`, which expects `want` (STATUS,
// or HANDLE / EXTENDED_REPLY, where a STATUS is the server's refusal): none
// when it is that answer and, for a STATUS, says OK; else the reason in the
// server's words ("PermissionDenied: SFTP server: Permission denied") or what
// is wrong with the reply.
std::optional<std::string> reply_problem(const Reply& r, std::uint32_t id, std::uint8_t want);

// The name of a status code ("NoSuchFile"); "status N" for one not in version 3.
std::string status_word(std::uint32_t code);

}  // namespace brinvel::ssh::sftp_wire
