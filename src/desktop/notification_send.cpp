/*
 * Turns a channel and a payload into one delivery. send_notification renders the text and then
 * splits: e-mail goes through parse_smtp_address, the unsealing of the password,
 * build_email_message and smtp_send, while the other kinds go through build_webhook_request,
 * http_post and handle_reply. Rendering, address parsing and request building use neither network
 * nor clock; the time is passed in, so equal input gives an equal signed request. Failures come
 * back as error results.
 */
#include "desktop/notification_send.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/casefold.h"
#include "base/encoding.h"
#include "base/text.h"
#include "database/secrets.h"
#include "desktop/curl_calls.h"
#include "desktop/email_message.h"
#include "desktop/text_util.h"

namespace brinvel::desktop {

namespace {

using SortedJson = nlohmann::json;  // keys in ascending code-point order, as the robots document

// Invalid UTF-8 in a title or preview is written as U+FFFD; the strict handler, nlohmann's
// default, would throw.
std::string dump(const SortedJson& j) { return j.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string percent_encode_strict(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned so that c >> 4 stays within 0 to 15: '+' is 0x2B, giving 2 and 11,
  // hence "%2B". A negative char would index outside the table.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// UTC, "+00:00", with 0, 3, 6 or 9 fraction digits as the time needs.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative fraction. At -1 ns,
  // secs 0 and frac -1 become -1 and 999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // The shortest exact form wins: 250000000 ns gives ".250", 1500000 ns gives ".001500", and 1
    // ns gives ".000000001".
    if (frac % 1000000 == 0)
      std::snprintf(f, sizeof f, ".%03lld", static_cast<long long>(frac / 1000000));
    else if (frac % 1000 == 0)
      std::snprintf(f, sizeof f, ".%06lld", static_cast<long long>(frac / 1000));
    else
      std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    out += f;
  }
  return out + "+00:00";
}

// Returns the 32 raw digest bytes, which may include zero bytes; the length therefore comes from
// len, and the callers encode the result as Base64 or hex.
std::string hmac_raw(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

Result<std::uint16_t> handle_reply(const HttpReply& r) {
  if (r.status < 200 || r.status > 299)
    return err("HTTP " + std::to_string(r.status) + ": " + first_chars(text::lossy_utf8(r.body), 200));
  std::string body = text::lossy_utf8(r.body);
  // A robot may answer HTTP 200 and still refuse the message in its errcode field, so the status
  // alone is not enough. The test is on the text: a body without errcode passes, one with it needs
  // "errcode":0.
  if (body.find("\"errcode\"") != std::string::npos && body.find("\"errcode\":0") == std::string::npos)
    return err("IM 返回错误: " + first_chars(body, 200));
  return static_cast<std::uint16_t>(r.status);
}

Result<std::uint16_t> send_email(const NotificationConfig& channel, const std::string& text,
                                 const NotificationPayload& payload, const SendOptions& options) {
  TRY_ASSIGN(auto addr, parse_smtp_address(channel.webhook_url));
  // Checked before any connection is made, so a missing password is reported as bad input and not
  // as a failed login.
  if (text::trim(channel.secret).empty()) return AppError::invalid_input("SMTP 密码为空");
  std::string password = channel.secret;
  // A stored password is normally sealed, but a test send can bring one just typed in; only the
  // sealed form is opened.
  if (db::is_encrypted_value(password)) {
    TRY_ASSIGN(password, db::decrypt_secret(password));
  }
  TRY_ASSIGN(auto message, build_email_message(addr.account, addr.recipient, text, payload));
  SmtpSend mail;
  mail.implicit_tls = addr.implicit_tls;
  mail.host = addr.host;
  mail.port = addr.port;
  mail.user = addr.account;
  mail.password = std::move(password);
  mail.mail_from = message.from.address;
  mail.rcpt_to = message.to.address;
  // The addresses are copied out above; the message text is moved, so message.wire must not be
  // read after this.
  mail.message = std::move(message.wire);
  mail.ca_file = options.smtp_ca_file;
  mail.command_timeout = options.smtp_command_timeout;
  auto sent = smtp_send(mail);
  if (!sent.ok()) return err("邮件发送失败: " + sent.error().text());
  // SMTP's code for an accepted message, so that an e-mail reports a number as webhooks do.
  return std::uint16_t{250};
}

}  // namespace

std::string event_label(std::string_view event) {
  if (event == "quota_recovered") return "额度已恢复";
  if (event == "quota_low") return "额度即将用完";
  if (event == "quota_credential") return "凭据即将过期";
  if (event == "answer_done") return "回答完成";
  if (event == "session_error") return "错误退出";
  if (event == "long_running") return "长时间运行";
  if (event == "idle_waiting_input") return "等待输入";
  if (event == "test") return "测试";
  return std::string(event);
}

// The preview placeholder stands after a blank line, which render_notification_text removes along
// with it. The quota templates use elapsed differently: as the amount used for quota_low and
// quota_recovered, as the time left for quota_credential.
std::string builtin_template(std::string_view event) {
  if (event == "answer_done")
    return "回答完成 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n用时：{elapsed}\n\n{message_preview}";
  if (event == "session_error")
    return "错误退出 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n\n{message_preview}";
  if (event == "long_running")
    return "长时间运行 · [{provider}]\n会话：{session_title}\n项目：{project_path}\n已运行：{elapsed}";
  if (event == "idle_waiting_input") return "等待输入 · [{provider}]\n会话：{session_title}\n项目：{project_path}";
  if (event == "quota_recovered") return "额度已恢复 · {session_title}\n{project_path} · 已用 {elapsed}";
  if (event == "quota_low") return "额度即将用完 · {session_title}\n{project_path} · 已用 {elapsed}";
  if (event == "quota_credential")
    return "凭据即将过期 · {session_title}\n剩余 {elapsed} · 用该账号跑一次会话即可自动续期";
  if (event == "test") return "测试通知\n\n{message_preview}";
  return "{event} · [{provider}]\n会话：{session_title}\n\n{message_preview}";
}

std::string render_notification_text(const NotificationConfig& channel, const NotificationPayload& p) {
  // An empty template on the channel means the built-in one for the event; white space alone
  // counts as a template.
  std::string t = channel.template_text.empty() ? builtin_template(p.event) : channel.template_text;
  if (!text::trim(p.message_preview).empty()) {
    t = replace_all(std::move(t), "{message_preview}", p.message_preview);
  } else {
    // Longest pattern first: if the bare placeholder went first, its line feeds would stay behind
    // as blank lines in the middle of the text.
    t = replace_all(std::move(t), "\n\n{message_preview}", "");
    t = replace_all(std::move(t), "\n{message_preview}", "");
    t = replace_all(std::move(t), "{message_preview}", "");
  }
  t = replace_all(std::move(t), "{session_title}", p.session_title);
  t = replace_all(std::move(t), "{project_path}", p.project_path);
  t = replace_all(std::move(t), "{elapsed}", p.elapsed);
  t = replace_all(std::move(t), "{event}", event_label(p.event));
  t = replace_all(std::move(t), "{provider}", p.provider);
  // White space at the end only; the head of the text stays as written.
  std::string_view trimmed = text::trim(t);
  if (trimmed.empty()) return "";
  // trimmed is a view into t, so its offset plus its length is where the text ends. For "  hi \n"
  // that is 2 + 2 = 4, which leaves "  hi". The view must not be used after the resize.
  size_t end = static_cast<size_t>(trimmed.data() - t.data()) + trimmed.size();
  t.resize(end);
  return t;
}

std::string hmac_sha256_base64(std::string_view key, std::string_view message) {
  return encoding::base64_encode(hmac_raw(key, message));
}
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  return encoding::hex_encode(hmac_raw(key, message));
}

Result<SmtpAddress> parse_smtp_address(std::string_view url) {
  std::string_view u = text::trim(url);
  auto sep = u.find("://");
  if (sep == std::string_view::npos) return AppError::invalid_input("SMTP 地址缺少协议前缀（smtp:// 或 smtps://）");
  const std::string scheme = text::fold_ascii(u.substr(0, sep));
  SmtpAddress a;
  if (scheme == "smtps")
    a.implicit_tls = true;
  else if (scheme != "smtp")
    return AppError::invalid_input("不支持的协议 '" + scheme + "'，请用 smtp:// 或 smtps://");
  std::string_view rest = u.substr(sep + 3);
  std::optional<std::string_view> query;
  // The query is cut off first, because a recipient in "to" has an '@' of its own that the search
  // for the last '@' would otherwise find.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The last '@' splits account from host, so an account that is itself a mail address keeps its
  // own '@'.
  auto at = rest.rfind('@');
  if (at == std::string_view::npos)
    return AppError::invalid_input("SMTP 地址缺少用户名（应为 smtps://账号地址@主机:端口）");
  std::string_view user = rest.substr(0, at), host_part = rest.substr(at + 1);
  std::string_view account = user;
  // Anything after the account's last ':' is dropped; the password comes from the channel's
  // secret. A colon in first place is kept as part of the account.
  if (auto colon = user.rfind(':'); colon != std::string_view::npos && colon > 0) account = user.substr(0, colon);
  if (text::trim(account).empty()) return AppError::invalid_input("SMTP 用户名为空");
  a.account = std::string(account);
  std::string_view host = host_part;
  // Default ports when the address names none: 465 for TLS from the first byte, 587 otherwise.
  a.port = a.implicit_tls ? 465 : 587;
  if (auto colon = host_part.rfind(':'); colon != std::string_view::npos) {
    host = host_part.substr(0, colon);
    std::string_view port = host_part.substr(colon + 1);
    std::string_view digits = port;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint16_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole rest must be a number that fits 16 bits: "+465" gives 465, while "", "25x" and
    // "70000" are refused.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '-')
      return AppError::invalid_input("SMTP 端口 '" + std::string(port) + "' 不是合法数字");
    a.port = n;
  }
  if (text::trim(host).empty()) return AppError::invalid_input("SMTP 主机为空");
  a.host = std::string(host);
  // Without a usable "to" the account writes to itself.
  a.recipient = a.account;
  if (query) {
    for (auto piece : text::split(*query, '&')) {
      auto eq = piece.find('=');
      std::string_view key = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      if (key != "to") continue;
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      if (!text::trim(value).empty()) a.recipient = std::string(value);
      // The first "to" decides, even when its value is blank; later ones are not looked at.
      break;
    }
  }
  return a;
}

Result<WebhookRequest> build_webhook_request(const NotificationConfig& channel, const std::string& text,
                                             const NotificationPayload& p, std::chrono::system_clock::time_point now) {
  WebhookRequest r;
  r.url = channel.webhook_url;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  const std::string& kind = channel.provider;
  auto since_epoch = now.time_since_epoch();
  if (kind == "dingtalk" || kind == "wework") {
    SortedJson body = {{"msgtype", "text"}, {"text", {{"content", text}}}};
    r.body = dump(body);
    if (kind == "dingtalk" && !channel.secret.empty()) {
      auto ms = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
      // For dingtalk the secret is both the key and the second line of the signed text, after the
      // time in milliseconds. The same ms string must go into the URL, or the signature would not
      // match.
      auto sign = hmac_sha256_base64(channel.secret, ms + "\n" + channel.secret);
      r.url += r.url.find('?') != std::string::npos ? "&" : "?";
      // Base64 can contain '+', '/' and '=', which have meanings of their own in a query, so the
      // signature is percent-encoded.
      r.url += "timestamp=" + ms + "&sign=" + percent_encode_strict(sign);
    }
  } else if (kind == "feishu") {
    SortedJson body = {{"content", {{"text", text}}}, {"msg_type", "text"}};
    if (!channel.secret.empty()) {
      auto secs = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
      body["timestamp"] = secs;
      // Unlike dingtalk, feishu takes the time in seconds plus the secret as the key and signs an
      // empty message. Time and signature travel in the body, so both are set before the dump.
      body["sign"] = hmac_sha256_base64(secs + "\n" + channel.secret, "");
    }
    r.body = dump(body);
  } else if (kind == "slack") {
    r.body = dump(SortedJson{{"text", text}});
  } else if (kind == "generic") {
    SortedJson body = {{"elapsed", p.elapsed},
                       {"event", p.event},
                       {"message_preview", p.message_preview},
                       {"project_path", p.project_path},
                       {"provider", p.provider},
                       {"session_title", p.session_title},
                       {"text", text},
                       {"timestamp", rfc3339_utc(now)}};
    r.body = dump(body);
    // The signature covers the exact bytes of r.body, so the body must be final here; dumping it
    // again with another layout would break the check at the receiver.
    if (!channel.secret.empty())
      r.headers.emplace_back("X-Signature", "sha256=" + hmac_sha256_hex(channel.secret, r.body));
  } else {
    return err("未知的 provider: " + kind);
  }
  return r;
}

Result<std::uint16_t> send_notification(const NotificationConfig& channel, const NotificationPayload& payload,
                                        const SendOptions& options) {
  std::string text = render_notification_text(channel, payload);
  if (channel.provider == "email") return send_email(channel, text, payload, options);
  TRY_ASSIGN(auto request, build_webhook_request(channel, text, payload, std::chrono::system_clock::now()));
  auto reply = http_post(request.url, request.headers, request.body, options.http_timeout);
  if (!reply.ok()) return err("HTTP 请求失败: " + reply.error().text());
  return handle_reply(*reply);
}

}  // namespace brinvel::desktop
