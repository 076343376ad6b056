/*
 * Turns workspace texts into WorkspaceRef values and back; a remote text survives the round trip,
 * while every other text comes back as "local".
 */
#include "platform/workspace.h"

namespace brinvel::platform {

WorkspaceRef WorkspaceRef::parse(std::string_view text) {
  // substr clips a shorter text, so "re" simply fails to match.
  if (text.substr(0, kRemoteWorkspacePrefix.size()) != kRemoteWorkspacePrefix) return local();
  return remote(std::string(text.substr(kRemoteWorkspacePrefix.size())));
}

WorkspaceRef WorkspaceRef::parse(const std::optional<std::string>& text) {
  return text ? parse(std::string_view(*text)) : local();
}

std::optional<std::string> WorkspaceRef::named_host() const {
  if (!remote_ || host_.empty()) return std::nullopt;
  return host_;
}

std::string WorkspaceRef::to_string() const {
  return remote_ ? std::string(kRemoteWorkspacePrefix) + host_ : std::string("local");
}

}  // namespace brinvel::platform
