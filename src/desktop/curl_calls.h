#pragma once
// The two network calls of the notification channels, on libcurl: one JSON
// POST to a webhook and one mail handed to an SMTP server. Both have time
// limits and never retry; failures carry libcurl's description and never the
// password. The POST goes through the shared HTTP client.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brinvel::desktop {

struct HttpReply {
  long status = 0;
  std::string body;
};

// Failure text: libcurl's description of why no answer came.
Result<HttpReply> http_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body, std::chrono::milliseconds timeout);

struct SmtpSend {
  bool implicit_tls = false;  // smtps: TLS from the first byte; else STARTTLS is required
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string mail_from;  // bare address
  std::string rcpt_to;    // bare address
  std::string message;    // the whole message, CRLF line ends
  // Certificates are always verified against the host name; a test names its own authority.
  std::optional<std::string> ca_file;
  std::chrono::seconds command_timeout{60};
};

// Failure text: libcurl's description (connection, TLS, authentication, rejection).
Status<> smtp_send(const SmtpSend& mail);

}  // namespace brinvel::desktop
