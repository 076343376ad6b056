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
struct PeriodicLoop : std::enable_shared_from_this<PeriodicLoop> {
  boost::asio::steady_timer timer;
  std::chrono::seconds period;
  std::function<void()> run;
  PeriodicLoop(Runtime& rt, std::chrono::seconds p, std::function<void()> r)
      : timer(rt.workers()), period(p), run(std::move(r)) {}
  void arm(std::chrono::seconds delay) {
    // A timer rather than a sleeping worker: the job holds a worker only while it runs.
    timer.expires_after(delay);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      self->run();
      self->arm(self->period);
    });
  }
};
}  // namespace

void start_periodic(Runtime& runtime, std::chrono::seconds first_delay, std::chrono::seconds period,
                    std::function<void()> run) {
  std::make_shared<PeriodicLoop>(runtime, period, std::move(run))->arm(first_delay);
}

}  // namespace brinvel::platform
