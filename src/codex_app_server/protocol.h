#pragma once
// The app-server's wire form: JSON-RPC 2.0, one compact JSON text per line.
// Pure functions and per-pipe state only; the client owns the process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace brinvel::codex_app_server {

// A line longer than this is dropped whole: a runaway child must not make us
// buffer without bound.
inline constexpr std::size_t kMaxLineBytes = 8388608;

// The integer 5 and the string "5" are different ids.
struct RequestId {
  std::variant<std::int64_t, std::string> value;

  static RequestId of(std::int64_t i) { return RequestId{i}; }
  static RequestId of(std::string s) { return RequestId{std::move(s)}; }
  // The "id" member of an incoming object; nullopt when it is no id.
  static std::optional<RequestId> from_json(const Json& v);
  Json to_json() const;
  // Decimal for an integer, a quoted escaped text for a string.
  std::string text() const;
  bool is_int() const { return value.index() == 0; }
  bool operator==(const RequestId&) const = default;
};

struct RequestIdHash {
  std::size_t operator()(const RequestId& id) const;
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;

  // The "error" member of a response, as an object or as [code, message, data];
  // anything else becomes -32603 naming what was received.
  static RpcError from_member(const Json& v);
  std::string text() const;
  bool operator==(const RpcError&) const = default;
};

std::string request_frame(std::uint64_t id, std::string_view method, const Json& params);
std::string notification_frame(std::string_view method);
std::string result_frame(const RequestId& id, const Json& result);
std::string error_frame(const RequestId& id, const RpcError& error);

class LineSplitter {
 public:
  // Complete lines found in these bytes, without line ends; empty lines skipped.
  std::vector<std::string> push(std::string_view bytes);
  // The unterminated rest at end of stream.
  std::optional<std::string> finish();

 private:
  std::string buf_;
  bool discarding_ = false;
};

struct InboundMessage {
  enum class Kind { Response, ServerRequest, Notification, Unrecognized };
  Kind kind = Kind::Unrecognized;
  std::optional<RequestId> id;
  std::string method;
  Json params;
  // Response: exactly one of these.
  std::optional<Json> result;
  std::optional<RpcError> error;
  std::string raw;
};

InboundMessage classify_line(const std::string& line);

// "360s", "1.5s", "250ms": how durations appear in texts sent to the child.
std::string short_duration(std::chrono::milliseconds d);

}  // namespace brinvel::codex_app_server
