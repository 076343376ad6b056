#pragma once
// Guidance blocks: a versioned block of collaboration rules that the
// workbench keeps in the agents' global instruction files (Claude Code's
// CLAUDE.md, Codex's AGENTS.md) between two markers, leaving everything the
// user wrote around it untouched.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/instance.h"
#include "platform/settings_store.h"
#include "base/json.h"
#include "base/result.h"
#include "app/setting_decls.h"

namespace brinvel::app {

inline constexpr const char* kGuidanceBegin = "<!-- BRINVEL:GUIDANCE:BEGIN";
inline constexpr const char* kGuidanceEnd = "<!-- BRINVEL:GUIDANCE:END -->";
inline constexpr std::uint32_t kGuidanceVersion = 6;

enum class GuidanceKind { ClaudeCode, Codex, Cursor };

// The kind as the interface sends it: "claude_code", or {"claude_code": ...}.
Result<GuidanceKind> resolve_guidance_target(const Json& value);
std::string guidance_kind_name(GuidanceKind kind);
std::optional<stdfs::path> guidance_file_name(const InstanceState& state, GuidanceKind kind);
std::string guidance_body(GuidanceKind kind);
// "{begin} v6 -->\n{body trimmed}\n{end}"
std::string guidance_block(std::string_view body);
// Byte offsets [begin, end) of the block, or nullopt.
std::optional<std::pair<size_t, size_t>> find_guidance_markers(std::string_view text);
// "missing", "no_block", "up_to_date" or "outdated", with the file's content.
std::pair<std::string, std::optional<std::string>> read_guidance_state(const stdfs::path& file);
// Eight lower-case hex digits of the SHA-256 of the kind's body.
std::string guidance_fingerprint(GuidanceKind kind);
std::string guidance_signature();

struct GuidanceTarget {
  std::string guidancePath;
  std::string state;
  std::optional<std::string> currentContent;
  static constexpr auto fields =
      std::make_tuple(field("guidancePath", &GuidanceTarget::guidancePath), field("state", &GuidanceTarget::state),
                      field("currentContent", &GuidanceTarget::currentContent));
};
struct GuidanceOutdatedItem {
  std::string kind, label, guidancePath;
  static constexpr auto fields =
      std::make_tuple(field("kind", &GuidanceOutdatedItem::kind), field("label", &GuidanceOutdatedItem::label),
                      field("guidancePath", &GuidanceOutdatedItem::guidancePath));
};
struct GuidanceUpdateNotice {
  bool shouldPrompt = false;
  std::string signature;
  std::vector<GuidanceOutdatedItem> outdated;
  static constexpr auto fields = std::make_tuple(field("shouldPrompt", &GuidanceUpdateNotice::shouldPrompt),
                                                 field("signature", &GuidanceUpdateNotice::signature),
                                                 field("outdated", &GuidanceUpdateNotice::outdated));
};

Result<GuidanceTarget> guidance_target(const InstanceState& state, GuidanceKind kind);
Result<std::string> apply_guidance(const InstanceState& state, GuidanceKind kind,
                                                const std::string& guidance_path, const std::string& body);
GuidanceUpdateNotice guidance_update_notice(const InstanceState& state, platform::SettingsStore* store);
Status<> dismiss_guidance_notice(platform::SettingsStore& store, const std::string& signature);

}  // namespace brinvel::app
