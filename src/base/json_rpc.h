#pragma once
// JSON-RPC 2.0 as children speak it on their pipes: one compact JSON text per
// line. Pure functions only; the client owns the process.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace brinvel::json_rpc {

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
  // peer's words: the error's "message" as a JSON-RPC peer sent it or is sent it; callers tell errors apart by code.
  std::string message;
  std::optional<Json> data;

  // The "error" member of a response, as an object or as [code, message, data];
  // anything else becomes -32603 naming what was received.
  static RpcError from_member(const Json& v);
  // "[code] message", for a person: failure words, so a caller that tells
  // errors apart reads `code`.
  FailureText text() const;
  bool operator==(const RpcError&) const = default;
};

std::string request_frame(std::uint64_t id, std::string_view method, const Json& params);
std::string notification_frame(std::string_view method);
std::string result_frame(const RequestId& id, const Json& result);
std::string error_frame(const RequestId& id, const RpcError& error);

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

}  // namespace brinvel::json_rpc
