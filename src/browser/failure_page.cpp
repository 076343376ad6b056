/*
 * Turns a failed page load into a self-contained HTML page that tells the reader, in Chinese or
 * English, what happened and what to do. The load event is first reduced to one cause, from its
 * kind of failure or from the engine's error domain and code. That cause picks a row of texts,
 * into which the address's host is filled before everything is escaped and put together. The entry
 * point for a tab gives no page when the failure went to a tool. The tables are constant, so calls
 * share no changing state here.
 */
#include "browser/failure_page.h"

#include <string_view>

#include "base/casefold.h"
#include "base/text.h"
#include "browser/bridge.h"
#include "browser/url.h"
#include "browser/windows.h"
#include "sessions/export.h"

namespace brinvel::browser {

namespace {

// The engine's errors as it names them: the domain's registered name and
// the code within it (GLib's resolver and I/O errors, the HTTP library's
// session errors, the engine's own). An error not listed here is `Other`.
struct EngineError {
  // A code means something only within its domain: 0 is NotFound under kResolver but SecureChannel
  // under kTls, so a match needs both.
  std::string_view domain;
  int code;
  FailureCause cause;
};
// These are compared as whole strings with the event's domain, so one differing character sends
// all errors of that domain to `Other`.
constexpr std::string_view kResolver = "g-resolver-error-quark";
constexpr std::string_view kIo = "g-io-error-quark";
constexpr std::string_view kTls = "g-tls-error-quark";
constexpr std::string_view kSession = "soup-session-error-quark";
constexpr std::string_view kPolicy = "WebKitPolicyError";
constexpr std::string_view kNetwork = "WebKitNetworkError";
constexpr std::string_view kInternal = "WebKitInternal";
// No pair of domain and code occurs twice, so the order of rows doesn't matter; a second row for
// the same pair would never be reached. Certificate, Password, Crashed and LocalAddress are absent
// because they come from the kind of failure, not from a code.
constexpr EngineError kEngineErrors[] = {
    {kResolver, 0, FailureCause::NotFound},      // G_RESOLVER_ERROR_NOT_FOUND
    {kResolver, 1, FailureCause::NotFound},      // G_RESOLVER_ERROR_TEMPORARY_FAILURE
    {kResolver, 2, FailureCause::NotFound},      // G_RESOLVER_ERROR_INTERNAL
    {kIo, 28, FailureCause::NotFound},           // G_IO_ERROR_HOST_NOT_FOUND
    {kIo, 39, FailureCause::Refused},            // G_IO_ERROR_CONNECTION_REFUSED
    {kIo, 24, FailureCause::NoAnswer},           // G_IO_ERROR_TIMED_OUT
    {kIo, 37, FailureCause::Unreachable},        // G_IO_ERROR_HOST_UNREACHABLE
    {kIo, 38, FailureCause::Unreachable},        // G_IO_ERROR_NETWORK_UNREACHABLE
    {kIo, 18, FailureCause::Broken},             // G_IO_ERROR_CLOSED
    {kIo, 34, FailureCause::Broken},             // G_IO_ERROR_PARTIAL_INPUT
    {kIo, 44, FailureCause::Broken},             // G_IO_ERROR_BROKEN_PIPE (connection reset)
    {kIo, 45, FailureCause::Broken},             // G_IO_ERROR_NOT_CONNECTED
    {kIo, 35, FailureCause::Unreadable},         // G_IO_ERROR_INVALID_DATA
    {kIo, 40, FailureCause::Proxy},              // G_IO_ERROR_PROXY_FAILED
    {kIo, 41, FailureCause::Proxy},              // G_IO_ERROR_PROXY_AUTH_FAILED
    {kIo, 42, FailureCause::Proxy},              // G_IO_ERROR_PROXY_NEED_AUTH
    {kIo, 43, FailureCause::Proxy},              // G_IO_ERROR_PROXY_NOT_ALLOWED
    {kTls, 0, FailureCause::SecureChannel},      // G_TLS_ERROR_UNAVAILABLE
    {kTls, 1, FailureCause::SecureChannel},      // G_TLS_ERROR_MISC
    {kTls, 2, FailureCause::SecureChannel},      // G_TLS_ERROR_BAD_CERTIFICATE (the handshake's)
    {kTls, 3, FailureCause::SecureChannel},      // G_TLS_ERROR_NOT_TLS
    {kTls, 4, FailureCause::SecureChannel},      // G_TLS_ERROR_HANDSHAKE
    {kTls, 6, FailureCause::SecureChannel},      // G_TLS_ERROR_EOF
    {kTls, 8, FailureCause::SecureChannel},      // G_TLS_ERROR_INAPPROPRIATE_FALLBACK
    {kSession, 0, FailureCause::Unreadable},     // SOUP_SESSION_ERROR_PARSING
    {kSession, 1, FailureCause::Unreadable},     // SOUP_SESSION_ERROR_ENCODING
    {kSession, 2, FailureCause::Redirects},      // SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS
    {kSession, 3, FailureCause::Redirects},      // SOUP_SESSION_ERROR_TOO_MANY_RESTARTS
    {kSession, 4, FailureCause::Unreadable},     // SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION
    {kSession, 5, FailureCause::Unreadable},     // SOUP_SESSION_ERROR_REDIRECT_BAD_URI
    {kPolicy, 101, FailureCause::Unsupported},   // WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI
    {kPolicy, 103, FailureCause::BlockedPort},   // WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT
    {kNetwork, 301, FailureCause::Unsupported},  // WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL
    {kNetwork, 303, FailureCause::NotFound},     // WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST
    {kNetwork, 300, FailureCause::Broken},       // WEBKIT_NETWORK_ERROR_TRANSPORT
    {kInternal, 0, FailureCause::Unsupported},   // an address kind the engine has turned off (ftp:)
};

// What the page says for a cause: its heading, what happened and what to do,
// in both languages; `{host}` stands for the address's host.
struct Words {
  FailureCause cause;
  // The same in both languages: it is what cause_name returns and what the page carries in its
  // data-cause attribute, so changing it affects whoever reads either one.
  const char* name;
  const char* title_zh;
  const char* title_en;
  const char* what_zh;
  const char* what_en;
  const char* todo_zh;
  const char* todo_en;
};
// The row for `Other` has to stay last, because words_of falls back to the last row. The order of
// the rest is free, as they are found by cause. A "what" text may hold `{host}` once at most,
// since only the first one is replaced.
constexpr Words kWords[] = {
    {FailureCause::NotFound, "not-found", "找不到这个网站", "This site can't be found",
     "{host} 这个名字查不到对应的服务器。", "No server could be found for the name {host}.",
     "检查网址有没有拼错；确认这台电脑连着网络；公司网络或代理下的地址，确认代理设置正确。",
     "Check the address for typing errors; make sure this computer is connected to the network; for an address "
     "inside a company network, check the proxy settings."},
    {FailureCause::Refused, "refused", "网站拒绝了连接", "The site refused to connect",
     "{host} 上没有程序在这个端口接收连接。", "Nothing on {host} accepts connections on this port.",
     "如果是你自己启动的服务，确认它正在运行、端口没写错；稍后再试。",
     "If it is a server you started yourself, make sure it is running and the port is right; try again later."},
    {FailureCause::NoAnswer, "no-answer", "服务器没有应答", "The server has not answered",
     "{host} 接受了连接，但迟迟没有送来页面。", "{host} accepted the connection but did not send the page in time.",
     "服务器可能很忙或已经卡住，稍后再试；是你自己的服务的话，看看它的日志。",
     "The server may be busy or stuck: try again later, or look at its log if it is yours."},
    {FailureCause::Unreachable, "unreachable", "连不到这个网站", "The site can't be reached",
     "这台电脑没有通往 {host} 的网络路径。", "This computer has no network route to {host}.",
     "检查网络连接、VPN 和代理设置，然后再试。", "Check the network connection, the VPN and the proxy settings, then try again."},
    {FailureCause::Broken, "broken", "连接中途断开了", "The connection was interrupted",
     "页面还没送完，与 {host} 的连接就断开了。", "The connection to {host} ended before the page arrived.",
     "再试一次；反复出现的话，可能是服务器或网络不稳定。",
     "Try again; if it keeps happening, the server or the network is unstable."},
    {FailureCause::Unreadable, "unreadable", "网站的应答无法读取", "The site's answer could not be read",
     "{host} 送回的内容不是浏览器能读懂的网页应答。", "What {host} sent back is not a web answer the browser can read.",
     "确认网址的协议和端口对不对（例如 https 地址开在了 http 端口上）；是你自己的服务的话，检查它的输出。",
     "Check that the address's scheme and port are right (an https address on an http port, say); if the server is "
     "yours, check what it sends."},
    {FailureCause::SecureChannel, "secure-channel", "无法建立安全连接", "A secure connection could not be made",
     "与 {host} 的加密握手没有成功。", "The encrypted handshake with {host} did not succeed.",
     "确认这个地址确实支持 https；如果它只提供 http，把网址改成 http:// 开头。",
     "Make sure the address really serves https; if it only serves http, start the address with http:// instead."},
    {FailureCause::Proxy, "proxy", "代理服务器出了问题", "The proxy server failed",
     "经由代理连接 {host} 没有成功。", "Connecting to {host} through the proxy did not succeed.",
     "检查代理设置（地址、端口、账号）是否正确，或关闭这个标签页的代理再试。",
     "Check the proxy settings (address, port, account), or try again with the proxy turned off for this tab."},
    {FailureCause::Redirects, "redirects", "网站跳转次数过多", "The site redirected too many times",
     "{host} 让浏览器在几个地址之间来回跳转，停不下来。",
     "{host} keeps sending the browser from one address to another without end.",
     "清除这个网站的 Cookie 后再试；是你自己的服务的话，检查它的跳转规则。",
     "Clear the site's cookies and try again; if the server is yours, check its redirect rules."},
    {FailureCause::BlockedPort, "blocked-port", "浏览器不打开这个地址", "The browser does not open this address",
     "为了安全，浏览器从不连接这个端口（它属于邮件等其他服务）。",
     "For safety the browser never connects to this port (it belongs to mail and other services).",
     "让服务改用别的端口，例如 8080。", "Have the server use another port, such as 8080."},
    {FailureCause::Unsupported, "unsupported", "浏览器打不开这种地址", "The browser can't open this kind of address",
     "这个地址的类型不是内置浏览器能打开的网页。", "This kind of address is not a web page the built-in browser opens.",
     "用 http:// 或 https:// 开头的地址；其他类型请用对应的程序打开。",
     "Use an address that starts with http:// or https://; open other kinds with the program made for them."},
    {FailureCause::LocalAddress, "local-address", "网站想打开本机上的地址", "The site tried to open an address on this computer",
     "{host} 把浏览器转到了本机的文件或内部地址，网页不能这样做。",
     "{host} sent the browser on to a file or an internal address of this computer, which a web page may not open.",
     "要看本机文件，请直接在地址栏输入它的路径。", "To see a file of this computer, type its path into the address bar."},
    {FailureCause::Certificate, "certificate", "网站的证书不受信任", "The site's certificate is not trusted",
     "浏览器无法确认你连到的真的是 {host}：", "The browser can't confirm that this really is {host}:",
     "不要在这个页面输入密码或其他机密。如果这是你自己用自签名证书的服务，给它换一张受信任的证书，或改用 http 访问本机服务。",
     "Don't enter passwords or other secrets here. If this is your own server with a self-signed certificate, give it "
     "a trusted certificate, or reach a server of this computer over http."},
    {FailureCause::Password, "password", "网站要求输入密码", "The site asks for a password",
     "{host} 要求用户名和密码才能打开这个页面，内置浏览器不代填密码。",
     "{host} asks for a user name and password to open this page; the built-in browser does not fill them in.",
     "在你常用的浏览器里打开这个地址登录。", "Open the address in your usual browser to sign in."},
    {FailureCause::Crashed, "crashed", "页面崩溃了", "The page crashed", "显示这个页面的进程意外结束了。",
     "The process that showed this page ended unexpectedly.", "再试一次打开。", "Try opening it again."},
    {FailureCause::Other, "other", "页面没有打开", "The page could not be opened",
     "浏览器打开 {host} 时出错了。", "The browser hit an error while opening {host}.",
     "检查网址和网络连接，然后再试。", "Check the address and the network connection, then try again."},
};

// The reference points into the constant table, so it stays valid for the whole run. A cause that
// has no row gets the words of `Other` rather than an error, so a new cause needs its own row to
// be told apart.
const Words& words_of(FailureCause cause) {
  for (const auto& w : kWords)
    if (w.cause == cause) return w;
  return kWords[std::size(kWords) - 1];
}

// A certificate's problems, as the shell names them, in the reader's words.
struct CertificateWords {
  // Compared whole with each comma-separated part of the event's detail, so it must match the
  // shell's spelling exactly.
  const char* name;
  const char* zh;
  const char* en;
};
constexpr CertificateWords kCertificateWords[] = {
    {"unknown-ca", "签发它的机构不受信任（可能是自签名证书）",
     "it was issued by an authority this computer does not trust (it may be self-signed)"},
    {"bad-identity", "证书写的是另一个网站的名字", "it names another site"},
    {"expired", "证书已经过期", "it has expired"},
    {"not-activated", "证书还没到生效时间", "it is not valid yet"},
    {"revoked", "证书已被吊销", "it has been revoked"},
    {"insecure", "证书用的算法不安全", "it uses an insecure algorithm"},
    {"generic", "证书无法验证", "it could not be verified"},
};

// Replaces the first `{host}` only; 6 is the length of that mark. With "example.org", "No server
// could be found for the name {host}." ends in "the name example.org.". A text without the mark,
// such as the one for a crash, comes back unchanged.
std::string fill_host(std::string text, const std::string& host) {
  if (auto at = text.find("{host}"); at != std::string::npos) text.replace(at, 6, host);
  return text;
}

}  // namespace

FailureCause failure_cause(const shell::PageLoadEvent& failed) {
  // The kind of failure decides first, and only Network goes on to the engine's domain and code.
  // For the other kinds those two fields are never looked at.
  switch (failed.failure) {
    case shell::LoadFailure::Certificate: return FailureCause::Certificate;
    case shell::LoadFailure::Password: return FailureCause::Password;
    case shell::LoadFailure::Crashed: return FailureCause::Crashed;
    case shell::LoadFailure::Dropped: return FailureCause::LocalAddress;
    case shell::LoadFailure::Network: break;
  }
  // For example, "g-io-error-quark" with code 39 gives Refused, while the same code under another
  // domain matches no row.
  for (const auto& e : kEngineErrors)
    if (e.domain == failed.engine_domain && e.code == failed.engine_code) return e.cause;
  // The engine hands on the count of redirects without the HTTP library's
  // domain: its words are all there is.
  if (failed.engine_domain.empty() && text::fold_ascii(failed.detail).find("redirect") != std::string::npos)
    return FailureCause::Redirects;
  // A known domain with an unlisted code also ends here, such as kTls with 5: the look for
  // "redirect" in the words is made only when the domain is empty.
  return FailureCause::Other;
}

const char* cause_name(FailureCause cause) { return words_of(cause).name; }

std::string failure_page_html(const shell::PageLoadEvent& failed, db::Language language) {
  const FailureCause cause = failure_cause(failed);
  const Words& w = words_of(cause);
  // The Chinese text goes first in each call. Both parameters have the same type, so swapped texts
  // would compile and show the wrong language.
  const auto pick = [language](const char* zh, const char* en) { return std::string(db::in_language(language, zh, en)); };
  std::string host = address_host(failed.url);
  // An address that yields no host still needs a readable sentence, so a general phrase takes the
  // host's place.
  if (host.empty()) host = pick("这个网站", "the site");
  const std::string title = pick(w.title_zh, w.title_en);
  // The host is filled in before escaping, so characters in it that mean something in HTML are
  // escaped with the sentence. From here on `what` is markup and must not be escaped again, or the
  // list added below would show as text.
  std::string what = sessions::html_escape(fill_host(pick(w.what_zh, w.what_en), host));
  // The sentence for this cause ends in a colon and relies on the list that follows it.
  if (cause == FailureCause::Certificate) {
    std::string problems;
    // Each recognised name adds one item, in the order of the detail: "expired,bad-identity" gives
    // "it has expired", then "it names another site". Unknown names add nothing.
    for (auto part : text::split(failed.detail, ','))
      for (const auto& c : kCertificateWords)
        if (part == c.name) problems += "<li>" + sessions::html_escape(pick(c.zh, c.en)) + "</li>";
    // Covers an empty detail as well as one with only unknown names, so the list always has at
    // least one item.
    if (problems.empty()) problems = "<li>" + sessions::html_escape(pick("证书无法验证", "it could not be verified")) + "</li>";
    what += "<ul id=\"problems\">" + problems + "</ul>";
  }
  // Decides only whether the link to try again is offered; the address itself is shown as text
  // either way.
  const bool web = text::starts_with(failed.url, "http://") || text::starts_with(failed.url, "https://");
  std::string out;
  out += "<!DOCTYPE html><html lang=\"";
  out += pick("zh-CN", "en");
  out += "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width\"><title>";
  out += sessions::html_escape(title);
  // The styles are part of the document and it refers to no other resource, so the page can be
  // drawn even when the network is what failed.
  out += "</title><style>"
         ":root{color-scheme:light dark}"
         "body{font:15px/1.6 system-ui,sans-serif;margin:0;padding:12vh 8vw;color:#1f2328;background:#f6f7f9}"
         "main{max-width:40em}h1{font-size:1.5em;margin:0 0 .6em}"
         ".address{font-family:ui-monospace,monospace;font-size:.9em;word-break:break-all;opacity:.75}"
         "a.again{display:inline-block;margin-top:1.2em;padding:.45em 1.1em;border-radius:6px;"
         "background:#2f6feb;color:#fff;text-decoration:none}"
         "@media (prefers-color-scheme:dark){body{color:#e6e6e6;background:#1a1a1c}}"
         "</style></head><body data-cause=\"";
  // Comes from the constant table, whose names are lower-case letters and hyphens, so it goes into
  // the attribute without escaping.
  out += w.name;
  out += "\"><main><h1 id=\"failure-title\">";
  out += sessions::html_escape(title);
  out += "</h1><p id=\"failure-what\">";
  // Already escaped above, and may contain the list of certificate problems.
  out += what;
  out += "</p><p id=\"failure-todo\">";
  out += sessions::html_escape(pick(w.todo_zh, w.todo_en));
  out += "</p><p class=\"address\" id=\"failure-address\">";
  // The address comes from the failed load and not from the tables, so it is escaped here and
  // again for the link.
  out += sessions::html_escape(failed.url);
  out += "</p>";
  // Only a web address is offered again: a link to anything else would be
  // the page's own choice of where to go, made in the program's page.
  if (web) {
    // A plain link, so trying again needs no script: following it loads the failed address anew.
    out += "<a class=\"again\" id=\"failure-again\" href=\"";
    out += sessions::html_escape(failed.url);
    out += "\">";
    out += sessions::html_escape(pick("重新加载", "Try again"));
    out += "</a>";
  }
  out += "</main></body></html>";
  return out;
}

std::optional<std::string> failure_page_for(shell::AppHandle& app, const std::string& label,
                                            const shell::PageLoadEvent& failed) {
  // Asked before any page is built; an empty answer means there is no page to show for this
  // failure. Otherwise the language is looked up for each failure, not kept from an earlier one.
  if (failure_went_to_tool(label)) return std::nullopt;
  return failure_page_html(failed, reader_language(app));
}

}  // namespace brinvel::browser
