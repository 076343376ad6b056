/*
 * Pairs each waiting request with its answer through a map of slots under one mutex. A Pending
 * adds its slot when made and erases it when destroyed; in between, an answer fills the slot and
 * wakes the waiter.
 */
#include "gateway/bridge.h"

namespace brinvel::gateway {

ChatBridge::Pending::Pending(ChatBridge& bridge, std::string req_id) : bridge_(bridge), req_id_(std::move(req_id)) {
  std::lock_guard lock(bridge_.mu_);
  // Ids must differ among live requests: a second one with the same id would replace the first's
  // slot.
  bridge_.slots_[req_id_] = std::make_shared<Slot>();
}

ChatBridge::Pending::~Pending() {
  std::lock_guard lock(bridge_.mu_);
  bridge_.slots_.erase(req_id_);
}

BridgeOutcome ChatBridge::Pending::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(bridge_.mu_);
  auto slot = bridge_.slots_.at(req_id_);
  if (!bridge_.cv_.wait_for(lock, timeout, [&] { return slot->outcome.has_value(); }))
    return BridgeOutcome{false, kBridgeTimeoutText};
  return *slot->outcome;
}

bool ChatBridge::answer(const ChatBridgeAck& ack) {
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(ack.req_id);
    // Only the first answer counts; a late one finds nobody waiting.
    if (it == slots_.end() || it->second->outcome) return false;
    it->second->outcome =
        ack.ok ? BridgeOutcome{true, ""} : BridgeOutcome{false, ack.detail.value_or(kBridgeRefusedText)};
  }
  // All waiters share one condition variable, so all wake and each checks its own slot.
  cv_.notify_all();
  return true;
}

std::size_t ChatBridge::waiting() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace brinvel::gateway
