#pragma once
// Events to channels: the two switches decide, every enabled channel that
// subscribed gets the event in id order, a failing channel is logged and the
// others still get it, and a desktop notice is shown unless an e-mail already
// told the user. Also the test send of one channel.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "database/database.h"
#include "desktop/notification_config.h"
#include "desktop/notification_send.h"

namespace brinvel::desktop {

// The desktop's notification service (title and body, nothing else).
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual void show(const std::string& title, const std::string& body) = 0;
};

// The process-wide notifier, set once at start-up; the quota monitor and
// other callers without a handle of their own reach it through dispatch.
// Later calls change nothing and return false.
bool install_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier);
std::shared_ptr<DesktopNotifier> installed_desktop_notifier();

struct NotificationSendResult {
  bool ok = false;
  std::optional<std::uint16_t> status;
  std::uint64_t elapsed_ms = 0;
  std::optional<FailureText> error;
  static constexpr auto fields = std::make_tuple(
      field("ok", &NotificationSendResult::ok), field("status", &NotificationSendResult::status),
      field("elapsed_ms", &NotificationSendResult::elapsed_ms), field("error", &NotificationSendResult::error));
};

std::string desktop_title(const NotificationPayload& payload);
std::string desktop_body(const NotificationPayload& payload);

using ChannelSender = std::function<Result<std::uint16_t>(const NotificationConfig&, const NotificationPayload&)>;

struct DispatchDeps {
  ChannelSender send;                         // none: send_notification with its defaults
  std::shared_ptr<DesktopNotifier> notifier;  // none: the installed one
};

// How many channels accepted the event.
Result<std::uint64_t> dispatch_notification_event(const db::Database& db, const NotificationPayload& payload,
                                                  const DispatchDeps& deps = {});

// The fixed test message through one channel; the mask as secret of a saved
// channel stands for its stored password.
NotificationSendResult test_notification(const db::Database& db, const NotificationConfig& config,
                                         const ChannelSender& send = {});

}  // namespace brinvel::desktop
