#include "platform/jobs.h"

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "base/log.h"

namespace brinvel::platform {

void housekeeping_pass(const StatementRunner& run) {
  constexpr const char* target = "brinvel_lib";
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

namespace {
struct HousekeepingLoop : std::enable_shared_from_this<HousekeepingLoop> {
  boost::asio::steady_timer timer;
  StatementRunner run;
  HousekeepingLoop(Runtime& rt, StatementRunner r) : timer(rt.workers()), run(std::move(r)) {}
  void arm() {
    // A timer rather than a sleeping worker: the pass holds a worker only while it runs.
    timer.expires_after(std::chrono::seconds(3600));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      housekeeping_pass(self->run);
      self->arm();
    });
  }
};
}  // namespace

void start_housekeeping_task(Runtime& runtime, StatementRunner run) {
  std::make_shared<HousekeepingLoop>(runtime, std::move(run))->arm();
}

}  // namespace brinvel::platform
