/*
 * Builds the report of the gateway's security self-check. run_security_audit calls the checks one
 * after another; each returns one finished item with a level, and the levels are then counted into
 * a summary and an overall result. The checks share no state and work from their arguments: the
 * gateway's exposure, which is empty while it is stopped, the public URL, and the database. Two of
 * them count recent audit rows through count_recent, and the last one connects to local ports,
 * which can hold the caller for about 150 ms.
 */
#include "gateway/self_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/casefold.h"
#include "base/text.h"
#include "base/time_text.h"
#include "gateway/addresses.h"
#include "gateway/failure_tracker.h"
#include "gateway/store.h"

namespace brinvel::gateway {

namespace {

using Clock = std::chrono::system_clock;

SecurityCheckItem item(const char* id, const char* title, const char* level, std::string summary,
                       std::optional<FailureText> detail = std::nullopt) {
  return SecurityCheckItem{id, title, level, std::move(summary), std::move(detail)};
}

std::string lower(std::string_view s) { return text::fold_ascii(s); }

// A static token reachable from the network needs at least this many characters.
constexpr std::size_t kMinNetworkTokenLength = 32;


// A stored "%Y-%m-%d %H:%M:%S" local time as an instant; none when it does not parse.
std::optional<Clock::time_point> local_instant(const std::string& ts) {
  // strptime returns the first character it did not read, so text after the seconds, such as a
  // trailing "Z", makes the whole value unusable.
  std::tm tm{};
  const char* end = ::strptime(ts.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // With -1 mktime works out for itself whether daylight saving applied; the zero from the
  // initialiser would claim standard time and shift summer entries by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(t);
}

// Rows of the given actions newer than `since` among the newest `limit`.
Result<std::size_t> count_recent(const db::Database& db, std::int64_t limit, std::initializer_list<const char*> actions,
                                 Clock::time_point since) {
  // The limit applies to rows of every action before the filter below, so the result can't exceed
  // it, and matching rows older than the newest `limit` are not counted. A database error is
  // returned to the caller.
  TRY_ASSIGN(auto rows, db_list_remote_audit_log(db, limit));
  std::size_t n = 0;
  for (const auto& r : rows) {
    if (std::none_of(actions.begin(), actions.end(), [&](const char* a) { return r.action == a; })) continue;
    // A row whose time doesn't parse is left out, and so is one stamped exactly at `since`.
    if (auto at = local_instant(r.ts); at && *at > since) ++n;
  }
  return n;
}

// The cases run from worst to best, and the first that fits wins. A static token can't reach
// "pass": it fails on a weak word, and otherwise warns, whether short and exposed or merely
// present. Without a token, one active paired device is enough to pass.
SecurityCheckItem auth_check(const db::Database& db, const std::optional<GatewayExposure>& g) {
  constexpr const char* kId = "auth";
  constexpr const char* kTitle = "鉴权配置";
  if (!g) return item(kId, kTitle, "info", "网关未运行", "启动后再次自检以验证 token / 设备配对状态。");
  std::size_t devices = 0;
  if (auto list = db_list_paired_devices(db); list.ok())
    devices = static_cast<std::size_t>(std::count_if(list.value().begin(), list.value().end(),
                                                     [](const PairedDevice& d) { return d.status == "active"; }));
  if (g->token) {
    // Folded to lower case and searched as a substring, so a weak word counts anywhere in the
    // token: "MyDemo-77" fails because of "demo".
    const std::string t = lower(*g->token);
    for (const char* weak : {"test", "demo", "example", "default", "12345", "password", "admin", "testtoken", "changeme"})
      if (t.find(weak) != std::string::npos)
        return item(kId, kTitle, "fail", std::string("legacy token 含弱关键词 '") + weak + "'",
                    "检测到旧版静态 token，且为测试值。建议停止网关→重启后清掉 token，改用配对协议。");
    // Reachable from the network, a short token falls to guessing spread over many addresses.
    if (g->token->size() < kMinNetworkTokenLength && !is_loopback_host(g->host))
      return item(kId, kTitle, "warn",
                  "legacy 静态 token 仅 " + std::to_string(g->token->size()) + " 个字符，且网关监听网络地址 " + g->host,
                  "网络上的任何机器都能猜测它。请换成至少 " + std::to_string(kMinNetworkTokenLength) +
                      " 个字符的随机 token，或清掉 token 只用配对协议；只经本机反向代理访问时改绑 127.0.0.1。");
    // Reached by a token of 32 characters or more, and by a shorter one when the gateway listens
    // on a loopback host.
    return item(kId, kTitle, "warn", "legacy 静态 token + " + std::to_string(devices) + " 台已配对",
                "当前同时启用 legacy 静态 token 和配对协议。新设计推荐只用配对协议（per-device、可吊销）。");
  }
  if (devices > 0) return item(kId, kTitle, "pass", std::to_string(devices) + " 台已配对设备（per-device token）");
  return item(kId, kTitle, "warn", "暂无已配对设备",
              "网关已启动但没任何设备配对，所有保护接口都会返回 401。点上方「📲 配对新设备」加第一台手机。");
}

SecurityCheckItem bind_check(const std::optional<GatewayExposure>& g) {
  constexpr const char* kId = "bind";
  constexpr const char* kTitle = "监听地址";
  if (!g) return item(kId, kTitle, "info", "网关未运行");
  if (g->host == "127.0.0.1" || g->host == "localhost")
    return item(kId, kTitle, "pass", "仅本机监听 (127.0.0.1)",
                "本机反向代理（frp / cloudflared / nginx 等）仍能正常转发；局域网直连会被拒绝，攻击面最小。");
  if (g->host == "0.0.0.0")
    return item(kId, kTitle, "warn", "0.0.0.0 — 局域网内任意机器可直连",
                "若你只用本机反代到公网，无需局域网直连，建议在远程访问设置改绑 127.0.0.1。");
  // Any other host is reported as "info", which run_security_audit leaves out of the overall
  // result.
  return item(kId, kTitle, "info", "绑特定 IP: " + g->host);
}

SecurityCheckItem tls_check(const std::optional<std::string>& public_url) {
  constexpr const char* kId = "tls";
  constexpr const char* kTitle = "公网传输加密";
  // A missing URL and one of blanks both become empty here, and the scheme tests below don't
  // depend on the user's capitals.
  const std::string url = lower(text::trim(public_url.value_or("")));
  if (url.empty()) return item(kId, kTitle, "warn", "未填写 publicUrl", "移动端无法生成正确的连接配置。");
  if (text::starts_with(url, "https://") || text::starts_with(url, "wss://"))
    return item(kId, kTitle, "pass", "publicUrl 使用 HTTPS / WSS");
  // Everything without one of the two secure schemes ends here, including a bare host name with no
  // scheme.
  return item(kId, kTitle, "fail", "publicUrl 未走 TLS",
              "移动端 fetch / WebSocket 会用明文，Token 与 PTY 内容会被中间人窃取。请改成 https:// (frp 边缘 TLS)。");
}

SecurityCheckItem failures_check(const db::Database& db, Clock::time_point now) {
  constexpr const char* kId = "auth_failures";
  constexpr const char* kTitle = "近 24h 鉴权异常";
  // Looks at the newest 1000 audit rows. Up to 4 matches pass, 5 to 49 warn and 50 or more fail; a
  // failed query warns, so it can't be mistaken for a quiet day.
  auto n = count_recent(db, 1000, {"auth_failure", "auth_lockout"}, now - std::chrono::hours(24));
  if (!n.ok()) return item(kId, kTitle, "warn", "查询失败", "DB 错误: " + n.error().text());
  const auto count = std::to_string(n.value());
  if (n.value() < 5) return item(kId, kTitle, "pass", count + " 次");
  if (n.value() < 50)
    return item(kId, kTitle, "warn", count + " 次",
                "24h 内 " + count + " 次鉴权异常。少量失败常见（手机端 token 配错），但若持续上升需注意。");
  return item(kId, kTitle, "fail", count + " 次",
              "24h 内 " + count + " 次鉴权异常，疑似正在被扫描或暴力破解。请重置 Token、检查 frp 配置。");
}

// The static token's budget is shared by every address: a network peer can
// spend it and so switch the static token off for everyone but this machine.
SecurityCheckItem token_budget_check(const std::optional<GatewayExposure>& g) {
  constexpr const char* kId = "static_token_budget";
  constexpr const char* kTitle = "静态 token 失败预算";
  // A stopped gateway and one without a static token both pass, since there is no shared budget to
  // use up.
  if (!g || !g->token) return item(kId, kTitle, "pass", "未使用静态 token");
  // The texts take their numbers from the constants the budget is defined by, so they follow a
  // change there. The division to minutes drops the remainder: 90 seconds would read as 1.
  const std::string budget = std::to_string(kStaticTokenFailureBudget) + " 次 / " +
                             std::to_string(kStaticTokenWindow.count() / 60) + " 分钟，停用 " +
                             std::to_string(kStaticTokenLockout.count() / 60) + " 分钟";
  // Behind a reverse proxy on this machine every peer arrives from the
  // loopback address: the exemption the owner's own requests have then covers
  // whoever the proxy lets in, and their wrong guesses lock that one address.
  const std::string proxied = "经本机反向代理（frp / cloudflared / nginx 等）访问时，每个请求都从 127.0.0.1 到达：代理后面任何人输错 " +
                              std::to_string(kFailureThreshold) + " 次，127.0.0.1 就被锁 " +
                              std::to_string(kLockout.count() / 60) +
                              " 分钟，经同一代理来的你自己的设备也一起被挡，本机回环的豁免在这里不保护你。";
  // With a loopback host, network addresses can't connect directly, so the shared budget is
  // information here and a warning otherwise.
  if (is_loopback_host(g->host))
    return item(kId, kTitle, "info", "跨地址共享（" + budget + "），网关只在本机监听",
                proxied + "要避免被这样关掉，改用配对协议并清掉静态 token。");
  return item(kId, kTitle, "warn", "跨地址共享（" + budget + "）",
              "能连到网关的任何人输错 " + std::to_string(kStaticTokenFailureBudget) +
                  " 次静态 token，就能让它对所有网络地址停用 " + std::to_string(kStaticTokenLockout.count() / 60) +
                  " 分钟；已配对设备和直接从本机发出的请求不受影响。" + proxied +
                  "要避免被这样关掉，改用配对协议并清掉静态 token。");
}

SecurityCheckItem lockouts_check(const db::Database& db, Clock::time_point now) {
  constexpr const char* kId = "active_lockouts";
  constexpr const char* kTitle = "近 5 分钟熔断";
  // Counts lockout records of the last five minutes among the newest 200 rows, without asking
  // whether a lock still holds. Static token lockouts are included here, unlike in failures_check,
  // and a single record is enough to fail.
  auto n = count_recent(db, 200, {"auth_lockout", "auth_token_lockout"}, now - std::chrono::minutes(5));
  if (!n.ok()) return item(kId, kTitle, "warn", "查询失败");
  if (n.value() == 0) return item(kId, kTitle, "pass", "无活动锁定");
  return item(kId, kTitle, "fail", std::to_string(n.value()) + " 次锁定触发",
              "正在被持续试探。建议立刻在托盘里点「远程访问 → 紧急停止远程访问」，重置 Token 后再启动。");
}

// Connects to every port at once and gives those that accepted within 150 ms.
std::vector<ProbedPort> listening(const std::vector<ProbedPort>& ports) {
  // A probe is pending while fd is valid and open is false. An fd of -1 with open false means it
  // failed; once open is true the port counts, whether or not its fd has been closed yet.
  struct Probe {
    ProbedPort port;
    int fd = -1;
    bool open = false;
  };
  std::vector<Probe> probes;
  for (const auto& p : ports) {
    Probe probe{p};
    // Non-blocking, so that connect returns at once and all ports are tried side by side. If no
    // socket can be made, fd stays negative and the port is taken as not listening.
    probe.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe.fd >= 0) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(p.port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int rc = ::connect(probe.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      // An immediate success needs no polling; EINPROGRESS leaves the probe pending for the loop
      // below, and any other error settles it as closed.
      if (rc == 0) probe.open = true;
      else if (errno != EINPROGRESS) {
        ::close(probe.fd);
        probe.fd = -1;
      }
    }
    probes.push_back(probe);
  }
  // One deadline for all probes together, so the wait does not grow with the number of ports.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  for (;;) {
    // Rebuilt every round because settled probes drop out. owners[i] belongs to fds[i], and its
    // pointers stay valid because probes no longer grows.
    std::vector<pollfd> fds;
    std::vector<Probe*> owners;
    for (auto& p : probes)
      if (p.fd >= 0 && !p.open) {
        fds.push_back(pollfd{p.fd, POLLOUT, 0});
        owners.push_back(&p);
      }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (fds.empty() || left <= 0) break;
    // On a timeout or a failed poll the probes still pending count as not listening.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // A refused connect also wakes poll, so the socket's stored error decides: 0 means the
      // connection was made.
      int e = 0;
      socklen_t len = sizeof e;
      ::getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &e, &len);
      if (e == 0 && (fds[i].revents & POLLOUT)) owners[i]->open = true;
      ::close(owners[i]->fd);
      // Takes the probe out of the next round and keeps the final loop from closing the same
      // descriptor twice.
      owners[i]->fd = -1;
    }
  }
  std::vector<ProbedPort> open;
  for (auto& p : probes) {
    // Still open here are the sockets that connected at once and those pending at the deadline.
    if (p.fd >= 0) ::close(p.fd);
    if (p.open) open.push_back(p.port);
  }
  return open;
}

SecurityCheckItem port_check(const std::optional<GatewayExposure>& g) {
  constexpr const char* kId = "port_scan";
  constexpr const char* kTitle = "端口扫描";
  // The gateway's own port is taken out, otherwise it would report itself as another service.
  // While it is stopped there is no such port and the full list is tried.
  std::vector<ProbedPort> ports;
  for (const auto& p : probed_ports())
    if (!g || p.port != g->port) ports.push_back(p);
  auto open = listening(ports);
  if (open.empty()) return item(kId, kTitle, "pass", "未发现其他常见服务监听", "已扫描 14 个常见开发/数据库端口（不含远程网关自身）。");
  std::string list;
  for (const auto& p : open) list += (list.empty() ? "" : ", ") + std::to_string(p.port) + " (" + p.label + ")";
  const auto k = std::to_string(open.size());
  // One or two open ports warn, three or more fail.
  if (open.size() <= 2)
    return item(kId, kTitle, "warn", k + " 个其他服务正在监听",
                "本机这些端口在监听: " + list +
                    "\n若远程网关绑 0.0.0.0 且这些服务也绑 0.0.0.0，它们也会随你的反向代理一同对外暴露。\n"
                    "建议关闭不需要的 dev server 或将它们绑到 127.0.0.1。");
  return item(kId, kTitle, "fail", k + " 个其他服务在监听",
              "本机这些端口在监听: " + list + "\n数量较多，请逐个确认是否需要。开发期间常见但不建议在公网暴露环境保留。");
}

}  // namespace

const std::vector<ProbedPort>& probed_ports() {
  // Built once, on the first call, and shared by reference afterwards. The pass text in port_check
  // states the number 14, so a change in the length of this list has to be carried over there.
  static const std::vector<ProbedPort> ports = {
      {1420, "桌面应用 dev server (Vite)"}, {3000, "Next.js / Node"}, {3306, "MySQL"},        {5000, "Flask / SimpleHTTP"},
      {5173, "Vite"},             {5432, "PostgreSQL"},     {5500, "Live Server"},  {5900, "VNC"},
      {6379, "Redis"},            {8000, "Django / 通用"},  {8080, "通用 HTTP"},    {8443, "通用 HTTPS"},
      {9000, "PHP-FPM / SonarQube"}, {27017, "MongoDB"},
  };
  return ports;
}

SecurityAuditReport run_security_audit(const db::Database& db, const std::optional<GatewayExposure>& gateway,
                                       const std::optional<std::string>& public_url, Clock::time_point now) {
  SecurityAuditReport r;
  if (gateway)
    r.items.push_back(item("running", "远程网关运行状态", "info",
                           "运行中 (" + gateway->host + ":" + std::to_string(gateway->port) + ")"));
  else
    r.items.push_back(item("running", "远程网关运行状态", "info", "未运行", "网关停止时下方部分检查（如端口冲突）会被跳过。"));
  // The order of these calls is the order of the items in the report.
  r.items.push_back(auth_check(db, gateway));
  r.items.push_back(bind_check(gateway));
  r.items.push_back(tls_check(public_url));
  r.items.push_back(failures_check(db, now));
  r.items.push_back(token_budget_check(gateway));
  r.items.push_back(lockouts_check(db, now));
  r.items.push_back(port_check(gateway));
  // "info" items are counted nowhere, so the three numbers can add up to less than the list: with
  // the gateway stopped, three of the eight items are "info" and the sum is 5.
  for (const auto& i : r.items) {
    if (i.level == "pass") ++r.summary.pass;
    else if (i.level == "warn") ++r.summary.warn;
    else if (i.level == "fail") ++r.summary.fail;
  }
  // The worst level decides, not the majority: a single fail gives "fail", and 4 passes with 2
  // warnings give "warn".
  r.overall = r.summary.fail ? "fail" : r.summary.warn ? "warn" : "pass";
  // The same `now` bounded the audit windows above, so the report's stamp matches the period it
  // covers.
  r.generated_at = time_text::local(Clock::to_time_t(now));
  return r;
}

}  // namespace brinvel::gateway
