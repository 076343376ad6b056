#include "sync/share_members.h"

#include <algorithm>
#include <array>

namespace brinvel::sync {
namespace {

using T = MemberType;
constexpr std::string_view S = kClaudeSettingsFile;
constexpr std::string_view C = kClaudeConfigFile;

// How the agent looks and answers. A member that names a program, a helper,
// an address, a plugin or a marketplace, a permission, the sandbox, the
// hooks, a login, an update channel or the clean-up of old transcripts is
// not here on purpose: it would let the sender run code or read the user's
// work.
constexpr auto kMembers = std::to_array<ShareableMember>({
    {S, "model", T::Text},
    {S, "outputStyle", T::Text},
    {S, "language", T::Text},
    {S, "alwaysThinkingEnabled", T::Bool},
    {S, "showThinkingSummaries", T::Bool},
    {S, "includeCoAuthoredBy", T::Bool},
    {S, "autoCompactEnabled", T::Bool},
    {S, "verbose", T::Bool},
    {S, "tui", T::Text},
    {S, "defaultView", T::Text},
    {S, "axScreenReader", T::Bool},
    {S, "timeZone", T::Text},
    {C, "theme", T::Text},
    {C, "editorMode", T::Text},
    {C, "autoCompactEnabled", T::Bool},
    {C, "verbose", T::Bool},
});

// Models and limits of an answer; never an address, a key, a proxy, a
// program to run or a place to read code from.
constexpr auto kEnvNames = std::to_array<std::string_view>({
    "ANTHROPIC_MODEL",
    "ANTHROPIC_DEFAULT_OPUS_MODEL",
    "ANTHROPIC_DEFAULT_SONNET_MODEL",
    "ANTHROPIC_DEFAULT_HAIKU_MODEL",
    "MAX_THINKING_TOKENS",
    "CLAUDE_CODE_MAX_OUTPUT_TOKENS",
    "BASH_MAX_TIMEOUT_MS",
    "BASH_MAX_OUTPUT_LENGTH",
    "DISABLE_TELEMETRY",
});

}  // namespace

std::span<const ShareableMember> shareable_members() { return kMembers; }
std::span<const std::string_view> shareable_env_names() { return kEnvNames; }

const ShareableMember* find_shareable_member(std::string_view file, std::string_view member) {
  auto it = std::find_if(kMembers.begin(), kMembers.end(),
                         [&](const ShareableMember& m) { return m.file == file && m.member == member; });
  return it == kMembers.end() ? nullptr : &*it;
}

bool is_shareable_env_name(std::string_view name) {
  return std::find(kEnvNames.begin(), kEnvNames.end(), name) != kEnvNames.end();
}

bool member_value_fits(const ShareableMember& decl, const Json& value) {
  switch (decl.type) {
    case MemberType::Text:
      return value.is_string();
    case MemberType::Bool:
      return value.is_boolean();
  }
  return false;
}

}  // namespace brinvel::sync
