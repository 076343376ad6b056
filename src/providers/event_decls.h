#pragma once
// The events the agent providers send the pages: an install's progress, and
// the tools' versions as their detection starts and ends.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "providers/install/install_stage.h"
#include "shell/event.h"

namespace brinvel::providers {

inline constexpr shell::Event<InstallProgressEvent> kToolInstallProgress{"tool-install-progress"};
inline constexpr shell::Event<InstallProgressEvent> kClaudeInstallProgress{"claude-install-progress"};
// The ids of the tools whose versions are being looked for.
inline constexpr shell::Event<std::vector<std::string>> kToolDetectionStarted{"tool-detection-started"};
// Each tool's id with its version, null where none was found.
inline constexpr shell::Event<std::map<std::string, std::optional<std::string>>> kToolVersionsUpdated{
    "tool-versions-updated"};

inline constexpr shell::EventDecl kProvidersEvents[] = {
    shell::declared(kToolInstallProgress),
    shell::declared(kClaudeInstallProgress),
    shell::declared(kToolDetectionStarted),
    shell::declared(kToolVersionsUpdated),
};

}  // namespace brinvel::providers
