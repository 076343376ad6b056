#pragma once
// What a document someone else wrote may bring of an agent's own files,
// declared once, like the settings catalogue: a member of Claude Code's
// settings.json or .claude.json travels only when it is declared here, with
// the JSON type it must have; an environment entry of settings.json only when
// its name is declared. Everything else (a command, a credential helper, an
// address, a plugin, a switch that turns a safeguard off, and any member the
// agent adds later) is left out and named, so a new member of the agent's
// files is kept out until someone decides it is harmless.
// Only what changes how the agent looks or answers is declared: nothing that
// says where a request, a credential or a prompt goes, or what runs.
#include <span>
#include <string_view>

#include "base/json.h"

namespace brinvel::sync {

enum class MemberType { Text, Bool };

struct ShareableMember {
  // The file's name as the preview names it ("settings.json", ".claude.json").
  std::string_view file;
  std::string_view member;
  MemberType type = MemberType::Text;
};

// Claude Code's files a share may carry members of.
inline constexpr std::string_view kClaudeSettingsFile = "settings.json";
inline constexpr std::string_view kClaudeConfigFile = ".claude.json";

std::span<const ShareableMember> shareable_members();
// The names of settings.json's `env` entries a share may set (text values only).
std::span<const std::string_view> shareable_env_names();

// The declaration of `member` of `file`, null when it may not travel.
const ShareableMember* find_shareable_member(std::string_view file, std::string_view member);
bool is_shareable_env_name(std::string_view name);
// Whether a value has the declared type.
bool member_value_fits(const ShareableMember& decl, const Json& value);

}  // namespace brinvel::sync
