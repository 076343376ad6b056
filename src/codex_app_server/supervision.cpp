#include <sstream>

#include "base/log.h"
#include "codex_app_server/connection.h"

namespace brinvel::codex_app_server {

namespace {

std::string exit_code_text(std::optional<int> code) {
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}
std::string secs_text(json_rpc::Clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  std::ostringstream o;
  o.setf(std::ios::fixed);
  o.precision(1);
  o << static_cast<double>(ms) / 1000.0 << "s";
  return o.str();
}

}  // namespace

AppServerService::~AppServerService() {
  std::shared_ptr<Supervisor> sup;
  {
    std::lock_guard lk(sup_mu_);
    sup = std::move(supervisor_);
  }
  if (sup) sup->stop();
}

void AppServerService::start() {
  std::weak_ptr<AppServerService> weak = shared_from_this();
  // The plan holds the service only while one of its rules runs.
  auto sup = std::make_shared<Supervisor>(Supervisor::Plan{
      [weak](std::uint32_t) -> std::optional<std::chrono::milliseconds> {
        auto self = weak.lock();
        return self ? self->restart_delay() : std::nullopt;
      },
      [weak](std::uint32_t) {
        auto self = weak.lock();
        return self ? self->restart_once() : Supervisor::Start::Fatal;
      },
      [weak](std::uint32_t) {
        if (auto self = weak.lock()) self->restarts_given_up();
      }});
  std::lock_guard lk(sup_mu_);
  supervisor_ = std::move(sup);
}

void AppServerService::notify_supervisor_exit(std::uint64_t generation, std::optional<int> code) {
  std::shared_ptr<Supervisor> sup;
  {
    std::lock_guard lk(sup_mu_);
    sup = supervisor_;
  }
  if (!sup) return;
  if (sup->stopped()) {
    log::warn(kTarget, "[codex-appserver] supervisor 已停止，无法自动恢复（generation=" + std::to_string(generation) + "）");
    return;
  }
  if (take_exited(generation, code)) sup->trigger();
}

bool AppServerService::take_exited(std::uint64_t generation, std::optional<int> code) {
  std::lock_guard start(start_mu_);
  // The exit of a connection that was replaced meanwhile restarts nothing.
  if (generation != current_generation()) return false;
  std::shared_ptr<Connection> taken;
  {
    std::lock_guard lk(conn_mu_);
    taken = std::move(conn_);
  }
  std::vector<std::string> tail;
  json_rpc::Clock::duration uptime{};
  if (taken) {
    tail = taken->client->stderr_tail();
    uptime = std::chrono::steady_clock::now() - taken->connected_at;
  }
  bool early = uptime < deps_.early_death;
  log::warn(kTarget, "[codex-appserver] 子进程退出（code=" + exit_code_text(code) + "，存活 " + secs_text(uptime) +
                         (early ? "，判定为起来就死" : "") + "）" +
                         (tail.empty() ? std::string() : "，最近 stderr: " + join_texts(tail, " | ")));
  {
    std::lock_guard lk(state_mu_);
    pending_.clear();
    pending_order_.clear();
    last_error_ = "app-server 退出（code=" + exit_code_text(code) + "）";
    if (!early) consecutive_failures_ = 0;
    else if (consecutive_failures_ < UINT32_MAX) consecutive_failures_++;
  }
  emit_status();
  return true;
}

std::optional<std::chrono::milliseconds> AppServerService::restart_delay() {
  std::lock_guard lk(state_mu_);
  // Three failed starts or early deaths in a row: the supervisor gives up.
  if (consecutive_failures_ >= 3) return std::nullopt;
  return deps_.backoff_unit * (consecutive_failures_ + 1);
}

void AppServerService::restarts_given_up() {
  std::uint32_t n;
  {
    std::lock_guard lk(state_mu_);
    n = consecutive_failures_;
  }
  log::error(kTarget, "[codex-appserver] 连续 " + std::to_string(n) + " 次启动失败/起来就死，停止重试");
  {
    std::lock_guard lk(state_mu_);
    if (!degraded_reason_)
      degraded_reason_ = "连续 " + std::to_string(n) + " 次启动后未能稳定运行：" + last_error_.value_or("无更多信息");
  }
  emit_status();
}

Supervisor::Start AppServerService::restart_once() {
  {
    std::lock_guard start(start_mu_);
    // A request during the wait may have started a child already.
    {
      std::lock_guard lk(conn_mu_);
      if (conn_ && conn_->client->is_alive()) return Supervisor::Start::Up;
    }
    auto s = spawn_appserver();
    if (!s.ok()) {
      log::warn(kTarget, "[codex-appserver] 自动重启失败: " + s.error().text());
      return Supervisor::Start::Failed;
    }
    std::lock_guard lk(state_mu_);
    if (restarts_ < UINT32_MAX) restarts_++;
  }
  resume_known_threads();
  emit_status();
  return Supervisor::Start::Up;
}

Result<AppServerStatus> AppServerService::restart() {
  std::unique_lock start(start_mu_);
  std::shared_ptr<Connection> old;
  {
    std::lock_guard lk(conn_mu_);
    old = std::move(conn_);
  }
  if (old) {
    auto s = old->client->shutdown(std::chrono::milliseconds(3000));
    if (!s.ok()) log::warn(kTarget, "[codex-appserver] 关闭旧连接时出错（忽略）: " + s.error().text());
  }
  {
    std::lock_guard lk(state_mu_);
    degraded_reason_.reset();
    consecutive_failures_ = 0;
    last_error_.reset();
    pending_.clear();
    pending_order_.clear();
  }
  TRY(spawn_appserver());
  resume_known_threads();
  start.unlock();
  return status();
}

void AppServerService::stop_at_exit() {
  std::shared_ptr<Supervisor> sup;
  {
    std::lock_guard lk(sup_mu_);
    sup = supervisor_;
  }
  // After this no restart runs, so the child taken below is the last one.
  if (sup) sup->stop();
  std::shared_ptr<Connection> taken;
  {
    std::lock_guard lk(conn_mu_);
    taken = std::move(conn_);
  }
  if (!taken) return;
  log::info(kTarget, "[codex-appserver] 应用退出，收掉 app-server（pid=" + std::to_string(taken->pid) + "）");
  (void)taken->client->kill();
  // The child's last batches (its exit among them) still go to the
  // interface from their own thread; the application is torn down after
  // this step, so it waits for that thread, as long as a child killed takes
  // to be seen gone.
  if (taken->batches_done.valid() &&
      taken->batches_done.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
    log::warn(kTarget, "[codex-appserver] app-server 的事件线程 3 秒内未结束");
}

}  // namespace brinvel::codex_app_server
