#pragma once
// The refresh of Claude Code's OAuth profiles that a focus gain of the main
// window triggers. The API-profile subsystem implements the reconciliation
// and registers it as managed state; until it does, a focus gain refreshes
// nothing.
#include "base/result.h"
#include "shell/app_handle.h"

namespace brinvel::app {

class OAuthReconciler {
 public:
  virtual ~OAuthReconciler() = default;
  // Brings the OAuth profiles in line with the newest credentials on disk and in the vault.
  virtual Status<> reconcile_oauth() = 0;
};

// Runs the registered reconciliation; a failure is logged as
// "Focused reconcile_oauth 失败: {}".
void refresh_oauth_on_focus(shell::AppHandle& app);

}  // namespace brinvel::app
