#pragma once
// The steps an install marks in its progress events, shared by every
// installer of the program: the agents' tools here and Node.js and the agents
// on a connected host. One list, so the interface moves every install's bar
// by the same words.
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "base/json.h"

namespace brinvel::providers {

// The step of an install a progress line marks. The interface moves its bar
// by the stage's word, not by the line, whose words are for reading (and
// change with the language); the output of the programs run (npm, the
// vendors' scripts, a host's package manager) marks no step. Each stage is
// declared once, in kInstallStages below: its word and how far the bar
// stands when it is marked reach the interface's generated types
// (`brinvel-invoke --list-event-types`, tools/gen_ui_api.py).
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
  Count,  // not a stage: how many there are (a new stage goes above)
};

struct InstallStageDecl {
  InstallStage stage;
  // The stage's word in the events.
  const char* word;
  // How far the install has come when the stage is marked (0 to 1): where
  // the interface's bar stands. Stages come in this order; a stage may share
  // its place with the one before (one install takes one of them).
  double reached;
};

inline constexpr InstallStageDecl kInstallStages[] = {
    {InstallStage::Npm, "npm", 0.1},
    {InstallStage::Prefix, "prefix", 0.15},
    {InstallStage::Proxy, "proxy", 0.15},
    {InstallStage::Checking, "checking", 0.2},
    {InstallStage::OwnPrefix, "own_prefix", 0.25},
    {InstallStage::SetupScript, "setup_script", 0.25},
    {InstallStage::Upgrading, "upgrading", 0.3},
    {InstallStage::Installing, "installing", 0.3},
    {InstallStage::Retrying, "retrying", 0.6},
    {InstallStage::RetrySkipped, "retry_skipped", 0.75},
    {InstallStage::Interrupted, "interrupted", 0.8},
    {InstallStage::Warning, "warning", 0.9},
    {InstallStage::Restored, "restored", 0.95},
    {InstallStage::RestoreFailed, "restore_failed", 0.95},
    {InstallStage::Done, "done", 1},
    {InstallStage::Failed, "failed", 1},
};

// Every stage declared, each in its enum's place: a stage added to the enum
// without its row fails to compile here.
consteval bool install_stages_complete() {
  constexpr auto n = sizeof(kInstallStages) / sizeof(kInstallStages[0]);
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<std::size_t>(kInstallStages[i].stage) != i || kInstallStages[i].reached < 0 ||
        kInstallStages[i].reached > 1)
      return false;
  return static_cast<std::size_t>(InstallStage::Count) == n;
}
static_assert(install_stages_complete(), "each InstallStage has its row in kInstallStages, in the enum's order");

// The stage's word in the events ("npm", "prefix", "own_prefix", ...).
constexpr const char* install_stage_word(InstallStage stage) {
  return kInstallStages[static_cast<std::size_t>(stage)].word;
}

// A progress event's payload: the line and the stage it marks (null for the
// output of the programs run).
struct InstallProgressEvent {
  FailureText message{""};
  std::optional<std::string> stage;
  static constexpr auto fields = std::make_tuple(field("message", &InstallProgressEvent::message),
                                                 field("stage", &InstallProgressEvent::stage));
};
InstallProgressEvent install_progress_event(std::optional<InstallStage> stage, const FailureText& message);

}  // namespace brinvel::providers
