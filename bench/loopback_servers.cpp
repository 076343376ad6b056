// The loopback servers as their clients meet them, every client keeping its
// connection alive (as the agents' and the SDKs' clients do), each figure
// against a reference taken in the same run:
//  - ProxyLatency/<proxy>: one client, streamed (20 events) and whole
//    answers, through the Codex proxy (Responses) and the Anthropic-chat
//    proxy (Messages) against the Chat Completions stand-in called directly;
//    p50/p99 of each and the added microseconds;
//  - ProxyStreams16/<proxy>: 16 clients running streamed requests for a
//    while, streams per second through the proxy and directly, and the ratio;
//  - McpHost: 16 clients on GET /mcp-rpc/health and on tools/call (ping)
//    through /mcp, requests per second and p99, first alone and then with
//    1,000 idle connections held open; the throughput ratio and the resident
//    memory each idle connection costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "mcp_host/host.h"
#include "proxies/anthropic_chat_proxy.h"
#include "proxies/codex_proxy.h"

namespace {

using namespace brinvel;
using Clock = std::chrono::steady_clock;

const std::string kWhole =
    R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hello from the stand-in"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":4,"total_tokens":9}})";
const std::string kEvent = R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":"token "}}]})"
                           "\n\n";
const std::string kLast =
    R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":20,"total_tokens":25}})"
    "\n\ndata: [DONE]\n\n";

// A keep-alive HTTP/1.1 client on one connection: Content-Length and chunked answers.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) { open(); }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status, or 0 on a transport failure; the body in `body`.
  int call(const std::string& method, const std::string& path, const std::string& body, std::string& out,
           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + body;
    if (!send_all(req)) return 0;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    head_ = head;
    lower_head_ = lower;
    out.clear();
    if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return 0;
        std::size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < n + 2)
          if (!fill()) return 0;
        out.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else {
      auto at = lower.find("content-length: ");
      std::size_t n = at == std::string::npos ? 0 : std::stoul(lower.substr(at + 16));
      while (buf_.size() < n)
        if (!fill()) return 0;
      out = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    if (lower.find("connection: close") != std::string::npos) open();
    return status;
  }

  // A header of the last answer (its name in lower case).
  std::string header(const std::string& name) const {
    auto at = lower_head_.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head_.substr(at, head_.find("\r\n", at) - at);
  }

 private:
  void open() {
    if (fd_ >= 0) ::close(fd_);
    buf_.clear();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool send_all(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool fill() {
    char b[16384];
    auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_, head_, lower_head_;
};

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Bed {
  std::unique_ptr<http_server::Server> upstream;
  proxies::CodexProxy codex{0};
  proxies::AnthropicChatProxy chat{0};
  Bed() {
    auto started = http_server::Server::start({}, [](const http_server::Request& r, http_server::Responder& w) {
      if (r.body.find("\"stream\":true") == std::string::npos) return w.reply(200, "application/json", kWhole);
      w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 20; ++i) w.write(kEvent);
      w.write(kLast);
    });
    upstream = std::move(*started);
    const std::string base = "http://127.0.0.1:" + std::to_string(upstream->port()) + "/v1";
    (void)codex.set_upstream(base);
    (void)chat.ensure(base, "m", "");
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

struct Route {
  std::uint16_t port;
  std::string path, whole, streamed;
};

Route direct_route() {
  return {bed().upstream->port(), "/v1/chat/completions",
          R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})",
          R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true})"};
}
Route proxy_route(int which) {
  if (which == 0)
    return {bed().codex.port(), "/v1/responses", R"({"model":"m","input":"hi","stream":false})",
            R"({"model":"m","input":"hi","stream":true})"};
  return {bed().chat.port(), "/v1/messages",
          R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"stream":false})",
          R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"stream":true})"};
}

void BM_ProxyLatency(benchmark::State& state) {
  const Route direct = direct_route(), proxied = proxy_route(static_cast<int>(state.range(0)));
  Client to_direct(direct.port), to_proxy(proxied.port);
  std::vector<double> dw, ds, pw, ps;
  std::string out;
  bool failed = false;
  for (auto _ : state) {
    auto t = Clock::now();
    failed |= to_direct.call("POST", direct.path, direct.whole, out) != 200;
    dw.push_back(us_since(t));
    t = Clock::now();
    failed |= to_proxy.call("POST", proxied.path, proxied.whole, out) != 200;
    pw.push_back(us_since(t));
    t = Clock::now();
    failed |= to_direct.call("POST", direct.path, direct.streamed, out) != 200;
    ds.push_back(us_since(t));
    t = Clock::now();
    failed |= to_proxy.call("POST", proxied.path, proxied.streamed, out) != 200;
    ps.push_back(us_since(t));
  }
  if (failed) state.SkipWithError("a request failed");
  state.counters["whole_direct_p50_us"] = percentile(dw, 0.5);
  state.counters["whole_proxy_p50_us"] = percentile(pw, 0.5);
  state.counters["whole_added_p50_us"] = percentile(pw, 0.5) - percentile(dw, 0.5);
  state.counters["whole_added_p99_us"] = percentile(pw, 0.99) - percentile(dw, 0.99);
  state.counters["stream_direct_p50_us"] = percentile(ds, 0.5);
  state.counters["stream_proxy_p50_us"] = percentile(ps, 0.5);
  state.counters["stream_added_p50_us"] = percentile(ps, 0.5) - percentile(ds, 0.5);
  state.counters["stream_added_p99_us"] = percentile(ps, 0.99) - percentile(ds, 0.99);
}
BENCHMARK(BM_ProxyLatency)->Arg(0)->Arg(1)->ArgName("codex0_chat1")->Iterations(500)->Unit(benchmark::kMicrosecond);

// `clients` keep-alive clients calling for `seconds`; requests per second
// (negative on a failure) and the p99 of all their calls.
std::pair<double, double> load(int clients, double seconds,
                               const std::function<int(Client&, std::string&)>& one, std::uint16_t port) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  auto t = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      Client client(port);
      std::string out;
      while (!stop) {
        auto s = Clock::now();
        if (one(client, out) != 200) ++failures;
        lat[static_cast<std::size_t>(c)].push_back(us_since(s));
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double secs = us_since(t) / 1e6;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return {failures ? -1.0 : static_cast<double>(all.size()) / secs, percentile(all, 0.99)};
}

void BM_ProxyStreams16(benchmark::State& state) {
  const Route direct = direct_route(), proxied = proxy_route(static_cast<int>(state.range(0)));
  double d = 0, p = 0;
  for (auto _ : state) {
    d = load(16, 2.0, [&](Client& c, std::string& o) { return c.call("POST", direct.path, direct.streamed, o); },
             direct.port).first;
    p = load(16, 2.0, [&](Client& c, std::string& o) { return c.call("POST", proxied.path, proxied.streamed, o); },
             proxied.port).first;
  }
  if (d < 0 || p < 0) state.SkipWithError("a streamed request failed");
  state.counters["direct_streams_per_s"] = d;
  state.counters["proxy_streams_per_s"] = p;
  state.counters["ratio"] = p / std::max(1.0, d);
}
BENCHMARK(BM_ProxyStreams16)->Arg(0)->Arg(1)->ArgName("codex0_chat1")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_McpHost(benchmark::State& state) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 4096 && lim.rlim_max >= 4096) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  auto host = std::make_shared<mcp_host::McpHostState>();
  host->install_token = "bench-token";
  host->server_name = "brinvel";
  auto server = http_server::Server::start(mcp_host::server_options(host, 0), mcp_host::make_router(host));
  if (!server.ok()) return state.SkipWithError("the host did not start");
  const std::uint16_t port = (*server)->port();
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer bench-token"}};
  std::string session;
  {
    Client c(port);
    std::string out;
    std::string req = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
                      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    if (c.call("POST", "/mcp", req, out, auth) != 200) return state.SkipWithError("initialize failed");
    session = c.header("mcp-session-id");
  }
  auto health = [&](Client& c, std::string& o) { return c.call("GET", "/mcp-rpc/health", "", o, auth); };
  auto ping = [&](Client& c, std::string& o) {
    auto h = auth;
    h.emplace_back("Mcp-Session-Id", session);
    return c.call("POST", "/mcp", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping","arguments":{}}})",
                  o, h);
  };
  std::pair<double, double> h0, p0, h1, p1;
  double per_idle = 0;
  for (auto _ : state) {
    h0 = load(16, 2.0, health, port);
    p0 = load(16, 2.0, ping, port);
    const std::size_t before = rss_bytes();
    std::vector<int> idle;
    for (int i = 0; i < 1000; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
      else ::close(fd);
    }
    while ((*server)->open_connections() < idle.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    per_idle = static_cast<double>(rss_bytes() - std::min(rss_bytes(), before)) / static_cast<double>(idle.size());
    h1 = load(16, 2.0, health, port);
    p1 = load(16, 2.0, ping, port);
    for (int fd : idle) ::close(fd);
  }
  if (h0.first < 0 || p0.first < 0 || h1.first < 0 || p1.first < 0) state.SkipWithError("a request failed");
  state.counters["health_rps"] = h0.first;
  state.counters["health_p99_us"] = h0.second;
  state.counters["ping_rps"] = p0.first;
  state.counters["ping_p99_us"] = p0.second;
  state.counters["idle1000_health_rps"] = h1.first;
  state.counters["idle1000_health_p99_us"] = h1.second;
  state.counters["idle1000_ping_rps"] = p1.first;
  state.counters["idle1000_ping_p99_us"] = p1.second;
  state.counters["health_ratio"] = h1.first / std::max(1.0, h0.first);
  state.counters["ping_ratio"] = p1.first / std::max(1.0, p0.first);
  state.counters["bytes_per_idle_connection"] = per_idle;
}
BENCHMARK(BM_McpHost)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
