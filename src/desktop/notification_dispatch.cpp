/*
 * Takes one event, picks its targets and turns the outcome into a count, log lines and perhaps a
 * desktop notice. dispatch_notification_event reads the switches first, sends to the subscribed
 * channels one after another, and turns to the desktop last, because it must know by then whether
 * an e-mail got through. test_notification goes straight to one channel and looks at neither
 * switches nor subscriptions. The installed notifier is shared by the whole process behind a
 * mutex; callers get their own shared_ptr, so show() runs outside the lock.
 */
#include "desktop/notification_dispatch.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "database/settings.h"
#include "desktop/setting_decls.h"
#include "desktop/text_util.h"

namespace brinvel::desktop {

namespace {

std::mutex g_notifier_mu;
std::shared_ptr<DesktopNotifier> g_notifier;  // guarded by g_notifier_mu; set once

// Events whose desktop body carries a line with title and elapsed time above the preview; the
// others show the preview alone.
bool is_session_event(std::string_view e) {
  return e == "answer_done" || e == "session_error" || e == "long_running" || e == "idle_waiting_input";
}

ChannelSender default_sender() {
  return [](const NotificationConfig& c, const NotificationPayload& p) { return send_notification(c, p); };
}

}  // namespace

bool install_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier) {
  std::lock_guard lock(g_notifier_mu);
  if (g_notifier) return false;
  g_notifier = std::move(notifier);
  return true;
}

std::shared_ptr<DesktopNotifier> installed_desktop_notifier() {
  std::lock_guard lock(g_notifier_mu);
  return g_notifier;
}

std::string desktop_title(const NotificationPayload& p) {
  std::string label = event_label(p.event);
  auto provider = text::trim(p.provider);
  if (provider.empty()) return label;
  return label + " · " + std::string(provider);
}

std::string desktop_body(const NotificationPayload& p) {
  std::string title = cut_with_ellipsis(text::trim(p.session_title), 16);
  std::string_view preview = text::trim(p.message_preview);
  // With no preview the body is a single line of title and path, whatever the event.
  if (preview.empty()) return title + " · " + std::string(text::trim(p.project_path));
  std::string body = cut_with_ellipsis(preview, 180);
  if (!is_session_event(p.event)) return body;
  auto elapsed = text::trim(p.elapsed);
  // An elapsed time of "-" counts as none: title "Fix" with "2m" gives "Fix · 2m", with "-" just
  // "Fix".
  std::string head = elapsed.empty() || elapsed == "-" ? title : title + " · " + std::string(elapsed);
  if (text::trim(head).empty()) return body;
  return head + "\n" + body;
}

Result<std::uint64_t> dispatch_notification_event(const db::Database& db, const NotificationPayload& payload,
                                                  const DispatchDeps& deps) {
  TRY_ASSIGN(bool master, db::read_setting(db.conn, kNotificationsEnabled));
  TRY_ASSIGN(bool desktop_switch, db::read_setting(db.conn, kNotificationsDesktop));
  // The payload's own flag overrides both switches, so true asks for a notice even while the
  // master switch is off; the channels still follow the master.
  bool want_desktop = payload.desktop ? *payload.desktop : master && desktop_switch;
  std::vector<NotificationConfig> channels;
  if (master) {
    TRY_ASSIGN(channels, list_enabled_channels(db));
  }
  ChannelSender send = deps.send ? deps.send : default_sender();
  std::uint64_t count = 0;
  bool emailed = false;
  for (const auto& c : channels) {
    // A "test" event skips the subscription check and goes to each enabled channel.
    if (payload.event != "test" && std::find(c.events.begin(), c.events.end(), payload.event) == c.events.end())
      continue;
    auto r = send(c, payload);
    if (r.ok()) {
      ++count;
      if (is_email_channel(c.provider)) emailed = true;
    } else {
      log::warn(kNotifyTarget,
                "[通知] 发送失败 (id=" + std::to_string(c.id) + " provider=" + c.provider + "): " + r.error().text());
    }
  }
  if (want_desktop && !emailed) {
    auto notifier = deps.notifier ? deps.notifier : installed_desktop_notifier();
    if (!notifier)
      log::debug(kNotifyTarget, "[通知] AppHandle 未就绪，跳过系统通知");
    else
      notifier->show(desktop_title(payload), desktop_body(payload));
  }
  return count;
}

NotificationSendResult test_notification(const db::Database& db, const NotificationConfig& config,
                                         const ChannelSender& send) {
  NotificationConfig channel = config;
  // The mask cannot log in anywhere, so the secret is fetched from the saved row. It may still be
  // sealed; send_email opens it.
  if (channel.secret == kSecretMask && channel.id > 0) {
    auto stored = load_notification_config(db, channel.id);
    if (stored.ok() && *stored) channel.secret = (*stored)->secret;
  }
  NotificationPayload p;
  p.event = "test";
  p.session_title = "测试消息";
  p.project_path = "\u2014";
  p.elapsed = "\u2014";
  p.message_preview = std::string("这是一条来自岚序 Brinvel 的测试通知。你能看到它，说明") +
                      (is_email_channel(channel.provider) ? "邮件" : "Webhook") + "通道配置正常。";
  auto start = std::chrono::steady_clock::now();
  auto r = send ? send(channel, p) : send_notification(channel, p);
  NotificationSendResult out;
  out.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  if (r.ok()) {
    out.ok = true;
    out.status = *r;
  } else {
    out.error = r.error().text();
  }
  return out;
}

}  // namespace brinvel::desktop
