#include "providers/install/install_stage.h"

namespace brinvel::providers {

const char* install_stage_word(InstallStage stage) {
  switch (stage) {
    case InstallStage::Npm: return "npm";
    case InstallStage::Prefix: return "prefix";
    case InstallStage::Proxy: return "proxy";
    case InstallStage::Checking: return "checking";
    case InstallStage::OwnPrefix: return "own_prefix";
    case InstallStage::SetupScript: return "setup_script";
    case InstallStage::Upgrading: return "upgrading";
    case InstallStage::Installing: return "installing";
    case InstallStage::Retrying: return "retrying";
    case InstallStage::RetrySkipped: return "retry_skipped";
    case InstallStage::Interrupted: return "interrupted";
    case InstallStage::Warning: return "warning";
    case InstallStage::Restored: return "restored";
    case InstallStage::RestoreFailed: return "restore_failed";
    case InstallStage::Done: return "done";
    case InstallStage::Failed: return "failed";
  }
  return "failed";
}

InstallProgressEvent install_progress_event(std::optional<InstallStage> stage, const std::string& message) {
  InstallProgressEvent e;
  e.message = message;
  if (stage) e.stage = install_stage_word(*stage);
  return e;
}

}  // namespace brinvel::providers
