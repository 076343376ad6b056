/*
 * Converts between JSON-RPC messages and the text lines that carry them. The frame builders fill a
 * member-sorted object and dump it as one newline-ended line. classify_line goes the other way and
 * judges a received line by which members it has. Ids and errors pass through RequestId and
 * RpcError, which refuse or replace values they cannot hold. No state is kept between calls.
 */
#include "base/json_rpc.h"

#include <chrono>
#include <limits>

#include "base/text.h"

namespace brinvel::json_rpc {

namespace {
// Frames are built with sorted members at every depth, so the child always
// sees the same bytes for the same value.
using Sorted = nlohmann::json;

// Going through text rebuilds nested objects in the sorted type as well, whatever order v kept
// them in.
Sorted sorted(const Json& v) { return Sorted::parse(v.dump()); }

// An unindented dump escapes newlines inside strings, so the one added here is the only raw
// newline and ends the frame.
std::string line(const Sorted& v) { return v.dump() + "\n"; }
}  // namespace

std::optional<RequestId> RequestId::from_json(const Json& v) {
  // is_number_integer() also holds for unsigned values, so those are left to the range check
  // below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return RequestId::of(v.get<std::int64_t>());
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // 9223372036854775808 is refused here; a plain cast would turn it into a negative id.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return RequestId::of(static_cast<std::int64_t>(u));
  }
  if (v.is_string()) return RequestId::of(v.get<std::string>());
  return std::nullopt;
}

Json RequestId::to_json() const {
  if (is_int()) return std::get<0>(value);
  return std::get<1>(value);
}

std::string RequestId::text() const {
  if (is_int()) return std::to_string(std::get<0>(value));
  return Json(std::get<1>(value)).dump();
}

std::size_t RequestIdHash::operator()(const RequestId& id) const {
  // The different addends keep an integer and a string apart even when their raw hashes coincide.
  if (id.is_int()) return std::hash<std::int64_t>{}(std::get<0>(id.value)) * 31 + 1;
  return std::hash<std::string>{}(std::get<1>(id.value)) * 31 + 2;
}

RpcError RpcError::from_member(const Json& v) {
  auto code_of = [](const Json& c) -> std::optional<std::int64_t> {
    if (c.is_number_integer() && !c.is_number_unsigned()) return c.get<std::int64_t>();
    if (c.is_number_unsigned() && c.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      return static_cast<std::int64_t>(c.get<std::uint64_t>());
    return std::nullopt;
  };
  if (v.is_object()) {
    auto c = v.find("code");
    auto m = v.find("message");
    if (c != v.end() && m != v.end() && m->is_string()) {
      if (auto code = code_of(*c)) {
        RpcError e{*code, m->get<std::string>(), std::nullopt};
        // A null "data" counts as absent, in the array form too.
        if (auto d = v.find("data"); d != v.end() && !d->is_null()) e.data = *d;
        return e;
      }
    }
  } else if (v.is_array() && (v.size() == 2 || v.size() == 3) && v[1].is_string()) {
    if (auto code = code_of(v[0])) {
      RpcError e{*code, v[1].get<std::string>(), std::nullopt};
      if (v.size() == 3 && !v[2].is_null()) e.data = v[2];
      return e;
    }
  }
  // An object whose code is text, or an array of four elements, ends up here with the received
  // value kept in the message.
  return RpcError{-32603, "无法解析的 error 对象: " + v.dump(), std::nullopt};
}

FailureText RpcError::text() const { return FailureText("[" + std::to_string(code) + "] " + message); }

std::string request_frame(std::uint64_t id, std::string_view method, const Json& params) {
  Sorted f;
  f["id"] = id;
  f["jsonrpc"] = "2.0";
  f["method"] = std::string(method);
  f["params"] = sorted(params);
  return line(f);
}

std::string notification_frame(std::string_view method) {
  Sorted f;
  f["jsonrpc"] = "2.0";
  f["method"] = std::string(method);
  return line(f);
}

std::string result_frame(const RequestId& id, const Json& result) {
  Sorted f;
  f["id"] = sorted(id.to_json());
  f["jsonrpc"] = "2.0";
  f["result"] = sorted(result);
  return line(f);
}

std::string error_frame(const RequestId& id, const RpcError& error) {
  Sorted e;
  e["code"] = error.code;
  if (error.data) e["data"] = sorted(*error.data);
  e["message"] = error.message;
  Sorted f;
  f["error"] = e;
  f["id"] = sorted(id.to_json());
  f["jsonrpc"] = "2.0";
  return line(f);
}

InboundMessage classify_line(const std::string& line) {
  InboundMessage m;
  m.raw = line;
  Json v = Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return m;
  // An id of null or 1.5 leaves m.id empty, so a message with a method then counts as a
  // notification.
  if (auto it = v.find("id"); it != v.end()) m.id = RequestId::from_json(*it);
  bool has_method = false;
  if (auto it = v.find("method"); it != v.end() && it->is_string()) {
    m.method = it->get<std::string>();
    has_method = true;
  }
  if (auto it = v.find("params"); it != v.end()) m.params = *it;
  if (has_method) {
    m.kind = m.id ? InboundMessage::Kind::ServerRequest : InboundMessage::Kind::Notification;
    return m;
  }
  // Without a usable id there is no request to pair with, so the kind stays Unrecognized.
  if (!m.id) return m;
  if (auto it = v.find("error"); it != v.end()) {
    m.kind = InboundMessage::Kind::Response;
    m.error = RpcError::from_member(*it);
  } else if (auto r = v.find("result"); r != v.end()) {
    m.kind = InboundMessage::Kind::Response;
    m.result = *r;
  }
  return m;
}

std::string short_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  if (ms < 1000) return std::to_string(ms) + "ms";
  // Adding 1000 keeps the leading zeros: 1050 ms gives "1." plus "050" (from 1050), trimmed to
  // "1.05s". The remainder is not zero here, so trimming stops before the point.
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

}  // namespace brinvel::json_rpc
