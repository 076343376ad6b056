#pragma once
// The pty-host protocol: frames of a 4-byte little-endian length and one
// MessagePack map of at most 16 MiB. Requests name their kind under "method",
// replies and notifications under "type". Each message describes itself once
// (wire name, debug name, fields); codec.h derives its encoder, its decoder
// and its debug text from that description. Writers use the shortest
// MessagePack forms; readers are lenient (entries in any order, unknown keys
// skipped, bin for str, the array form, integers of any width in range).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/result.h"
#include "pty_backend/codec.h"

namespace brinvel {
namespace pty_backend::proto {
// The err reply's message as the place where the host's failures leave for
// the client as text on the wire.
struct ErrReply;
}  // namespace pty_backend::proto

// An err reply's message crosses the socket as text, the one place a
// failure's words become bytes of the terminal protocol; the frame's debug
// text (render, for a log line or a failure's words) shows them too.
template <>
struct FailureSink<pty_backend::proto::ErrReply> {
  static void write(pty_backend::codec::Packer& pk, const FailureText& words);
  static void show(std::string& debug_text, const FailureText& words);
};
}  // namespace brinvel

namespace brinvel::pty_backend::codec {
// Failure words: written as str through the sink above; read as the peer's
// text, which becomes failure words as it arrives.
template <>
struct Wire<FailureText> {
  static void write(Packer& pk, const FailureText& w) { FailureSink<proto::ErrReply>::write(pk, w); }
  static Result<FailureText> read(Reader& r, int) {
    TRY_ASSIGN(std::string said, read_string(r));
    return FailureText(std::move(said));
  }
  static void show(std::string& out, const FailureText& w, bool) { FailureSink<proto::ErrReply>::show(out, w); }
};
}  // namespace brinvel::pty_backend::codec

namespace brinvel::pty_backend::proto {

inline constexpr std::uint32_t kMaxFrame = 16u * 1024 * 1024;
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr const char* kClientName = "brinvel-main";
// The key that names a message's kind.
inline constexpr std::string_view kRequestTag = "method";
inline constexpr std::string_view kResponseTag = "type";

using Bytes = std::string;

// ---- requests (client to host) ---------------------------------------------
struct Hello {
  static constexpr std::string_view kName = "hello";
  static constexpr std::string_view kDisplay = "Hello";
  std::uint32_t version = kProtocolVersion;
  std::string client_name = kClientName;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("version", &Hello::version),
                           codec::field("client_name", &Hello::client_name));
  }
};
struct Spawn {
  static constexpr std::string_view kName = "spawn";
  static constexpr std::string_view kDisplay = "Spawn";
  std::string session_id;
  std::string file;
  std::vector<std::string> args;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Spawn::session_id),
                           codec::field("file", &Spawn::file),
                           codec::field("args", &Spawn::args),
                           codec::field("cols", &Spawn::cols),
                           codec::field("rows", &Spawn::rows),
                           codec::field("cwd", &Spawn::cwd),
                           codec::field("env", &Spawn::env));
  }
};
struct Write {
  static constexpr std::string_view kName = "write";
  static constexpr std::string_view kDisplay = "Write";
  std::string session_id;
  Bytes data;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Write::session_id),
                           codec::bytes_field("data", &Write::data));
  }
};
struct Resize {
  static constexpr std::string_view kName = "resize";
  static constexpr std::string_view kDisplay = "Resize";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Resize::session_id),
                           codec::field("cols", &Resize::cols),
                           codec::field("rows", &Resize::rows));
  }
};
struct Kill {
  static constexpr std::string_view kName = "kill";
  static constexpr std::string_view kDisplay = "Kill";
  std::string session_id;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Kill::session_id));
  }
};
struct Subscribe {
  static constexpr std::string_view kName = "subscribe";
  static constexpr std::string_view kDisplay = "Subscribe";
  std::string session_id;
  std::optional<std::uint64_t> from_offset;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Subscribe::session_id),
                           codec::optional_field("from_offset", &Subscribe::from_offset));
  }
};
struct Snapshot {
  static constexpr std::string_view kName = "snapshot";
  static constexpr std::string_view kDisplay = "Snapshot";
  std::string session_id;
  bool include_history = false;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Snapshot::session_id),
                           codec::field("include_history", &Snapshot::include_history));
  }
};
struct ResetScreen {
  static constexpr std::string_view kName = "reset_screen";
  static constexpr std::string_view kDisplay = "ResetScreen";
  std::string session_id;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &ResetScreen::session_id));
  }
};
struct ListSessions {
  static constexpr std::string_view kName = "list_sessions";
  static constexpr std::string_view kDisplay = "ListSessions";
  static constexpr auto fields() { return std::tuple<>(); }
};
struct Ping {
  static constexpr std::string_view kName = "ping";
  static constexpr std::string_view kDisplay = "Ping";
  static constexpr auto fields() { return std::tuple<>(); }
};
struct Shutdown {
  static constexpr std::string_view kName = "shutdown";
  static constexpr std::string_view kDisplay = "Shutdown";
  static constexpr auto fields() { return std::tuple<>(); }
};

using PtyRequest =
    std::variant<Hello, Spawn, Write, Resize, Kill, Subscribe, Snapshot, ResetScreen, ListSessions, Ping, Shutdown>;

// ---- replies and notifications (host to client) -----------------------------
struct Welcome {
  static constexpr std::string_view kName = "welcome";
  static constexpr std::string_view kDisplay = "Welcome";
  std::uint32_t version = kProtocolVersion;
  std::string server_name;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("version", &Welcome::version),
                           codec::field("server_name", &Welcome::server_name));
  }
};
struct SpawnOk {
  static constexpr std::string_view kName = "spawn_ok";
  static constexpr std::string_view kDisplay = "SpawnOk";
  std::string session_id;
  std::uint32_t pid = 0;
  bool job_degraded = false;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &SpawnOk::session_id),
                           codec::field("pid", &SpawnOk::pid),
                           codec::optional_field("job_degraded", &SpawnOk::job_degraded));
  }
};
struct Output {
  static constexpr std::string_view kName = "output";
  static constexpr std::string_view kDisplay = "Output";
  std::string session_id;
  std::uint64_t offset = 0;
  Bytes data;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Output::session_id),
                           codec::field("offset", &Output::offset),
                           codec::bytes_field("data", &Output::data));
  }
};
struct GapWarning {
  static constexpr std::string_view kName = "gap_warning";
  static constexpr std::string_view kDisplay = "GapWarning";
  std::string session_id;
  std::uint64_t requested_offset = 0;
  std::uint64_t actual_offset = 0;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &GapWarning::session_id),
                           codec::field("requested_offset", &GapWarning::requested_offset),
                           codec::field("actual_offset", &GapWarning::actual_offset));
  }
};
struct Exited {
  static constexpr std::string_view kName = "exited";
  static constexpr std::string_view kDisplay = "Exited";
  std::string session_id;
  std::int32_t code = 0;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &Exited::session_id),
                           codec::field("code", &Exited::code));
  }
};
struct SessionInfo {
  static constexpr std::string_view kDisplay = "SessionInfo";
  std::string session_id;
  std::uint32_t pid = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint64_t total_output_bytes = 0;
  std::uint64_t ring_oldest_offset = 0;
  bool alive = false;
  bool operator==(const SessionInfo&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &SessionInfo::session_id),
                           codec::field("pid", &SessionInfo::pid),
                           codec::field("cols", &SessionInfo::cols),
                           codec::field("rows", &SessionInfo::rows),
                           codec::field("total_output_bytes", &SessionInfo::total_output_bytes),
                           codec::field("ring_oldest_offset", &SessionInfo::ring_oldest_offset),
                           codec::field("alive", &SessionInfo::alive));
  }
};
struct Sessions {
  static constexpr std::string_view kName = "sessions";
  static constexpr std::string_view kDisplay = "Sessions";
  std::vector<SessionInfo> sessions;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("sessions", &Sessions::sessions));
  }
};
struct SnapshotReply {
  static constexpr std::string_view kName = "snapshot";
  static constexpr std::string_view kDisplay = "Snapshot";
  std::string session_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  Bytes data;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("session_id", &SnapshotReply::session_id),
                           codec::field("cols", &SnapshotReply::cols),
                           codec::field("rows", &SnapshotReply::rows),
                           codec::bytes_field("data", &SnapshotReply::data));
  }
};
struct Pong {
  static constexpr std::string_view kName = "pong";
  static constexpr std::string_view kDisplay = "Pong";
  std::uint64_t uptime_secs = 0;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("uptime_secs", &Pong::uptime_secs));
  }
};
struct Ok {
  static constexpr std::string_view kName = "ok";
  static constexpr std::string_view kDisplay = "Ok";
  static constexpr auto fields() { return std::tuple<>(); }
};
struct Err {
  static constexpr std::string_view kName = "err";
  static constexpr std::string_view kDisplay = "Err";
  // The host's failure words, shown by the client as its own failure's.
  FailureText message = "";
  // What a caller tests (kSessionExistsCode); absent from a host of an earlier
  // build.
  std::optional<std::string> code;  // not words: a code
  // A spawn refused because the session id is taken by a live session: the
  // code says so, or, from a host of an earlier build, its message did when
  // the frame was decoded (decode_pty_response). Not on the wire.
  bool session_exists = false;
  static constexpr auto fields() {
    return std::make_tuple(codec::field("message", &Err::message), codec::omissible_field("code", &Err::code));
  }
};
inline constexpr const char* kSessionExistsCode = "SESSION_EXISTS";

using PtyResponse = std::variant<Welcome, SpawnOk, Output, GapWarning, Exited, Sessions, SnapshotReply, Pong, Ok, Err>;

// The kind names on the wire, by variant index.
std::string_view request_name(size_t index);
std::string_view response_name(size_t index);

// ---- codec --------------------------------------------------------------------
// Payloads (without the length prefix).
Result<std::string> encode_request(const PtyRequest& req);
Result<std::string> encode_response(const PtyResponse& resp);
Result<PtyResponse> decode_pty_response(std::string_view payload);
Result<PtyRequest> decode_pty_request(std::string_view payload);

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
Status<> write_request_frame(int fd, const PtyRequest& req);
// Writes a frame built by frame()/output_frame(); the text of the I/O error on failure.
Status<> write_frame(int fd, std::string_view whole_frame);

enum class ReadFailure { LengthUnreadable, TooLarge, PayloadShort };
struct FrameError {
  ReadFailure kind;
  FailureText detail;        // the I/O failure's words, or the announced length
  std::uint64_t length = 0;  // for TooLarge
  bool timed_out = false;    // the socket's time limit ran out
};
// Reads one frame's payload; the payload buffer is allocated only after the
// length has passed the 16 MiB bound, and only as far as bytes arrive.
Result<std::string, FrameError> read_frame(int fd);

}  // namespace brinvel::pty_backend::proto
