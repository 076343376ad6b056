/*
 * Builds a notification mail in memory, from checked addresses to the finished MIME text. The
 * sender and recipient are parsed first, and a bad one ends the build before anything is rendered.
 * The payload's event then picks the colour, symbol, heading and rows of the HTML card, while the
 * rendered text supplies the subject and the plain part. Both parts are base64-encoded and joined
 * under one random boundary. The helpers share no mutable state; text from the payload is escaped
 * at the point where it enters the HTML.
 */
#include "desktop/email_message.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <random>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time_text.h"
#include "desktop/text_util.h"
#include "sessions/export.h"

namespace brinvel::desktop {

namespace {

constexpr const char* kAppName = "岚序 Brinvel";
constexpr const char* kFallbackSubject = "岚序 Brinvel 通知";
constexpr const char* kNote =
    "这封邮件由你在岚序 Brinvel 中配置的通知渠道发出。<br>不想再收到可在「设置 → 通知」中关闭。";
constexpr const char* kFont = "font-family:Arial,'Microsoft YaHei',sans-serif;";
// Starts with a blank because it is appended directly after a tag name or another attribute.
constexpr const char* kTable = " role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\"";

// The symbol and colour go into the HTML unescaped, so they must stay plain literals.
struct Look {
  const char* symbol;
  std::string colour;
  const char* heading;
};

std::string esc(std::string_view s) { return sessions::html_escape(s); }

// Reads a percentage out of a field that may just as well hold a duration. "+85%" gives 85, while
// "3m 20s" gives nothing because the number ends before the text does.
std::optional<double> percentage(std::string_view elapsed) {
  std::string_view t = text::trim(elapsed);
  while (!t.empty() && t.back() == '%') t.remove_suffix(1);
  // from_chars does not accept a leading plus sign.
  if (t.size() > 1 && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  // Written as a negation so that NaN, which from_chars can parse and which fails every
  // comparison, is turned down along with values such as -1 or 101.
  if (!(v >= 0.0 && v <= 100.0)) return std::nullopt;
  return v;
}

Look look_of(const NotificationPayload& p, std::optional<double> pct) {
  const std::string& e = p.event;
  if (e == "answer_done") return {"\u2713", "#16a34a", "回答完成"};
  if (e == "session_error") return {"\u2715", "#dc2626", "会话错误退出"};
  if (e == "long_running") return {"\u22ef", "#0284c7", "长时间运行"};
  if (e == "idle_waiting_input") return {"?", "#0284c7", "等待输入"};
  if (e == "quota_recovered") return {"\u2713", "#16a34a", "额度已恢复"};
  if (e == "quota_low") return {"!", "#ea580c", "额度即将用完"};
  if (e == "quota_credential") return {"!", "#ca8a04", "登录凭据即将过期"};
  if (e == "test") return {"i", "#4f46e5", "测试通知"};
  // Only events not named above use the percentage: from 90 up the card turns red, and below that,
  // or without a number, it stays indigo.
  return {"\u2022", pct && *pct >= 90.0 ? "#dc2626" : "#4f46e5", "通知"};
}

// A lone dash stands for "no value" and counts as blank, so its row is left out.
bool shown_value(std::string_view v) {
  auto t = text::trim(v);
  return !t.empty() && t != "\u2014";
}

// The payload's fields change meaning with the event: for quota events session_title is labelled
// as the account, and for an expiring credential elapsed is the time left. The remaining events
// show the session, plus project and time when these hold a value.
std::vector<std::pair<std::string, std::string>> rows_of(const NotificationPayload& p) {
  const std::string& e = p.event;
  if (e == "quota_recovered" || e == "quota_low") return {{"账号", p.session_title}};
  if (e == "quota_credential") return {{"账号", p.session_title}, {"剩余", p.elapsed}};
  if (e == "test") return {};
  std::vector<std::pair<std::string, std::string>> rows = {{"会话", p.session_title}};
  if (shown_value(p.project_path)) rows.emplace_back("项目", p.project_path);
  if (shown_value(p.elapsed)) rows.emplace_back("用时", p.elapsed);
  return rows;
}

std::string width_text(double v) { return std::to_string(static_cast<long long>(std::round(v))) + "%"; }

// Draws a caption, a large number and a bar made of two table cells. `pct` must lie within 0 to
// 100, as percentage ensures: 30 gives a coloured cell of 30% and an empty one of 70%.
std::string gauge_block(const Look& look, double pct, std::string_view caption) {
  std::string cells;
  // At 0 the coloured cell is left out, and at 100 the empty one below, so that no cell of zero
  // width is drawn.
  if (pct > 0)
    cells += "<td width=\"" + width_text(pct) + "\" bgcolor=\"" + look.colour +
             "\" style=\"background-color:" + look.colour +
             ";height:10px;line-height:10px;font-size:0;border-radius:5px;\">&nbsp;</td>";
  if (100.0 - pct > 0)
    cells +=
        "<td width=\"" + width_text(100.0 - pct) + "\" style=\"height:10px;line-height:10px;font-size:0;\">&nbsp;</td>";
  std::string big = std::to_string(static_cast<long long>(std::nearbyint(pct))) + "%";
  return std::string("<table width=\"100%\"") + kTable + "><tr><td style=\"padding:4px 0 2px;" + kFont +
         "font-size:13px;color:#6b7280;\">" + esc(caption) + "</td></tr><tr><td style=\"padding:0 0 10px;" + kFont +
         "font-size:38px;line-height:44px;font-weight:bold;color:" + look.colour + ";\">" + big +
         "</td></tr><tr><td style=\"padding:0 0 18px;\"><table width=\"100%\"" + kTable +
         " bgcolor=\"#e8eaed\" style=\"background-color:#e8eaed;border-radius:5px;\"><tr>" + cells +
         "</tr></table></td></tr></table>";
}

// Takes raw text and escapes it here; escaping it earlier would show entities to the reader.
std::string rows_block(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out = std::string("<table width=\"100%\"") + kTable + ">";
  for (const auto& [label, value] : rows)
    out += std::string("<tr><td style=\"padding:6px 0;") + kFont +
           "font-size:13px;color:#6b7280;width:56px;white-space:nowrap;vertical-align:top;\">" + esc(label) +
           "</td><td style=\"padding:6px 0;" + kFont + "font-size:13px;color:#111827;word-break:break-all;\">" +
           esc(value) + "</td></tr>";
  return out + "</table>";
}

std::string message_block(std::string_view preview) {
  // Escaping has to come first, otherwise the inserted <br> tags would be escaped too and appear
  // as text.
  std::string body = replace_all(esc(text::trim(preview)), "\n", "<br>");
  return std::string("<table width=\"100%\"") + kTable +
         " style=\"margin-top:16px;\"><tr><td bgcolor=\"#f8f9fb\" "
         "style=\"background-color:#f8f9fb;border-radius:6px;padding:14px 16px;" +
         kFont + "font-size:13px;line-height:1.7;color:#374151;\">" + body + "</td></tr></table>";
}

// Works on single bytes, so the bytes of UTF-8 characters pass. '@' passes as well, and
// parse_address has to refuse it separately.
bool valid_atom_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f && c != '<' && c != '>' && c != '(' && c != ')' && c != ',' && c != ';' && c != ':' &&
         c != '"' && c != '[' && c != ']' && c != '\\';
}

// RFC 2047 encoded word for a header value that is not plain ASCII.
std::string header_text(std::string_view s) {
  bool ascii = true;
  // Control characters count as non-plain too, so a line break inside a value ends up within the
  // base64 and cannot start a new header line.
  for (unsigned char c : s)
    if (c >= 0x80 || c < 0x20) ascii = false;
  if (ascii) return std::string(s);
  return "=?UTF-8?B?" + encoding::base64_encode(s) + "?=";
}

std::string mailbox_header(const Mailbox& m) {
  if (m.display_name.empty()) return "<" + m.address + ">";
  return header_text(m.display_name) + " <" + m.address + ">";
}

// MIME limits encoded lines to 76 characters: 100 characters become lines of 76 and 24. Each line
// ends in CRLF, which the boundary line that follows relies on to start on its own line.
std::string base64_lines(std::string_view bytes) {
  std::string b = encoding::base64_encode(bytes);
  std::string out;
  for (size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string boundary() {
  std::random_device rd;
  std::string hex = "0123456789abcdef";
  // Base64 text has no underscore, so this prefix keeps the boundary from ever matching a line of
  // the encoded parts. With 24 hex digits it comes to 34 characters.
  std::string b = "=_brinvel_";
  for (int i = 0; i < 24; ++i) b += hex[rd() % 16];
  return b;
}

}  // namespace

Result<std::string> parse_address(std::string_view text) {
  std::string_view t = text::trim(text);
  // Splits at the last '@': "a@b@c" gives the local part "a@b", which the check below then refuses
  // for its '@'.
  auto at = t.rfind('@');
  if (at == std::string_view::npos) return err("缺少 @");
  std::string_view local = t.substr(0, at), domain = t.substr(at + 1);
  if (local.empty()) return err("用户名部分为空");
  if (domain.empty()) return err("域名部分为空");
  for (char c : local)
    if (!(valid_atom_char(c) || c == '.') || c == '@') return err("用户名部分含有非法字符");
  // Letters, digits, hyphens, dots and non-ASCII bytes are accepted. The casts matter because
  // isalnum is undefined for negative char values.
  for (char c : domain)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80))
      return err("域名部分含有非法字符");
  // A dot at either end or two in a row would leave an empty label.
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos)
    return err("域名格式不对");
  return std::string(t);
}

Result<Mailbox> parse_mailbox(std::string_view text) {
  std::string_view t = text::trim(text);
  auto open = t.find('<');
  if (open == std::string_view::npos) {
    TRY_ASSIGN(auto addr, parse_address(t));
    return Mailbox{"", addr};
  }
  // `t` holds at least the '<' here, so back() is valid.
  if (t.back() != '>') return err("尖括号未闭合");
  std::string_view inner = t.substr(open + 1, t.size() - open - 2);
  TRY_ASSIGN(auto addr, parse_address(inner));
  std::string name(text::trim(t.substr(0, open)));
  // Strips one pair of quotes; the size check keeps a single quote character from being taken for
  // both ends.
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  return Mailbox{name, addr};
}

std::string email_subject(std::string_view rendered) {
  for (auto line : text::split(rendered, '\n')) {
    auto t = text::trim(line);
    if (t.empty()) continue;
    std::string s(t);
    // A carriage return in the middle of a line survives both the split and the trim.
    for (char& c : s)
      if (c == '\r' || c == '\n') c = ' ';
    s = cut_with_ellipsis(s, 78);
    return s;
  }
  return kFallbackSubject;
}

std::string email_html(const NotificationPayload& p, std::string_view now_text) {
  auto pct = percentage(p.elapsed);
  Look look = look_of(p, pct);
  std::string body;
  // The gauge needs one of the two quota events and a readable number; without the number the card
  // falls back to its rows. For these events project_path serves as the caption.
  if ((p.event == "quota_recovered" || p.event == "quota_low") && pct) body += gauge_block(look, *pct, p.project_path);
  auto rows = rows_of(p);
  if (!rows.empty()) body += rows_block(rows);
  if (!text::trim(p.message_preview).empty()) body += message_block(p.message_preview);
  std::string provider_cell;
  if (!text::trim(p.provider).empty())
    provider_cell = std::string("<td align=\"right\" style=\"") + kFont +
                    "font-size:12px;color:#ffffff;opacity:0.85;\">" + esc(p.provider) + "</td>";
  std::string heading = esc(look.heading);
  std::string h;
  h += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">";
  h += "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">";
  h += "<meta name=\"color-scheme\" content=\"light dark\">";
  h += "<meta name=\"supported-color-schemes\" content=\"light dark\">";
  h += "<title>" + heading + "</title></head>";
  h += "<body style=\"margin:0;padding:0;background-color:#eef0f4;\">";
  // Layout rests on nested tables, inline styles and doubled bgcolor attributes because many mail
  // programs ignore style sheets and newer CSS.
  h +=
      std::string("<table width=\"100%\"") + kTable +
      " bgcolor=\"#eef0f4\" style=\"background-color:#eef0f4;\"><tr><td align=\"center\" style=\"padding:24px 12px;\">";
  // The card.
  h += std::string("<table width=\"600\"") + kTable +
       " style=\"width:600px;max-width:100%;background-color:#ffffff;border-radius:10px;overflow:hidden;\">";
  h += "<tr><td bgcolor=\"" + look.colour + "\" style=\"background-color:" + look.colour + ";padding:18px 28px;\">";
  h += std::string("<table width=\"100%\"") + kTable + "><tr>";
  h += std::string("<td width=\"30\" style=\"width:30px;\"><table") + kTable +
       "><tr><td align=\"center\" bgcolor=\"#ffffff\" style=\"background-color:#ffffff;width:30px;height:30px;"
       "border-radius:15px;font-family:Arial,sans-serif;font-size:16px;font-weight:bold;line-height:30px;color:" +
       look.colour + ";\">" + look.symbol + "</td></tr></table></td>";
  h += std::string("<td style=\"padding-left:12px;") + kFont + "font-size:18px;font-weight:bold;color:#ffffff;\">" +
       heading + "</td>";
  h += provider_cell;
  h += "</tr></table></td></tr>";
  h += "<tr><td style=\"padding:24px 28px 26px;\">" + body + "</td></tr>";
  // `now_text` is inserted unescaped, so the caller must pass text that is valid as HTML.
  h += std::string(
           "<tr><td bgcolor=\"#f8f9fb\" style=\"background-color:#f8f9fb;padding:14px 28px;border-top:1px "
           "solid #eceef2;\"><table width=\"100%\"") +
       kTable + "><tr><td style=\"" + kFont + "font-size:12px;color:#9ca3af;\">" + kAppName +
       "</td><td align=\"right\" style=\"" + kFont + "font-size:12px;color:#9ca3af;\">" + std::string(now_text) +
       "</td></tr></table></td></tr>";
  h += "</table>";
  // The note under the card.
  h += std::string("<table width=\"600\"") + kTable +
       " style=\"width:600px;max-width:100%;\"><tr><td align=\"center\" " + "style=\"padding:14px 8px 0;" + kFont +
       "font-size:11px;line-height:1.6;color:#9ca3af;\">" + kNote + "</td></tr></table>";
  h += "</td></tr></table></body></html>";
  return h;
}

Result<EmailMessage> build_email_message(std::string_view account, std::string_view recipient,
                                         std::string_view rendered, const NotificationPayload& payload) {
  // The account must be a bare address, since the sender's display name is fixed below; the
  // recipient may carry a name.
  auto from = parse_address(account);
  if (!from.ok()) return AppError::invalid_input("发件地址无效: " + from.error().text());
  auto to = parse_mailbox(recipient);
  if (!to.ok()) return AppError::invalid_input("收件地址无效: " + to.error().text());
  EmailMessage m;
  m.from = Mailbox{kAppName, *from};
  m.to = *to;
  m.subject = email_subject(rendered);
  m.plain_text = std::string(rendered);
  m.html = email_html(payload, time_text::local_now("%Y-%m-%d %H:%M"));
  std::string b = boundary();
  std::string w;
  w += "From: " + mailbox_header(m.from) + "\r\n";
  w += "To: " + mailbox_header(m.to) + "\r\n";
  w += "Subject: " + header_text(m.subject) + "\r\n";
  w += "Date: " + time_text::local_now("%a, %d %b %Y %H:%M:%S %z") + "\r\n";
  // Drops the leading "=_" of the boundary to get a unique left side. The '@' is certain to be
  // found because parse_address has accepted the address.
  w += "Message-ID: <" + b.substr(2) + "@" + m.from.address.substr(m.from.address.rfind('@') + 1) + ">\r\n";
  w += "MIME-Version: 1.0\r\n";
  // The boundary contains '=', which requires the quotes. The empty line ends the headers.
  w += "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n";
  // The plain part comes first because readers of multipart/alternative prefer the last part they
  // can display, which should be the HTML.
  w += "--" + b + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  w += base64_lines(m.plain_text);
  w += "--" + b + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
  w += base64_lines(m.html);
  // The two trailing dashes mark the end of the parts.
  w += "--" + b + "--\r\n";
  m.wire = std::move(w);
  return m;
}

}  // namespace brinvel::desktop
