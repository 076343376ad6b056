#pragma once
// The desktop services reached over D-Bus (GIO, no toolkit): the notification
// service. The keep-awake inhibitors live in keepawake.h's factory.
#include <memory>
#include <string>

#include "desktop/notification_dispatch.h"

namespace brinvel::desktop {

// org.freedesktop.Notifications on the session bus (or the bus at `address`).
// A notice that cannot be shown is lost without a word, as the desktop's own
// notices are; the call waits at most a few seconds.
std::shared_ptr<DesktopNotifier> make_dbus_notifier(std::string address = "");

}  // namespace brinvel::desktop
