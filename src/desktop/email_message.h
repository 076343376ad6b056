#pragma once
// The e-mail of a notification: a MIME message with a plain-text part (the
// rendered text as it is) and an HTML card, built in memory for the SMTP send.
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/notification_config.h"

namespace brinvel::desktop {

struct Mailbox {
  std::string display_name;  // may be empty
  std::string address;       // local@domain
};

struct EmailMessage {
  Mailbox from;
  Mailbox to;
  std::string subject;
  std::string plain_text;
  std::string html;
  // The whole message as sent over SMTP: headers, CRLF line ends, base64 parts.
  std::string wire;
};

// "local@domain", no spaces or angle brackets; the error says what is wrong.
Result<std::string> parse_address(std::string_view text);
// An address, or "Name <address>".
Result<Mailbox> parse_mailbox(std::string_view text);

// The subject: first non-blank line, trimmed, line breaks as blanks, at most 78
// characters and "…"; the fixed fallback when every line is blank.
std::string email_subject(std::string_view rendered);
// The HTML card; `now_text` is the footer time.
std::string email_html(const NotificationPayload& payload, std::string_view now_text);

// From the account, the recipient, the rendered text and the payload.
Result<EmailMessage> build_email_message(std::string_view account, std::string_view recipient,
                                         std::string_view rendered, const NotificationPayload& payload);

}  // namespace brinvel::desktop
