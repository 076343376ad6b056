#pragma once
// The codex release the protocol knowledge was made for, and how the running
// one compares with it.
#include <optional>
#include <string>

namespace brinvel::codex_app_server {

inline constexpr const char* kBindingVersion = "0.150.1";
inline constexpr const char* kVerifiedVersion = "0.154.0";

enum class VersionOutcome { Matches, NewerVerified, NewerUnverified, Older, Unparsed };

struct VersionCheck {
  std::string user_agent;
  std::optional<std::string> version;
  VersionOutcome outcome = VersionOutcome::Unparsed;
};

struct VersionNumbers {
  unsigned major = 0, minor = 0, patch = 0;
  bool pre = false;
};
std::optional<VersionNumbers> parse_version(const std::string& text);
// -1, 0, 1; nullopt when either does not parse.
std::optional<int> compare_versions(const std::string& a, const std::string& b);
VersionCheck check_codex_version(const std::string& user_agent);
std::string version_note(const VersionCheck& check);

}  // namespace brinvel::codex_app_server
