/*
 * Runs the registered OAuth reconciliation when asked, and does nothing while no reconciler is in
 * the managed state.
 */
#include "app/oauth_refresh.h"

#include "base/log.h"

namespace brinvel::app {

void refresh_oauth_on_focus(shell::AppHandle& app) {
  auto reconciler = app.state().try_get<OAuthReconciler>();
  if (!reconciler) return;
  auto r = reconciler->reconcile_oauth();
  if (!r.ok()) log::warn("brinvel_lib", "Focused reconcile_oauth 失败: " + r.error().text());
}

}  // namespace brinvel::app
