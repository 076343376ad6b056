#pragma once
// One event through one channel: the message text from the channel's template
// or the event's own, then an HTTP POST with the kind's body and signature, or
// an e-mail through the channel's SMTP server. One attempt, with time limits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "desktop/notification_config.h"

namespace brinvel::desktop {

// The event's label: "回答完成" for "answer_done", the event text itself when unknown.
std::string event_label(std::string_view event);
// The built-in template of an event (lines joined by line feeds).
std::string builtin_template(std::string_view event);
// Placeholders filled; a blank preview takes its lines with it; trailing white space removed.
std::string render_notification_text(const NotificationConfig& channel, const NotificationPayload& payload);

// Base64 of HMAC-SHA256(key, message).
std::string hmac_sha256_base64(std::string_view key, std::string_view message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

struct SmtpAddress {
  bool implicit_tls = false;
  std::string account;
  std::string host;
  std::uint16_t port = 0;
  std::string recipient;
};
// "smtp[s]://account[:x]@host[:port][/][?to=...]"; failures are InvalidInput.
Result<SmtpAddress> parse_smtp_address(std::string_view url);

struct WebhookRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// The request of a webhook kind at a given time (the signatures carry it).
Result<WebhookRequest> build_webhook_request(const NotificationConfig& channel, const std::string& text,
                                             const NotificationPayload& payload,
                                             std::chrono::system_clock::time_point now);

struct SendOptions {
  std::chrono::milliseconds http_timeout{10000};
  std::chrono::seconds smtp_command_timeout{60};
  // An authority for the SMTP server's certificate besides the system's (tests).
  std::optional<std::string> smtp_ca_file;
};

// The HTTP status of the webhook's answer, or 250 for an e-mail.
Result<std::uint16_t> send_notification(const NotificationConfig& channel, const NotificationPayload& payload,
                                        const SendOptions& options = {});

}  // namespace brinvel::desktop
