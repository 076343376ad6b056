/*
 * Sends a webhook request through the shared HTTP client and a mail through a libcurl handle of
 * its own. The mail path loads the library first, sets up one easy handle, lets feed stream the
 * message from memory and runs the transfer on the calling thread. A failed transfer becomes text
 * in describe and passes through scrub before it leaves.
 */
#include "desktop/curl_calls.h"

#include "base/curl_lazy.h"
#include "base/http.h"

#include <cstring>
#include <memory>

namespace brinvel::desktop {

namespace {

// The loaded library; smtp_send has checked that it loaded.
const curl_lazy::Api& mail_curl() { return *curl_lazy::api(); }

// Reading position kept between calls of feed. It borrows the string, so the mail must stay alive
// until easy_perform returns.
struct Upload {
  const std::string* data;
  size_t pos = 0;
};

size_t feed(char* out, size_t size, size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  size_t left = u->data->size() - u->pos;
  // Bounded by both the buffer and the rest of the message: 100 bytes with a 64-byte buffer go out
  // as 64, then 36, and a further call returns 0, which libcurl takes as the end of the data.
  size_t take = std::min(left, size * n);
  std::memcpy(out, u->data->data() + u->pos, take);
  u->pos += take;
  return take;
}

std::string describe(CURLcode rc, const char* buf) {
  std::string s = mail_curl().easy_strerror(rc);
  if (buf && *buf) s += ": " + std::string(buf);
  return s;
}

// Never let a password travel inside a description.
std::string scrub(std::string text, const std::string& secret) {
  // An empty secret matches at every position, so without this return the loop would insert stars
  // forever.
  if (secret.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(secret, pos)) != std::string::npos) text.replace(pos, secret.size(), "***");
  return text;
}

using Easy = std::unique_ptr<CURL, decltype(curl_lazy::Api::easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(curl_lazy::Api::slist_free_all)>;

}  // namespace

Result<HttpReply> http_post(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body, std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = headers;
  request.body = body;
  request.timeout = timeout;
  auto answer = http::send(request);
  // The status is not judged here: a reply that send yields as a value goes back with its status
  // for the caller to weigh.
  if (!answer.ok()) return err(answer.error().message);
  return HttpReply{answer.value().status, std::move(answer.value().body)};
}

Status<> smtp_send(const SmtpSend& mail) {
  std::optional<FailureText> unloaded;
  // Must come before any use of mail_curl(), which dereferences the library pointer unchecked.
  if (!curl_lazy::api(&unloaded)) return err(*unloaded);
  Easy h(mail_curl().easy_init(), mail_curl().easy_cleanup);
  if (!h) return err("curl_easy_init failed");
  std::string url =
      std::string(mail.implicit_tls ? "smtps://" : "smtp://") + mail.host + ":" + std::to_string(mail.port);
  // libcurl does not copy this list, so it has to outlive the transfer.
  List rcpt(mail_curl().slist_append(nullptr, ("<" + mail.rcpt_to + ">").c_str()), mail_curl().slist_free_all);
  std::string from = "<" + mail.mail_from + ">";
  Upload upload{&mail.message};
  // Starts zeroed so that describe adds no detail when libcurl writes none.
  char errbuf[CURL_ERROR_SIZE] = {0};
  mail_curl().easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  mail_curl().easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // TLS or nothing: a server that does not offer STARTTLS fails the send.
  mail_curl().easy_setopt(h.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  mail_curl().easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  mail_curl().easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  if (mail.ca_file) mail_curl().easy_setopt(h.get(), CURLOPT_CAINFO, mail.ca_file->c_str());
  mail_curl().easy_setopt(h.get(), CURLOPT_USERNAME, mail.user.c_str());
  mail_curl().easy_setopt(h.get(), CURLOPT_PASSWORD, mail.password.c_str());
  mail_curl().easy_setopt(h.get(), CURLOPT_MAIL_FROM, from.c_str());
  mail_curl().easy_setopt(h.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  mail_curl().easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  mail_curl().easy_setopt(h.get(), CURLOPT_READFUNCTION, feed);
  mail_curl().easy_setopt(h.get(), CURLOPT_READDATA, &upload);
  mail_curl().easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.message.size()));
  mail_curl().easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // A command that waits longer than the limit with nothing moving ends the send.
  mail_curl().easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, static_cast<long>(mail.command_timeout.count()));
  mail_curl().easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  mail_curl().easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(mail.command_timeout.count()));
  // Caps the whole send, even one that keeps moving: the default limit of 60 s gives 300 s.
  mail_curl().easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(mail.command_timeout.count() * 5));
  mail_curl().easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = mail_curl().easy_perform(h.get());
  if (rc != CURLE_OK) return err(scrub(describe(rc, errbuf), mail.password));
  return ok_unit();
}

}  // namespace brinvel::desktop
