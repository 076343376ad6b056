/*
 * Turns a message and an optional stage into a progress event's payload, using the stage's
 * declared word.
 */
#include "providers/install/install_stage.h"

namespace brinvel::providers {

InstallProgressEvent install_progress_event(std::optional<InstallStage> stage, const FailureText& message) {
  InstallProgressEvent e;
  e.message = message;
  if (stage) e.stage = install_stage_word(*stage);
  return e;
}

}  // namespace brinvel::providers
