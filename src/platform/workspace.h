#pragma once
// Where a session or project lives: this machine, or an SSH host. The texts
// "local" and "remote:<host>" are how the interface and the database name a
// workspace; they are read here and nowhere else.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace brinvel::platform {

class WorkspaceRef {
 public:
  WorkspaceRef() = default;
  static WorkspaceRef local() { return {}; }
  static WorkspaceRef remote(std::string host) { return WorkspaceRef(std::move(host)); }

  // "remote:<host>" names a host (its rest may be empty: a host not chosen
  // yet); any other text, and no text at all, is this machine.
  static WorkspaceRef parse(std::string_view text);
  static WorkspaceRef parse(const std::optional<std::string>& text);
  static WorkspaceRef parse(const std::string& text) { return parse(std::string_view(text)); }
  static WorkspaceRef parse(const char* text) { return parse(std::string_view(text)); }

  bool is_local() const { return !remote_; }
  bool is_remote() const { return remote_; }
  // The host text of a remote workspace; empty for this machine.
  const std::string& host() const { return host_; }
  // The host of a remote workspace whose host text is not empty.
  std::optional<std::string> named_host() const;

  // "local" or "remote:<host>".
  std::string to_string() const;

  bool operator==(const WorkspaceRef&) const = default;

 private:
  explicit WorkspaceRef(std::string host) : remote_(true), host_(std::move(host)) {}
  bool remote_ = false;
  std::string host_;
};

inline constexpr std::string_view kRemoteWorkspacePrefix = "remote:";

}  // namespace brinvel::platform

// A row's workspace argument is read here, once: any text names a workspace
// by the rule of parse, anything else is refused like a mistyped argument.
namespace brinvel::json_detail {
template <>
struct Decoder<platform::WorkspaceRef> {
  static Result<platform::WorkspaceRef> run(const Json& v) {
    if (!v.is_string()) return err(mismatch(v, "a string"));
    return platform::WorkspaceRef::parse(v.get<std::string>());
  }
};
}  // namespace brinvel::json_detail
