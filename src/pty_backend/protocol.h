#pragma once
// The pty-host protocol: frames of a 4-byte little-endian length and one
// MessagePack map of at most 16 MiB. Requests name their kind under "method",
// replies and notifications under "type". Writers use the shortest
// MessagePack forms; readers are lenient (entries in any order, unknown keys
// skipped, bin for str, the array form, integers of any width in range).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace brinvel::pty_backend::proto {

inline constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr const char* kClientName = "brinvel-main";

using Bytes = std::string;

// ---- requests (client to host) ---------------------------------------------
struct Hello {
  std::uint32_t version = kProtocolVersion;
  std::string client_name = kClientName;
};
struct Spawn {
  std::string session_id;
  std::string file;
  std::vector<std::string> args;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
};
struct Write {
  std::string session_id;
  Bytes data;
};
struct Resize {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};
struct Kill {
  std::string session_id;
};
struct Subscribe {
  std::string session_id;
  std::optional<std::uint64_t> from_offset;
};
struct Snapshot {
  std::string session_id;
  bool include_history = false;
};
struct ResetScreen {
  std::string session_id;
};
struct ListSessions {};
struct Ping {};
struct Shutdown {};

using PtyRequest =
    std::variant<Hello, Spawn, Write, Resize, Kill, Subscribe, Snapshot, ResetScreen, ListSessions, Ping, Shutdown>;

// ---- replies and notifications (host to client) -----------------------------
struct Welcome {
  std::uint32_t version = kProtocolVersion;
  std::string server_name;
};
struct SpawnOk {
  std::string session_id;
  std::uint32_t pid = 0;
  bool job_degraded = false;
};
struct Output {
  std::string session_id;
  std::uint64_t offset = 0;
  Bytes data;
};
struct GapWarning {
  std::string session_id;
  std::uint64_t requested_offset = 0;
  std::uint64_t actual_offset = 0;
};
struct Exited {
  std::string session_id;
  std::int32_t code = 0;
};
struct SessionInfo {
  std::string session_id;
  std::uint32_t pid = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t total_output_bytes = 0;
  std::uint64_t ring_oldest_offset = 0;
  bool alive = false;
  bool operator==(const SessionInfo&) const = default;
};
struct Sessions {
  std::vector<SessionInfo> sessions;
};
struct SnapshotReply {
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Bytes data;
};
struct Pong {
  std::uint64_t uptime_secs = 0;
};
struct Ok {};
struct Err {
  std::string message;
};

using PtyResponse = std::variant<Welcome, SpawnOk, Output, GapWarning, Exited, Sessions, SnapshotReply, Pong, Ok, Err>;

// The kind names on the wire, by variant index.
std::string_view request_name(size_t index);
std::string_view response_name(size_t index);

// ---- codec --------------------------------------------------------------------
// Payloads (without the length prefix).
Result<std::string, std::string> encode_request(const PtyRequest& req);
Result<std::string, std::string> encode_response(const PtyResponse& resp);
Result<PtyResponse, std::string> decode_pty_response(std::string_view payload);
Result<PtyRequest, std::string> decode_pty_request(std::string_view payload);

// A whole frame: the length prefix and the payload in one buffer.
std::string frame(std::string_view payload);
// The output notification as a whole frame, built in one buffer.
std::string output_frame(std::string_view session_id, std::uint64_t offset, std::string_view data);

// The diagnostic form used in error texts and logs:
// `SpawnOk { session_id: "a", pid: 7, job_degraded: false }`, `Ok`.
// With elide_data, terminal bytes show as their count only (for log lines:
// a screen can hold anything the user had on it).
std::string render(const PtyResponse& resp, bool elide_data = false);

// ---- frames on a socket -------------------------------------------------------
// Encodes the request, checks the bound and writes one frame. Errors:
// "encode: {}", "request too large: {} bytes", "write len: {}", "write payload: {}".
Status<std::string> write_request_frame(int fd, const PtyRequest& req);
// Writes a frame built by frame()/output_frame(); the text of the I/O error on failure.
Status<std::string> write_frame(int fd, std::string_view whole_frame);

enum class ReadFailure { LengthUnreadable, TooLarge, PayloadShort };
struct FrameError {
  ReadFailure kind;
  std::string detail;        // the I/O error text, or the announced length
  std::uint64_t length = 0;  // for TooLarge
};
// Reads one frame's payload; the payload buffer is allocated only after the
// length has passed the 16 MiB bound.
Result<std::string, FrameError> read_frame(int fd);

}  // namespace brinvel::pty_backend::proto
