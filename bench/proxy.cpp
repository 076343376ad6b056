// The Codex proxy's cost, always against the same Chat Completions stand-in
// called directly in the same run:
//  - AddedLatency: one whole request, alternately direct and through the
//    proxy; p50/p99 of each and their ratio;
//  - Streaming64: 64 clients at once, each running streamed requests (20
//    chunks each), direct and through the proxy; requests per second and ratio;
//  - MemoryPerStream: 64 streams held open at once, resident memory added per
//    stream through the proxy minus the same streams held open directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "base/http.h"
#include "base/http_server.h"
#include "base/json.h"
#include "proxies/codex_proxy.h"

namespace {

using namespace brinvel;
using Clock = std::chrono::steady_clock;

const char* kAnswer = R"({"model":"m","choices":[{"message":{"content":"hello from the stand-in"}}],"usage":{"prompt_tokens":5,"completion_tokens":4}})";
const std::string kChatBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})";
const std::string kResponsesBody = R"({"model":"m","input":"hi","stream":false})";
// The two newlines sit in an ordinary literal because a raw string would keep the backslashes. The
// blank line they make ends a server-sent event.
const std::string kChunk = R"(data: {"choices":[{"delta":{"content":"token "}}]})" "\n\n";

struct Bed {
  std::atomic<bool> hold{false};
  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<http_server::Server> upstream;
  proxies::CodexProxy proxy{0};
  Bed() {
    auto started = http_server::Server::start({}, [this](const http_server::Request& r, http_server::Responder& w) {
      // An exact substring test: a body with a space after the colon would get the plain reply, so
      // the streamed request bodies must keep this spelling.
      bool streamed = r.body.find("\"stream\":true") != std::string::npos;
      if (!streamed) return w.reply(200, "application/json", kAnswer);
      w.begin_stream(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 20; ++i) w.write(kChunk);
      // While hold is set, the stream stays open after its chunks instead of finishing.
      if (hold) {
        w.write(kChunk);
        std::unique_lock lock(mu);
        // The condition is checked on entry and when cv is notified. Clearing hold alone doesn't
        // wake a waiting handler, so whoever clears it must notify as well.
        cv.wait(lock, [&] { return !hold.load() || w.client_gone(); });
      }
      w.write("data: [DONE]\n\n");
    });
    // The server has to be running by now, because the proxy's upstream address is built from the
    // port it got.
    upstream = std::move(*started);
    (void)proxy.set_upstream("http://127.0.0.1:" + std::to_string(upstream->port()) + "/v1");
  }
  std::string direct_url() const { return "http://127.0.0.1:" + std::to_string(upstream->port()) + "/v1/chat/completions"; }
  std::string proxy_url() { return "http://127.0.0.1:" + std::to_string(proxy.port()) + "/v1/responses"; }
};

// One instance serves every benchmark, so a case that sets hold must clear it before it ends.
Bed& bed() {
  static Bed b;
  return b;
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

// Takes its own copy, so sorting leaves the caller's samples in order. The index is p times the
// count, rounded down and capped at the last: for 400 samples p = 0.5 picks index 200 and p = 1
// picks 399. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// True only when the request went through and the status is 200.
bool post(const std::string& url, const std::string& body) {
  http::Request r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.headers = {{"Content-Type", "application/json"}};
  auto a = http::send(r);
  return a.ok() && a->status == 200;
}

void BM_AddedLatency(benchmark::State& state) {
  auto& b = bed();
  std::vector<double> direct, proxied;
  for (auto _ : state) {
    // Direct and proxied requests alternate within one iteration, so a slow spell on the machine
    // touches both sets of samples alike.
    auto t = Clock::now();
    if (!post(b.direct_url(), kChatBody)) state.SkipWithError("direct request failed");
    direct.push_back(us_since(t));
    t = Clock::now();
    if (!post(b.proxy_url(), kResponsesBody)) state.SkipWithError("proxied request failed");
    proxied.push_back(us_since(t));
  }
  state.counters["direct_p50_us"] = percentile(direct, 0.5);
  state.counters["direct_p99_us"] = percentile(direct, 0.99);
  state.counters["proxy_p50_us"] = percentile(proxied, 0.5);
  state.counters["proxy_p99_us"] = percentile(proxied, 0.99);
  // The floor of 1 microsecond prevents a division by zero. A direct median of 200 against 300
  // through the proxy gives 1.5.
  state.counters["p50_ratio"] = percentile(proxied, 0.5) / std::max(1.0, percentile(direct, 0.5));
  state.counters["p99_ratio"] = percentile(proxied, 0.99) / std::max(1.0, percentile(direct, 0.99));
}
// The fixed count gives each percentile 400 samples per path, so the p99 rests on just the few
// slowest.
BENCHMARK(BM_AddedLatency)->Iterations(400)->Unit(benchmark::kMicrosecond);

// 64 clients each running `per_client` streamed requests; answers requests per second.
double streamed_rate(const std::string& url, const std::string& body, int per_client) {
  // Atomic because all 64 client threads may add to it.
  std::atomic<int> failures{0};
  auto t = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      for (int i = 0; i < per_client; ++i) {
        http::StreamRequest r;
        r.url = url;
        r.body = body;
        std::size_t bytes = 0;
        auto res = http::stream(r, {.on_head = {}, .on_body = [&](std::string_view p) { bytes += p.size(); return true; }, .cancelled = {}});
        // A stream that ends without error but delivered no bytes is a failure too.
        if (!res.ok() || bytes == 0) ++failures;
      }
    });
  for (auto& c : clients) c.join();
  // The clock started before the threads were created and stops after the last join, so thread
  // start-up is part of the rate.
  double secs = us_since(t) / 1e6;
  // One failure voids the whole measurement: -1 can't be a real rate, and the caller tests for it.
  // With 10 requests per client, 640 requests in 2 seconds give 320.
  return failures ? -1 : 64.0 * per_client / secs;
}

void BM_Streaming64(benchmark::State& state) {
  auto& b = bed();
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    // Each round overwrites both rates, so the counters show the last round.
    direct = streamed_rate(b.direct_url(), R"({"stream":true})", 10);
    proxied = streamed_rate(b.proxy_url(), R"({"input":"hi","stream":true})", 10);
  }
  if (direct < 0 || proxied < 0) state.SkipWithError("a streamed request failed");
  state.counters["direct_req_per_s"] = direct;
  state.counters["proxy_req_per_s"] = proxied;
  state.counters["rate_ratio"] = proxied / std::max(1.0, direct);
}
BENCHMARK(BM_Streaming64)->Iterations(3)->Unit(benchmark::kMillisecond);

// The second number in statm is the resident size in pages, hence the multiplication: 1,000 pages
// of 4,096 bytes are 4,096,000. If the file can't be read the result is 0.
std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Holds 64 streams open at `url`; answers the resident memory they added.
double held_streams_bytes(const std::string& url, const std::string& body) {
  auto& b = bed();
  // Must be set before any client connects, or the handlers would finish their streams and nothing
  // would be held.
  b.hold = true;
  std::atomic<int> opened{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> clients;
  // Taken before the threads exist, so their stacks and client buffers are part of the growth.
  // That share occurs in the direct run too and is subtracted by the caller.
  const std::size_t before = rss_bytes();
  for (int c = 0; c < 64; ++c)
    clients.emplace_back([&] {
      http::StreamRequest r;
      r.url = url;
      r.body = body;
      bool counted = false;
      (void)http::stream(r, {.on_head = {},
                             .on_body =
                                 [&](std::string_view) {
                                   // Counts a stream once, on its first body data; counting every
                                   // chunk would end the wait below before all 64 were open.
                                   if (!counted) {
                                     counted = true;
                                     ++opened;
                                   }
                                   return true;
                                 },
                             .cancelled = [&] { return release.load(); }});
    });
  while (opened.load() < 64) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives the streams time to take in their remaining chunks before memory is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t during = rss_bytes();
  // From here the clients' cancelled callbacks answer true; the handlers are let go separately
  // below.
  release = true;
  {
    // hold is cleared under the handlers' mutex so that none can test the old value and fall
    // asleep after the notification has passed.
    std::lock_guard lock(b.mu);
    b.hold = false;
  }
  b.cv.notify_all();
  // The threads refer to opened and release on this stack frame, so they must end before it does.
  for (auto& c : clients) c.join();
  // The sizes are unsigned, so a drop in memory would wrap to a huge number; it is reported as 0
  // instead.
  return static_cast<double>(during > before ? during - before : 0);
}

void BM_MemoryPerStream(benchmark::State& state) {
  auto& b = bed();
  double direct = 0, proxied = 0;
  for (auto _ : state) {
    direct = held_streams_bytes(b.direct_url(), R"({"stream":true})");
    proxied = held_streams_bytes(b.proxy_url(), R"({"input":"hi","stream":true})");
  }
  state.counters["direct_bytes_per_stream"] = direct / 64;
  state.counters["proxy_bytes_per_stream"] = proxied / 64;
  state.counters["added_bytes_per_stream"] = (proxied - direct) / 64;
}
// A single iteration, since memory the process keeps after one round would make later growth look
// smaller.
BENCHMARK(BM_MemoryPerStream)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
