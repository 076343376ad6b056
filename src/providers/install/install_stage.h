#pragma once
// The steps an install marks in its progress events, shared by every
// installer of the program: the agents' tools here and Node.js and the agents
// on a connected host. One list, so the interface moves every install's bar
// by the same words.
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"

namespace brinvel::providers {

// The step of an install a progress line marks. The interface moves its bar
// by the stage's word, not by the line, whose words are for reading (and
// change with the language); the output of the programs run (npm, the
// vendors' scripts, a host's package manager) marks no step.
enum class InstallStage {
  Npm,           // the npm that will run was found
  Prefix,        // where npm puts global packages, or that it could not say
  Proxy,         // the script is fetched through the proxy
  Checking,      // what is installed now
  OwnPrefix,     // the global prefix is not this user's: their own is taken
  SetupScript,   // a host fetches the Node.js setup script (and what it needs to) and runs it
  Upgrading,     // an OpenCode of its own script upgrades itself instead
  Installing,    // npm, the script or a host's package manager runs
  Retrying,      // npm failed and runs once more with --force
  RetrySkipped,  // npm failed in a way --force does not help
  Interrupted,   // the failed install removed the old version: it is put back
  Warning,       // installed, but not where the PATH finds it first
  Restored,      // the old version is back
  RestoreFailed, // the old version could not be put back
  Done,
  Failed,
};
// The stage's word in the events ("npm", "prefix", "own_prefix", ...).
const char* install_stage_word(InstallStage stage);

// A progress event's payload: the line and the stage it marks (null for the
// output of the programs run).
struct InstallProgressEvent {
  std::string message;
  std::optional<std::string> stage;
  static constexpr auto fields = std::make_tuple(field("message", &InstallProgressEvent::message),
                                                 field("stage", &InstallProgressEvent::stage));
};
InstallProgressEvent install_progress_event(std::optional<InstallStage> stage, const std::string& message);

}  // namespace brinvel::providers
