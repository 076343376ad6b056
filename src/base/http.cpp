#include "base/http.h"


#include <boost/beast/core/string.hpp>

#include <cctype>
#include <memory>
#include <mutex>

#include "base/curl_lazy.h"
#include "base/log.h"
#include "base/transfer_words.h"

namespace brinvel::http {
namespace {

// The loaded library; every entry point has checked that it loaded.
const curl_lazy::Api& http_curl() { return *curl_lazy::api(); }

struct Collected {
  std::string body;
  std::size_t limit = 0;
  bool over = false;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto& c = *static_cast<Collected*>(out);
  if (c.body.size() + size * n > c.limit) {
    c.over = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  c.body.append(data, size * n);
  return size * n;
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::TimedOut;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return FailureKind::Connect;
    case CURLE_SEND_ERROR:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::Send;
    default:
      return FailureKind::Other;
  }
}

// The host a URL names, without its user, port or path.
std::string host_of(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

// A failed transfer in words of our own, chosen by curl's code: curl's
// English (its error buffer) would reach a Chinese view as it is, and the
// interface words these sentences like any other. The log keeps curl's own.
// The same words take the place of curl's in a line git printed
// (transfer_failure_said): failure words either way, which nothing decides on.
FailureText transfer_sentence(CURLcode code, std::string_view url, long status = 0) {
  const std::string host = host_of(url);
  std::string reason;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: reason = "无法解析主机名: " + host; break;
    case CURLE_COULDNT_RESOLVE_PROXY: reason = "无法解析代理服务器的主机名"; break;
    case CURLE_COULDNT_CONNECT: reason = "无法连接到 " + host + "（连接被拒绝或不可达）"; break;
    case CURLE_OPERATION_TIMEDOUT: reason = "连接 " + host + " 超时"; break;
    case CURLE_SSL_CONNECT_ERROR: reason = "与 " + host + " 的 TLS 握手失败"; break;
    case CURLE_PEER_FAILED_VERIFICATION: reason = "服务器 " + host + " 的证书未通过验证"; break;
    case CURLE_SEND_ERROR: reason = "向 " + host + " 发送请求失败"; break;
    case CURLE_RECV_ERROR: reason = "接收 " + host + " 的应答失败"; break;
    case CURLE_GOT_NOTHING: reason = "服务器 " + host + " 没有返回任何内容"; break;
    case CURLE_URL_MALFORMAT: reason = "地址格式不正确"; break;
    case CURLE_UNSUPPORTED_PROTOCOL: reason = "不支持这个地址的协议"; break;
    case CURLE_TOO_MANY_REDIRECTS: reason = "重定向次数过多"; break;
    case CURLE_PARTIAL_FILE: reason = "传输中断，只收到了部分内容"; break;
    // Only a caller that asks curl to fail on an error status meets this (git does).
    case CURLE_HTTP_RETURNED_ERROR:
      if (status == 401 || status == 403) reason = "服务器 " + host + " 拒绝了访问（HTTP " + std::to_string(status) + "）";
      else reason = "服务器 " + host + " 答复了 HTTP " + std::to_string(status) + "，请求未成功";
      break;
    default: reason = "网络请求失败（curl 错误码 " + std::to_string(static_cast<int>(code)) + "）"; break;
  }
  return reason;
}

// curl's own sentences (its error buffer's, under either TLS library, and
// curl_easy_strerror's) by the code each reports: another program built on
// libcurl passes them on as they are (git's "unable to access '<url>':
// <sentence>"). Matched by their fixed start; what follows is a host, a
// number or the TLS library's detail.
struct CurlSentence {
  std::string_view starts;
  CURLcode code;
};
constexpr CurlSentence kCurlSentences[] = {
    {"Could not resolve host: ", CURLE_COULDNT_RESOLVE_HOST},
    {"Couldn't resolve host name", CURLE_COULDNT_RESOLVE_HOST},
    {"Could not resolve proxy: ", CURLE_COULDNT_RESOLVE_PROXY},
    {"Couldn't resolve proxy name", CURLE_COULDNT_RESOLVE_PROXY},
    {"Failed to connect to ", CURLE_COULDNT_CONNECT},
    {"Couldn't connect to server", CURLE_COULDNT_CONNECT},
    {"Connection timed out after ", CURLE_OPERATION_TIMEDOUT},
    {"Operation timed out after ", CURLE_OPERATION_TIMEDOUT},
    {"Resolving timed out after ", CURLE_OPERATION_TIMEDOUT},
    {"Operation too slow. ", CURLE_OPERATION_TIMEDOUT},
    {"Timeout was reached", CURLE_OPERATION_TIMEDOUT},
    {"SSL certificate problem: ", CURLE_PEER_FAILED_VERIFICATION},
    {"server certificate verification failed. ", CURLE_PEER_FAILED_VERIFICATION},
    {"SSL: no alternative certificate subject name matches target host name ", CURLE_PEER_FAILED_VERIFICATION},
    {"SSL: certificate subject name ", CURLE_PEER_FAILED_VERIFICATION},
    {"SSL peer certificate or SSH remote key was not OK", CURLE_PEER_FAILED_VERIFICATION},
    {"gnutls_handshake() failed: ", CURLE_SSL_CONNECT_ERROR},
    {"OpenSSL SSL_connect: ", CURLE_SSL_CONNECT_ERROR},
    {"SSL connect error", CURLE_SSL_CONNECT_ERROR},
    {"Empty reply from server", CURLE_GOT_NOTHING},
    {"Server returned nothing (no headers, no data)", CURLE_GOT_NOTHING},
    {"Recv failure: ", CURLE_RECV_ERROR},
    {"Failure when receiving data from the peer", CURLE_RECV_ERROR},
    {"Send failure: ", CURLE_SEND_ERROR},
    {"Failed sending data to the peer", CURLE_SEND_ERROR},
    {"transfer closed with ", CURLE_PARTIAL_FILE},
    {"Transferred a partial file", CURLE_PARTIAL_FILE},
    {"Maximum (", CURLE_TOO_MANY_REDIRECTS},
    {"Number of redirects hit maximum amount", CURLE_TOO_MANY_REDIRECTS},
    {"The requested URL returned error: ", CURLE_HTTP_RETURNED_ERROR},
};

// Method, URL and body: the part of a transfer that send and stream share.
void set_request(CURL* c, const std::string& method, const std::string& url, const std::optional<std::string>& body,
                 char* errbuf, const std::optional<std::string>& proxy) {
  http_curl().easy_setopt(c, CURLOPT_URL, url.c_str());
  // Checked by refuse_request already; libcurl holds to it as well.
  http_curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  http_curl().easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  http_curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "GET") http_curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  if (body) {
    http_curl().easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    http_curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  http_curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  http_curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  http_curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // An explicit empty proxy keeps libcurl from taking one out of the environment.
  http_curl().easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

}  // namespace

std::optional<FailureText> transfer_failure_said(std::string_view said, std::string_view url) {
  for (const auto& sentence : kCurlSentences) {
    if (said.substr(0, sentence.starts.size()) != sentence.starts) continue;
    // Where curl's sentence names the host itself, that host is the one to
    // name: a proxy's when one stands between ("Failed to connect to <proxy>
    // port <n> after 0 ms: ..."), which the remote's address does not show,
    // with the port it tried.
    const auto rest = said.substr(sentence.starts.size());
    if (sentence.starts == "Failed to connect to ") {
      const auto port_at = rest.find(" port ");
      const auto port = port_at == std::string_view::npos ? std::string_view() : rest.substr(port_at + 6);
      const auto digits = port.substr(0, port.find_first_not_of("0123456789"));
      if (port_at != 0 && !digits.empty())
        return FailureText("无法连接到 " + std::string(rest.substr(0, port_at)) + " 的端口 " + std::string(digits) +
                           "（连接被拒绝或不可达）");
    }
    if (sentence.starts == "Could not resolve proxy: " && !rest.empty())
      return FailureText("无法解析代理服务器的主机名: " + std::string(rest));
    long status = 0;
    if (sentence.code == CURLE_HTTP_RETURNED_ERROR) {
      const auto digits = said.substr(sentence.starts.size());
      if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      status = std::stol(std::string(digits));
    }
    return transfer_sentence(sentence.code, url, status);
  }
  return std::nullopt;
}

Result<Response, Failure> send(const Request& request) {
  if (auto refused = refuse_request(request.url, request.headers)) return Failure{FailureKind::Send, *refused, {}};
  std::optional<FailureText> unloaded;
  if (!curl_lazy::api(&unloaded)) return Failure{FailureKind::Other, *unloaded, {}};
  std::unique_ptr<CURL, decltype(curl_lazy::Api::easy_cleanup)> curl(http_curl().easy_init(), http_curl().easy_cleanup);
  if (!curl) return Failure{FailureKind::Other, "curl_easy_init failed", {}};
  CURL* c = curl.get();
  Collected body{.limit = request.body_limit};
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_request(c, request.method, request.url, request.body, errbuf, request.proxy);
  http_curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.insecure_tls) {
    http_curl().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    http_curl().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  http_curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  http_curl().easy_setopt(c, CURLOPT_WRITEDATA, &body);
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = http_curl().slist_append(headers, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, decltype(curl_lazy::Api::slist_free_all)> header_guard(headers, http_curl().slist_free_all);
  if (headers) http_curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  auto started = std::chrono::steady_clock::now();
  CURLcode rc = http_curl().easy_perform(c);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (body.over)
    return Failure{FailureKind::TooLarge, "the answer body is larger than " + size_text(request.body_limit), elapsed};
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(http_curl().easy_strerror(rc));
    log::debug("http", "transfer failed: " + redact_credentials(text));
    return Failure{classify(rc), transfer_sentence(rc, request.url), elapsed};
  }
  Response out;
  http_curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  curl_off_t first_byte_us = 0;
  if (http_curl().easy_getinfo(c, CURLINFO_STARTTRANSFER_TIME_T, &first_byte_us) == CURLE_OK && first_byte_us > 0)
    out.latency = std::chrono::milliseconds(first_byte_us / 1000);
  else
    out.latency = elapsed;
  out.body = std::move(body.body);
  return out;
}

std::optional<FailureText> refuse_request(std::string_view url,
                                          const std::vector<std::pair<std::string, std::string>>& headers) {
  auto colon = url.find("://");
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A person reads these inside a download's, a preview's or a provider's
  // failure: the program's own words, which the interface words in its language.
  if (scheme.empty()) return "只抓取 http:// 与 https:// 地址，这个地址没有写协议";
  if (scheme != "http" && scheme != "https") return "只抓取 http:// 与 https:// 地址，不抓取 " + scheme + "://";
  for (const auto& [k, v] : headers) {
    if (k.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos || k.empty())
      return "请求头名称 \"" + redact_credentials(k.substr(0, 40)) + "\" 无效";
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return "请求头 " + k + " 的值含有换行或 NUL，未发送";
  }
  return std::nullopt;
}

std::optional<FailureText> refuse_credential_url(std::string_view url) {
  std::optional<FailureText> unloaded;
  if (!curl_lazy::api(&unloaded)) return unloaded;
  std::unique_ptr<CURLU, decltype(curl_lazy::Api::url_cleanup)> u(http_curl().url(), http_curl().url_cleanup);
  std::string whole(url);
  char* scheme = nullptr;
  char* host = nullptr;
  std::string s, h;
  if (u && http_curl().url_set(u.get(), CURLUPART_URL, whole.c_str(), 0) == CURLUE_OK &&
      http_curl().url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      http_curl().url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    s = scheme;
    h = host;
  }
  http_curl().free(scheme);
  http_curl().free(host);
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (auto& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s == "https") return std::nullopt;
  if (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost")) return std::nullopt;
  // Read inside a provider's or a setting's failure: the program's own words.
  return "凭据只经 https 发送（明文 http 只发往本机）: " + redact_credentials(strip_query(url));
}

std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
        ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

std::string redact_credentials(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t start = scheme + 3;
    // The authority ends at the first "/", "?", "#" or blank; user information is what stands before its last "@".
    size_t end = text.find_first_of("/?# \t\r\n\"'", start);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.substr(start, end - start).rfind('@');
    out.append(text.substr(pos, start - pos));
    if (at != std::string_view::npos) {
      out.append("***@");
      pos = start + at + 1;
    } else {
      pos = start;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string strip_query(std::string_view url) {
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

}  // namespace brinvel::http

namespace brinvel::http {
namespace {


std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

struct StreamContext {
  const StreamCallbacks* callbacks = nullptr;
  CURL* curl = nullptr;
  StreamHead head;
  bool head_done = false;
  bool stopped = false;
  bool delivered = false;  // on_body ran since the last on_flush
};

size_t on_header_line(char* data, size_t size, size_t n, void* p) {
  auto& ctx = *static_cast<StreamContext*>(p);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (100 Continue) or a proxy's CONNECT
    // answer came before; only the final head counts.
    ctx.head.headers.clear();
    return size * n;
  }
  std::string_view t = trim_line(line);
  if (!t.empty()) {
    auto colon = t.find(':');
    if (colon != std::string_view::npos)
      ctx.head.headers.emplace_back(std::string(trim_line(t.substr(0, colon))), std::string(trim_line(t.substr(colon + 1))));
    return size * n;
  }
  long status = 0;
  http_curl().easy_getinfo(ctx.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || ctx.head_done) return size * n;
  ctx.head.status = status;
  ctx.head_done = true;
  if (ctx.callbacks->on_head && !ctx.callbacks->on_head(ctx.head)) {
    ctx.stopped = true;
    return 0;
  }
  ctx.delivered = true;
  return size * n;
}

size_t on_body_piece(char* data, size_t size, size_t n, void* p) {
  auto& ctx = *static_cast<StreamContext*>(p);
  ctx.delivered = true;
  if (ctx.callbacks->on_body && !ctx.callbacks->on_body(std::string_view(data, size * n))) {
    ctx.stopped = true;
    return 0;
  }
  return size * n;
}

}  // namespace

std::optional<std::string> StreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (boost::beast::iequals(boost::beast::string_view(k.data(), k.size()), {name.data(), name.size()})) return v;
  return std::nullopt;
}

namespace {

// Transfers are reused so that their connections are: a proxy calling the
// same upstream again skips the connection set-up (and a TLS handshake). The
// connection cache of a transfer driven by a multi handle belongs to that
// multi handle, so the two travel together. The pool is never destroyed, so
// no transfer is cleaned up after libcurl itself at exit.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class TransferPool {
 public:
  Transfer take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Transfer t = idle_.back();
        idle_.pop_back();
        http_curl().easy_reset(t.easy);  // keeps the live connections
        return t;
      }
    }
    return Transfer{http_curl().multi_init(), http_curl().easy_init()};
  }
  void give(Transfer t) {
    {
      std::lock_guard lock(mu_);
      if (t.multi && t.easy && idle_.size() < kIdle) {
        idle_.push_back(t);
        return;
      }
    }
    if (t.easy) http_curl().easy_cleanup(t.easy);
    if (t.multi) http_curl().multi_cleanup(t.multi);
  }

 private:
  static constexpr std::size_t kIdle = 32;
  std::mutex mu_;
  std::vector<Transfer> idle_;
};

TransferPool& transfers() {
  static auto* pool = new TransferPool();
  return *pool;
}

}  // namespace

Result<StreamEnd, Failure> stream(const StreamRequest& request, const StreamCallbacks& callbacks) {
  if (auto refused = refuse_request(request.url, request.headers)) return Failure{FailureKind::Send, *refused, {}};
  std::optional<FailureText> unloaded;
  if (!curl_lazy::api(&unloaded)) return Failure{FailureKind::Other, *unloaded, {}};
  Transfer transfer = transfers().take();
  struct Giver {
    Transfer t;
    ~Giver() { transfers().give(t); }
  } giver{transfer};
  if (!transfer.easy || !transfer.multi) return Failure{FailureKind::Other, "curl init failed", {}};
  CURL* c = transfer.easy;
  CURLM* multi = transfer.multi;
  StreamContext ctx;
  ctx.callbacks = &callbacks;
  ctx.curl = c;
  char errbuf[CURL_ERROR_SIZE] = {0};
  set_request(c, request.method, request.url, request.body, errbuf, request.proxy);
  http_curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  http_curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  http_curl().easy_setopt(c, CURLOPT_HEADERDATA, &ctx);
  http_curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body_piece);
  http_curl().easy_setopt(c, CURLOPT_WRITEDATA, &ctx);
  struct curl_slist* headers = nullptr;
  for (const auto& [k, v] : request.headers) headers = http_curl().slist_append(headers, (k + ": " + v).c_str());
  // Large bodies would otherwise wait for a 100 Continue first.
  headers = http_curl().slist_append(headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(curl_lazy::Api::slist_free_all)> header_guard(headers, http_curl().slist_free_all);
  http_curl().easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  };
  http_curl().multi_add_handle(multi, c);
  int running = 1;
  bool head_timed_out = false, cancelled = false;
  // Asking `cancelled` once per wake-up would cost a call (often a system
  // call) per piece of a fast stream; every 50 ms is what callers are promised.
  auto asked = started;
  while (running) {
    if (http_curl().multi_perform(multi, &running) != CURLM_OK) break;
    if (ctx.delivered && !ctx.stopped) {
      ctx.delivered = false;
      if (callbacks.on_flush && !callbacks.on_flush()) {
        ctx.stopped = true;
        break;
      }
    }
    if (!running) break;
    const auto now = std::chrono::steady_clock::now();
    if (callbacks.cancelled && now - asked >= std::chrono::milliseconds(50)) {
      asked = now;
      if (callbacks.cancelled()) {
        cancelled = true;
        break;
      }
    }
    if (!ctx.head_done && elapsed() >= request.head_timeout) {
      head_timed_out = true;
      break;
    }
    http_curl().multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  CURLcode rc = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = http_curl().multi_info_read(multi, &left))
    if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  // An unfinished transfer's connection is closed here: the upstream is dropped.
  http_curl().multi_remove_handle(multi, c);
  if (cancelled || ctx.stopped) return StreamEnd::Stopped;
  if (head_timed_out) return Failure{FailureKind::TimedOut, "no answer head in time", elapsed()};
  if (running) return Failure{FailureKind::Other, "curl multi failed", elapsed()};
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(http_curl().easy_strerror(rc));
    log::debug("http", "transfer failed: " + redact_credentials(text));
    FailureKind kind = rc == CURLE_OPERATION_TIMEDOUT ? FailureKind::Connect : classify(rc);
    return Failure{kind, transfer_sentence(rc, request.url), elapsed()};
  }
  return StreamEnd::Complete;
}

}  // namespace brinvel::http
