#include "desktop/keepawake.h"

#include "base/log.h"

namespace brinvel::desktop {

Status<> KeepAwakeState::acquire(const std::string& session_id) {
  std::lock_guard lock(mu_);
  holders_.insert(session_id);
  // Joining is enough only while something keeps the machine awake: after a
  // refused request the next holder asks again and hears the truth.
  if (handle_) {
    log::debug(kKeepAwakeTarget,
               "[keepawake] session=" + session_id + " joined holders (count=" + std::to_string(holders_.size()) + ")");
    return ok_unit();
  }
  Result<std::unique_ptr<InhibitHandle>> got = err("no keep-awake facility");
  if (facility_) {
    try {
      got = facility_->inhibit(kKeepAwakeReason, kKeepAwakeApp);
    } catch (const std::exception& e) {
      got = err(e.what());
    }
  }
  if (!got.ok()) return err("申请 wake lock 失败: " + got.error().text());
  if (!*got) return err("申请 wake lock 失败: no inhibitor");
  handle_ = std::move(*got);
  log::info(kKeepAwakeTarget, "[keepawake] acquired by session=" + session_id);
  return ok_unit();
}

void KeepAwakeState::release(const std::string& session_id) {
  std::lock_guard lock(mu_);
  if (holders_.erase(session_id) == 0) return;
  if (!holders_.empty()) {
    log::debug(kKeepAwakeTarget, "[keepawake] session=" + session_id +
                                     " left holders (remaining=" + std::to_string(holders_.size()) + ")");
    return;
  }
  handle_.reset();
  log::info(kKeepAwakeTarget, "[keepawake] released (last holder=" + session_id + ")");
}

void KeepAwakeState::release_all() {
  std::lock_guard lock(mu_);
  holders_.clear();
  if (handle_) {
    handle_.reset();
    log::info(kKeepAwakeTarget, "[keepawake] released at exit");
  }
}

size_t KeepAwakeState::holder_count() const {
  std::lock_guard lock(mu_);
  return holders_.size();
}

bool KeepAwakeState::inhibited() const {
  std::lock_guard lock(mu_);
  return handle_ != nullptr;
}

std::size_t AgentWorkKeepAwake::check() {
  std::size_t working = 0;
  for (const auto& probe : probes_) working += probe();
  std::lock_guard lock(mu_);
  if (working > 0 && !holding_) {
    // A refused request still counts as holding: the holder must leave
    // before the next request can be made.
    holding_ = true;
    auto got = state_->acquire(kAgentWorkHolder);
    if (!got.ok()) log::warn(kKeepAwakeTarget, "[keepawake] " + got.error().text());
  } else if (working == 0 && holding_) {
    holding_ = false;
    state_->release(kAgentWorkHolder);
  }
  return working;
}

bool AgentWorkKeepAwake::holding() const {
  std::lock_guard lock(mu_);
  return holding_;
}

void WorkProbes::add(AgentWorkKeepAwake::Probe probe) {
  std::lock_guard lock(mu_);
  probes_.push_back(std::move(probe));
}

std::size_t WorkProbes::count() const {
  std::vector<AgentWorkKeepAwake::Probe> probes;
  {
    // A probe asks its subsystem, which may take its own locks: not under ours.
    std::lock_guard lock(mu_);
    probes = probes_;
  }
  std::size_t n = 0;
  for (const auto& probe : probes) n += probe();
  return n;
}

std::size_t WorkProbes::size() const {
  std::lock_guard lock(mu_);
  return probes_.size();
}

std::shared_ptr<WorkProbes> work_probes(shell::StateRegistry& state) {
  // A second registration is dropped: every caller gets the first one made.
  state.manage(std::make_shared<WorkProbes>());
  return state.try_get<WorkProbes>();
}

}  // namespace brinvel::desktop
