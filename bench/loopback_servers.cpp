// The loopback servers as their clients meet them, every client keeping its
// connection alive (as the agents' and the SDKs' clients do), each figure
// against a reference taken in the same run:
//  - ProxyLatency/<proxy>: one client, streamed (20 events) and whole
//    answers, through the Codex proxy (Responses) and the Anthropic-chat
//    proxy (Messages) against the Chat Completions stand-in called directly;
//    p50/p99 of each and the added microseconds;
//  - ProxyStreams16/<proxy>: 16 clients running streamed requests for a
//    while, streams per second through the proxy and directly (three
//    alternating rounds, medians), the ratio, and this process's CPU time
//    per stream each way;
//  - ProxyStreams16SplitCpus/<proxy>: the same with the stand-in in its own
//    process on two CPUs of its own (the last two this process may use) and
//    the clients and the proxy on the others, as a remote upstream would be;
//  - McpHost: 16 clients on GET /mcp-rpc/health and on tools/call (ping)
//    through /mcp, requests per second and p99, first alone and then with
//    1,000 idle connections held open; the throughput ratio and the resident
//    memory each idle connection costs;
//  - McpTools: 16 clients calling list_sessions over a library of 1,000
//    sessions, through /mcp, through the companion brinvel-mcp (16 processes
//    on standard input and output) and, as the reference, through a minimal
//    server on the official MCP SDK (node; the SDK's folder in
//    BRINVEL_MCP_SDK_DIR) that lists the same sessions from memory: p50, p99
//    and calls per second of each, and the ratio to the reference;
//  - McpRealServer: the same call served by the real program (brinvel-invoke
//    --script, every module started) against the SDK server answering the
//    program's own reply text, in alternating rounds (see README.md).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sched.h>
#include <sstream>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "mcp_host/endpoint_file.h"
#include "mcp_host/host.h"
#include "sessions/records.h"
#include "source_dir.h"

extern char** environ;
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

// The Chat Completions stand-in: a whole answer, or 20 events and the last
// one, each written as it is made (as a model API streams).
void stand_in(const http_server::Request& r, http_server::Responder& w) {
  if (r.body.find("\"stream\":true") == std::string::npos) return w.reply(200, "application/json", kWhole);
  w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
  for (int i = 0; i < 20; ++i) w.write(kEvent);
  w.write(kLast);
}

struct Bed {
  std::unique_ptr<http_server::Server> upstream;
  proxies::CodexProxy codex{0};
  proxies::AnthropicChatProxy chat{0};
  Bed() {
    auto started = http_server::Server::start({}, stand_in);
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

// `clients` callers made by `make` calling `one` for `seconds`: calls per
// second (negative on a failure), p50 and p99 of all their calls.
struct LoadFigures {
  double rps = -1, p50 = 0, p99 = 0;
  // CPU time of this whole process (servers and clients in it) per call: a
  // figure a loaded machine changes far less than latency and throughput.
  double cpu_us_per_call = 0;
};

double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}
template <class Caller, class Make>
LoadFigures load_with(int clients, double seconds, Make make, const std::function<bool(Caller&)>& one) {
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::vector<std::unique_ptr<Caller>> callers;
  for (int c = 0; c < clients; ++c) callers.push_back(make(c));
  std::vector<std::thread> threads;
  auto t = Clock::now();
  const double cpu_before = process_cpu_us();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      auto& caller = *callers[static_cast<std::size_t>(c)];
      while (!stop) {
        auto s = Clock::now();
        if (!one(caller)) ++failures;
        lat[static_cast<std::size_t>(c)].push_back(us_since(s));
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double secs = us_since(t) / 1e6;
  const double cpu = process_cpu_us() - cpu_before;
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  LoadFigures f;
  f.cpu_us_per_call = cpu / std::max<double>(1.0, static_cast<double>(all.size()));
  f.rps = failures ? -1.0 : static_cast<double>(all.size()) / secs;
  f.p50 = percentile(all, 0.5);
  f.p99 = percentile(all, 0.99);
  return f;
}

// `clients` keep-alive clients calling for `seconds`; requests per second
// (negative on a failure) and the p99 of all their calls.
std::pair<double, double> load(int clients, double seconds,
                               const std::function<int(Client&, std::string&)>& one, std::uint16_t port) {
  auto f = load_with<Client>(clients, seconds, [port](int) { return std::make_unique<Client>(port); },
                             [&](Client& c) {
                               std::string out;
                               return one(c, out) == 200;
                             });
  return {f.rps, f.p99};
}

// 16 keep-alive clients running streamed requests on `r` for two seconds.
LoadFigures streams16(const Route& r) {
  return load_with<Client>(16, 2.0, [&](int) { return std::make_unique<Client>(r.port); }, [&](Client& c) {
    std::string out;
    return c.call("POST", r.path, r.streamed, out) == 200;
  });
}

// Streams per second through the proxy and directly, alternating `rounds`
// times; the medians, their ratio, and the CPU time this process spent per
// stream each way (clients, proxy and, when it runs here, the stand-in): the
// proxy's own cost per stream is the difference, a figure a busy machine
// disturbs far less than the rates.
void report_streams(benchmark::State& state, const Route& direct, const Route& proxied, int rounds) {
  std::vector<double> d, p, dc, pc;
  bool failed = false;
  for (int i = 0; i < rounds; ++i) {
    const auto a = streams16(direct), b = streams16(proxied);
    failed |= a.rps < 0 || b.rps < 0;
    d.push_back(a.rps);
    p.push_back(b.rps);
    dc.push_back(a.cpu_us_per_call);
    pc.push_back(b.cpu_us_per_call);
  }
  if (failed) state.SkipWithError("a streamed request failed");
  state.counters["direct_streams_per_s"] = percentile(d, 0.5);
  state.counters["proxy_streams_per_s"] = percentile(p, 0.5);
  state.counters["ratio"] = percentile(p, 0.5) / std::max(1.0, percentile(d, 0.5));
  state.counters["direct_cpu_us_per_stream"] = percentile(dc, 0.5);
  state.counters["proxy_cpu_us_per_stream"] = percentile(pc, 0.5);
}

void BM_ProxyStreams16(benchmark::State& state) {
  const Route direct = direct_route(), proxied = proxy_route(static_cast<int>(state.range(0)));
  for (auto _ : state) report_streams(state, direct, proxied, 3);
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

namespace stdfs = std::filesystem;

// A process started with its standard input and output on pipes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const stdfs::path& cwd = {}) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // The given variables first: the first of two equal names is the one read.
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    for (char** v = environ; *v; ++v) e.push_back(*v);
    e.push_back(nullptr);
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return pid_ > 0 && to_ && from_; }
  pid_t pid() const { return pid_; }
  // One line out, one line back.
  bool exchange(const std::string& line, std::string& reply) {
    if (std::fputs((line + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0) return false;
    char* buf = nullptr;
    std::size_t cap = 0;
    auto n = ::getline(&buf, &cap, from_);
    if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
    std::free(buf);
    return n > 0;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// The CPUs this process may run on.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Puts every thread of this process on `cpus` (threads made later inherit it
// from the thread that makes them).
void pin_process(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task"))
    ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof set, &set);
}

std::string cpu_list(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// As ProxyStreams16, with the stand-in upstream in a process of its own on
// two CPUs of its own, and the clients and the proxy on the others. A real
// upstream is a remote API whose CPU is not the user's: here the proxy and
// the stand-in no longer take each other's CPU, which the shared figure
// above cannot tell apart from the proxy's own cost. Both figures belong in
// a report, never this one alone.
void BM_ProxyStreams16SplitCpus(benchmark::State& state) {
  const auto cpus = allowed_cpus();
  if (cpus.size() < 4) return state.SkipWithError("needs at least four CPUs");
  const std::vector<int> upstream_cpus(cpus.end() - 2, cpus.end()), own_cpus(cpus.begin(), cpus.end() - 2);
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  Child upstream({self, "--stand-in", cpu_list(upstream_cpus)}, {});
  std::string line;
  if (!upstream.ok() || !upstream.exchange("port?", line)) return state.SkipWithError("the stand-in did not start");
  const auto port = static_cast<std::uint16_t>(std::stoi(line));
  pin_process(own_cpus);
  {
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    proxies::CodexProxy codex{0};
    proxies::AnthropicChatProxy chat{0};
    (void)codex.set_upstream(base);
    (void)chat.ensure(base, "m", "");
    Route direct = direct_route(), proxied = proxy_route(static_cast<int>(state.range(0)));
    direct.port = port;
    proxied.port = state.range(0) == 0 ? codex.port() : chat.port();
    for (auto _ : state) report_streams(state, direct, proxied, 3);
  }
  pin_process(cpus);
}
BENCHMARK(BM_ProxyStreams16SplitCpus)->Arg(0)->Arg(1)->ArgName("codex0_chat1")->Iterations(1)->Unit(benchmark::kMillisecond);

const char* kListCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_sessions","arguments":{}}})";
const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

// A tool result that is no failure (the SDK leaves "isError" out when false).
bool answered(const std::string& reply) {
  return reply.find("\"result\"") != std::string::npos && reply.find("\"isError\":true") == std::string::npos &&
         reply.find("yourSessionId") != std::string::npos;
}

// A keep-alive client with its own /mcp session.
struct McpClient {
  Client http;
  std::vector<std::pair<std::string, std::string>> headers;
  McpClient(std::uint16_t port, const std::string& token) : http(port) {
    headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json, text/event-stream"}};
    std::string out;
    if (http.call("POST", "/mcp", kInitialize, out, headers) == 200) {
      headers.emplace_back("Mcp-Session-Id", http.header("mcp-session-id"));
      headers.emplace_back("Mcp-Protocol-Version", "2025-06-18");
      (void)http.call("POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", out, headers);
    }
  }
  bool list() {
    std::string out;
    return http.call("POST", "/mcp", kListCall, out, headers) == 200 && answered(out);
  }
};

std::optional<stdfs::path> sdk_dir() {
  for (const char* var : {"BRINVEL_MCP_SDK_DIR"})
    if (const char* v = std::getenv(var); v && *v && stdfs::exists(stdfs::path(v) / "node_modules/@modelcontextprotocol/sdk"))
      return stdfs::path(v);
  if (const char* peers = std::getenv("BRINVEL_TEST_PEERS_DIR"); peers && stdfs::is_directory(peers))
    for (const auto& e : stdfs::directory_iterator(peers))
      if (stdfs::exists(e.path() / "node_modules/@modelcontextprotocol/sdk")) return e.path();
  return std::nullopt;
}

// A folder made from a mkdtemp template, removed with what it holds.
struct TempDir {
  stdfs::path path;
  explicit TempDir(std::string tmpl) {
    if (const char* made = ::mkdtemp(tmpl.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) stdfs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The library both MCP benchmarks list: 1,000 sessions over 40 projects.
bool seed_sessions(const db::Database& database) {
  for (int i = 0; i < 1000; ++i) {
    sessions::CreateSessionInput in;
    in.id = "session-" + std::to_string(i);
    in.title = "Session " + std::to_string(i) + " about a feature of project " + std::to_string(i % 40);
    in.project_path = "/home/user/projects/app-" + std::to_string(i % 40);
    in.model = i % 3 ? "claude-sonnet-4-6" : "claude-opus-4-5";
    in.claude_session_id = "c-" + std::to_string(i);
    if (!sessions::create_session(database, in).ok()) return false;
  }
  return true;
}

void BM_McpTools(benchmark::State& state) {
  const auto sdk = sdk_dir();
  if (!sdk) return state.SkipWithError("the MCP SDK reference needs BRINVEL_MCP_SDK_DIR (a folder whose node_modules holds @modelcontextprotocol/sdk)");
  const TempDir temp("/tmp/bench-mcp-XXXXXX");
  const stdfs::path& dir = temp.path;
  if (dir.empty()) return state.SkipWithError("no temporary folder");
  auto opened = db::Database::open((dir / "sessions.db").string());
  if (!opened.ok()) return state.SkipWithError("no database");
  auto database = std::make_shared<db::Database>(std::move(*opened));
  Json reference = Json::array();
  if (!seed_sessions(*database)) return state.SkipWithError("seeding failed");
  auto listed = sessions::db_list_sessions(*database);
  for (const auto& s : *listed)
    reference.push_back(Json{{"favorite", s.is_favorite}, {"id", s.id}, {"model", s.model},
                             {"projectPath", s.project_path ? Json(*s.project_path) : Json()},
                             {"provider", s.provider_id}, {"status", s.status}, {"title", s.title}});
  std::ofstream(dir / "sessions.json") << reference.dump();

  const std::string token = "bench-install-token-0123456789";
  auto host = std::make_shared<mcp_host::McpHostState>();
  host->install_token = token;
  host->server_name = "brinvel";
  host->database = database;
  auto tools = std::make_shared<mcp_host::ToolRegistry>();
  mcp_host::register_builtin_tools(*tools);
  host->tools = tools;
  host->context.db = database;
  auto server = http_server::Server::start(mcp_host::server_options(host, 0), mcp_host::make_router(host));
  if (!server.ok()) return state.SkipWithError("the host did not start");
  const std::uint16_t port = (*server)->port();

  // The companion finds the host through an endpoint file its owner holds.
  const auto endpoint = dir / "mcp-rpc.json";
  auto owner = mcp_host::EndpointFileOwner::claim(endpoint);
  if (!owner.ok()) return state.SkipWithError("no endpoint file");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  (void)owner->write({std::nullopt, base + "/mcp-rpc", base + "/mcp", token});
  const auto companion = stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "brinvel-mcp";

  // The reference server, started from a folder that sees the SDK.
  stdfs::create_directories(dir / "ref");
  stdfs::create_directory_symlink(*sdk / "node_modules", dir / "ref" / "node_modules");
  stdfs::copy_file(stdfs::path(BRINVEL_BENCH_SOURCE_DIR) / "mcp_sdk_reference.mjs", dir / "ref" / "ref.mjs");
  Child node({"node", "ref.mjs", (dir / "ref.port").string(), (dir / "sessions.json").string(), token}, {}, dir / "ref");
  for (int i = 0; i < 200 && !stdfs::exists(dir / "ref.port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uint16_t ref_port = 0;
  std::ifstream(dir / "ref.port") >> ref_port;
  if (!ref_port) return state.SkipWithError("the SDK reference server did not start");

  LoadFigures mcp, side, ref;
  for (auto _ : state) {
    mcp = load_with<McpClient>(16, 3.0, [&](int) { return std::make_unique<McpClient>(port, token); },
                               [](McpClient& c) { return c.list(); });
    ref = load_with<McpClient>(16, 3.0, [&](int) { return std::make_unique<McpClient>(ref_port, token); },
                               [](McpClient& c) { return c.list(); });
    side = load_with<Child>(
        16, 3.0,
        [&](int) {
          auto c = std::make_unique<Child>(std::vector<std::string>{companion.string()},
                                           std::vector<std::string>{"BRINVEL_RPC_ENDPOINT=" + endpoint.string(),
                                                                    "BRINVEL_TOKEN=" + token});
          std::string reply;
          (void)c->exchange(kInitialize, reply);
          return c;
        },
        [](Child& c) {
          std::string reply;
          return c.exchange(kListCall, reply) && answered(reply);
        });
  }
  (*server)->stop();
  if (mcp.rps < 0) return state.SkipWithError("a call over /mcp failed");
  if (ref.rps < 0) return state.SkipWithError("a call to the SDK reference failed");
  if (side.rps < 0) return state.SkipWithError("a call through the companion failed");
  state.counters["mcp_p50_us"] = mcp.p50;
  state.counters["mcp_p99_us"] = mcp.p99;
  state.counters["mcp_calls_per_s"] = mcp.rps;
  state.counters["mcp_cpu_us_per_call"] = mcp.cpu_us_per_call;
  state.counters["companion_p50_us"] = side.p50;
  state.counters["companion_p99_us"] = side.p99;
  state.counters["companion_calls_per_s"] = side.rps;
  state.counters["sdk_p50_us"] = ref.p50;
  state.counters["sdk_p99_us"] = ref.p99;
  state.counters["sdk_calls_per_s"] = ref.rps;
  state.counters["mcp_vs_sdk"] = mcp.rps / std::max(1.0, ref.rps);
  state.counters["companion_vs_sdk"] = side.rps / std::max(1.0, ref.rps);
}
BENCHMARK(BM_McpTools)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time (user and system) a process has spent so far, in microseconds.
double child_cpu_us(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3.. after the name; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int child_threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

// The MCP host as a user's agents meet it: the real program (brinvel-invoke
// --script in a home of its own, every module started, the audit log
// written) serving list_sessions over /mcp from a library of 1,000
// sessions, 20 returned, to 16 keep-alive clients; the reference is a
// minimal server on the official SDK answering the very text the program
// answered. Rounds alternate program and reference (BRINVEL_BENCH_ROUNDS,
// 3 by default, 3 s each); the medians, their ratio, and each server's CPU
// time per call. Pin the whole run (taskset) to measure on fewer cores.
void BM_McpRealServer(benchmark::State& state) {
  const auto sdk = sdk_dir();
  if (!sdk) return state.SkipWithError("the MCP SDK reference needs BRINVEL_MCP_SDK_DIR (a folder whose node_modules holds @modelcontextprotocol/sdk)");
  const TempDir temp("/tmp/bench-mcp-real-XXXXXX");
  const stdfs::path& home = temp.path;
  if (home.empty()) return state.SkipWithError("no temporary folder");
  const stdfs::path data = home / ".local/share/com.quendal.tauri";
  stdfs::create_directories(data);
  {
    auto opened = db::Database::open((data / "sessions.db").string());
    if (!opened.ok() || !seed_sessions(*opened)) return state.SkipWithError("seeding failed");
  }
  const auto invoke = stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "brinvel-invoke";
  auto program = std::make_unique<Child>(std::vector<std::string>{invoke.string(), "--script"},
                                         std::vector<std::string>{"HOME=" + home.string(),
                                                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                                                  "XDG_CACHE_HOME=" + (home / ".cache").string()},
                                         home);
  Json endpoint;
  for (int i = 0; i < 200 && program->ok(); ++i) {
    std::string reply;
    if (!program->exchange(R"({"id":1,"cmd":"mcp_endpoint_info"})", reply)) break;
    auto j = Json::parse(reply, nullptr, false);
    if (j.is_object() && j.contains("ok") && j["ok"].value("serving", false)) {
      endpoint = j["ok"];
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!endpoint.is_object()) return state.SkipWithError("the program's MCP host did not start");
  const auto port = static_cast<std::uint16_t>(endpoint.value("port", 0));
  std::string token;
  {
    std::ifstream f(endpoint.value("endpointPath", ""));
    auto file = Json::parse(f, nullptr, false);
    if (file.is_object()) token = file.value("token", "");
  }
  if (token.empty()) return state.SkipWithError("no token in the endpoint file");

  // The text the program answers, for the reference to answer too.
  std::string text;
  {
    McpClient c(port, token);
    std::string out;
    if (c.http.call("POST", "/mcp", kListCall, out, c.headers) != 200) return state.SkipWithError("list_sessions failed");
    auto reply = Json::parse(out, nullptr, false);
    try {
      text = reply.at("result").at("content").at(0).at("text").get<std::string>();
    } catch (const std::exception&) {
      return state.SkipWithError("list_sessions answered no text");
    }
  }
  std::ofstream(home / "reply.txt") << text;
  stdfs::create_directories(home / "ref");
  stdfs::create_directory_symlink(*sdk / "node_modules", home / "ref" / "node_modules");
  stdfs::copy_file(stdfs::path(BRINVEL_BENCH_SOURCE_DIR) / "mcp_sdk_reference.mjs", home / "ref" / "ref.mjs");
  std::ofstream(home / "sessions.json") << "[]";
  Child node({"node", "ref.mjs", (home / "ref.port").string(), (home / "sessions.json").string(), token,
              (home / "reply.txt").string()},
             {}, home / "ref");
  for (int i = 0; i < 200 && !stdfs::exists(home / "ref.port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::uint16_t ref_port = 0;
  std::ifstream(home / "ref.port") >> ref_port;
  if (!ref_port) return state.SkipWithError("the SDK reference server did not start");
  {
    McpClient c(ref_port, token);
    std::string out;
    if (c.http.call("POST", "/mcp", kListCall, out, c.headers) != 200)
      return state.SkipWithError("the SDK reference did not answer");
    auto reply = Json::parse(out, nullptr, false);
    if (!reply.is_object() || reply["result"]["content"][0].value("text", "") != text)
      return state.SkipWithError("the SDK reference answered another text");
  }

  int rounds = 3;
  if (const char* r = std::getenv("BRINVEL_BENCH_ROUNDS"); r && std::atoi(r) > 0) rounds = std::atoi(r);
  std::vector<double> rps, p50, p99, cpu, ref_rps, ref_p50, ref_p99, ref_cpu;
  bool failed = false;
  int threads = 0;
  auto round = [&](std::uint16_t to, pid_t server, std::vector<double>& r, std::vector<double>& a,
                   std::vector<double>& b, std::vector<double>& c) {
    const double before = child_cpu_us(server);
    auto f = load_with<McpClient>(16, 3.0, [&](int) { return std::make_unique<McpClient>(to, token); },
                                  [](McpClient& m) { return m.list(); });
    failed |= f.rps < 0;
    r.push_back(f.rps);
    a.push_back(f.p50);
    b.push_back(f.p99);
    const double calls = std::max(1.0, f.rps * 3.0);
    c.push_back((child_cpu_us(server) - before) / calls);
  };
  for (auto _ : state)
    for (int i = 0; i < rounds; ++i) {
      round(port, program->pid(), rps, p50, p99, cpu);
      threads = std::max(threads, child_threads(program->pid()));
      round(ref_port, node.pid(), ref_rps, ref_p50, ref_p99, ref_cpu);
    }
  if (failed) return state.SkipWithError("a call failed");
  std::vector<double> ratios;
  for (std::size_t i = 0; i < rps.size(); ++i) ratios.push_back(rps[i] / std::max(1.0, ref_rps[i]));
  state.counters["mcp_calls_per_s"] = percentile(rps, 0.5);
  state.counters["mcp_p50_us"] = percentile(p50, 0.5);
  state.counters["mcp_p99_us"] = percentile(p99, 0.5);
  state.counters["mcp_server_cpu_us_per_call"] = percentile(cpu, 0.5);
  state.counters["mcp_threads"] = threads;
  state.counters["sdk_calls_per_s"] = percentile(ref_rps, 0.5);
  state.counters["sdk_p50_us"] = percentile(ref_p50, 0.5);
  state.counters["sdk_p99_us"] = percentile(ref_p99, 0.5);
  state.counters["sdk_server_cpu_us_per_call"] = percentile(ref_cpu, 0.5);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_median"] = percentile(ratios, 0.5);
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["reply_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_McpRealServer)->Iterations(1)->Unit(benchmark::kMillisecond);

// The stand-in upstream as a process of its own (`--stand-in CPUS`): it
// pins itself to CPUS, answers "port?" with its port, and serves until its
// input ends.
int run_stand_in(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (std::size_t at = 0; at < cpus.size();) {
    auto comma = cpus.find(',', at);
    CPU_SET(std::stoi(cpus.substr(at, comma - at)), &set);
    at = comma == std::string::npos ? cpus.size() : comma + 1;
  }
  ::sched_setaffinity(0, sizeof set, &set);
  auto server = http_server::Server::start({}, stand_in);
  if (!server.ok()) return 1;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << (*server)->port() << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--stand-in") return run_stand_in(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
