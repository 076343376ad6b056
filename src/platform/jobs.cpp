/*
 * Runs two independent purges through the caller's statement runner, so a failed trash purge is
 * logged and the audit purge still runs, and wraps the runtime's repeating timer.
 */
#include "platform/jobs.h"

#include <memory>

#include "base/log.h"

namespace brinvel::platform {

void housekeeping_pass(const StatementRunner& run) {
  constexpr const char* target = "brinvel_lib";
  // The SQL appends " day" itself, so "-7" becomes "-7 day"; the audit statement uses its
  // parameter whole and gets "-30 days".
  auto trash = run(kTrashPurgeSql, "-" + std::to_string(kTrashKeepDays));
  if (!trash.ok()) {
    log::error(target, "垃圾桶清理失败: " + trash.error().text());
  } else if (*trash > 0) {
    log::info(target, "垃圾桶自动清理：已永久删除 " + std::to_string(*trash) + " 个超过 7 天的会话");
  }
  auto audit = run(kAuditPurgeSql, "-" + std::to_string(kAuditKeepDays) + " days");
  if (!audit.ok()) {
    log::warn(target, "MCP 审计表清理失败: " + audit.error().text());
  } else if (*audit > 0) {
    log::info(target, "MCP 审计表已清理 " + std::to_string(*audit) + " 行（保留最近 " + std::to_string(kAuditKeepDays) +
                          " 天）");
  }
}

RepeatedTask start_periodic(Runtime& runtime, std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                            std::function<void()> run) {
  return runtime.spawn_every(first_delay, period, std::move(run));
}

}  // namespace brinvel::platform
