#pragma once
// Two behaviour switches of Claude Code's user settings.json that the
// workbench lets the user flip (artifacts, the online account's connectors),
// what the environment forces, and the one-time notice that points at them.
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "database/database.h"
#include "client_integration/setting_decls.h"

namespace brinvel::client_integration {

inline constexpr const char* kBehaviorNoticeVersion = "1";

struct ArtifactPolicy {
  bool enabled = true;
  std::string source = "default";
  bool writable = true;
  std::string settingsPath;
  static constexpr auto fields =
      std::make_tuple(field("enabled", &ArtifactPolicy::enabled), field("source", &ArtifactPolicy::source),
                      field("writable", &ArtifactPolicy::writable), field("settingsPath", &ArtifactPolicy::settingsPath));
};

struct ConnectorsPolicy {
  bool enabled = true;
  std::string source = "default";
  bool envGatePresent = false;
  std::string settingsPath;
  static constexpr auto fields = std::make_tuple(
      field("enabled", &ConnectorsPolicy::enabled), field("source", &ConnectorsPolicy::source),
      field("envGatePresent", &ConnectorsPolicy::envGatePresent), field("settingsPath", &ConnectorsPolicy::settingsPath));
};

struct BehaviorNotice {
  bool shouldPrompt = false;
  std::string version = kBehaviorNoticeVersion;
  static constexpr auto fields =
      std::make_tuple(field("shouldPrompt", &BehaviorNotice::shouldPrompt), field("version", &BehaviorNotice::version));
};

// CLAUDE_CODE_DISABLE_ARTIFACT set to something other than "", "0" or "false".
bool artifact_env_override();

Result<ArtifactPolicy> read_claude_artifact_policy();
Result<ConnectorsPolicy> read_claude_connectors_policy();
// A settings file that is not a JSON object is refused and left as it is.
Result<ArtifactPolicy> set_claude_artifact_policy(bool allow);
Result<ConnectorsPolicy> set_claude_connectors_policy(bool allow);

BehaviorNotice get_claude_behavior_notice(const db::Database& db);
Status<> dismiss_claude_behavior_notice(const db::Database& db, const std::string& version);

}  // namespace brinvel::client_integration
