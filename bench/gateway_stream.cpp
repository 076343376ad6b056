// The phone gateway against the terminal it serves, in the same run:
//  - StreamThroughput: lines of output from a child in brinvel-pty-host read
//    (1) directly from the host's client (the reference) and (2) by a loopback
//    WebSocket client through the gateway's `/pty/:id/stream`; reports the
//    ratio of the rates (GATEWAY_BENCH_BYTES, default 64 MiB, per run).
//  - KeyEcho: one key typed through the key route on a kept-alive HTTP
//    connection, its echo taken from the stream, against the same key written
//    to the host and its echo read from the host's client; reports p50/p99 of
//    both and the added time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

#include "gateway/server.h"
#include "platform/app_state.h"
#include "pty_bench_support.h"

using namespace brinvel;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Kind = pty_backend::OutputChannel::Received::Kind;

namespace {

constexpr const char* kToken = "bench-token";

std::uint64_t stream_bytes() {
  if (const char* b = std::getenv("GATEWAY_BENCH_BYTES")) return std::strtoull(b, nullptr, 10);
  return 64ull << 20;
}

// The child waits a moment so that a reader subscribed after the spawn misses nothing.
std::string producer(std::uint64_t bytes) {
  return "sleep 0.3; stty -onlcr; yes 'drwxr-xr-x  2 user user  4096 Jan  1 12:00 some/path/to/a/file.txt' | head -c " +
         std::to_string(bytes);
}

struct Served {
  bench::Host host;
  std::shared_ptr<pty_backend::RpcBackend> backend = host.backend();
  std::string dir;
  std::shared_ptr<platform::AppState> storage;
  std::unique_ptr<gateway::Gateway> gw;
  std::uint16_t port = 0;

  Served() {
    char tmpl[] = "/tmp/brinvel-gateway-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    storage = platform::open_app_database(dir).value();
    gateway::GatewayDeps deps;
    deps.storage = storage;
    deps.backend = [b = backend] { return std::static_pointer_cast<pty_backend::PtyBackend>(b); };
    deps.pairing = std::make_shared<gateway::PairCoordinator>();
    gw = std::make_unique<gateway::Gateway>(std::move(deps));
    port = *gw->start(gateway::StartArgs{0, std::nullopt, kToken, std::nullopt}).value().port;
  }
  ~Served() {
    gw->stop();
    std::filesystem::remove_all(dir);
  }
  std::uint32_t spawn(const std::string& file, std::vector<std::string> args) {
    pty_backend::SpawnParams p;
    p.file = file;
    p.args = std::move(args);
    return backend->spawn(p).value();
  }
};

struct Phone {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  Phone(std::uint16_t port, std::uint32_t id) {
    ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.set(bhttp::field::authorization, std::string("Bearer ") + kToken); }));
    ws.handshake("127.0.0.1", "/api/v1/pty/" + std::to_string(id) + "/stream");
    beast::flat_buffer hello;
    ws.read(hello);
  }
  std::string next() {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
  }
};

void BM_StreamThroughput(benchmark::State& state) {
  Served s;
  const auto bytes = stream_bytes();
  double direct_secs = 0, stream_secs = 0;
  for (auto _ : state) {
    auto id = s.spawn("sh", {"-c", producer(bytes)});
    auto sub = s.backend->subscribe_output(id).value();
    std::uint64_t got = 0;
    std::optional<std::chrono::steady_clock::time_point> start;
    while (got < bytes) {
      auto r = sub.recv(std::chrono::seconds(10));
      if (r.kind != Kind::Item) break;
      if (!start) start = std::chrono::steady_clock::now();
      got += r.item.size();
    }
    direct_secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
    (void)s.backend->kill(id);
    if (got != bytes) state.SkipWithError("the direct reader lost output");

    id = s.spawn("sh", {"-c", producer(bytes)});
    Phone phone(s.port, id);
    got = 0;
    start.reset();
    while (got < bytes) {
      auto frame = phone.next();
      if (!start) start = std::chrono::steady_clock::now();
      if (frame.rfind("{\"skipped\":", 0) == 0) {
        state.SkipWithError("the stream lagged");
        break;
      }
      got += frame.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start).count();
    stream_secs += secs;
    state.SetIterationTime(secs);
    (void)s.backend->kill(id);
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.counters["direct_MiB_per_s"] = n / direct_secs / (1 << 20);
  state.counters["stream_MiB_per_s"] = n / stream_secs / (1 << 20);
  state.counters["ratio"] = direct_secs / stream_secs;
}

double percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(pct) / 100)];
}

void BM_KeyEcho(benchmark::State& state) {
  Served s;
  auto id = s.spawn("cat", {});  // the terminal's own echo answers each key
  auto sub = s.backend->subscribe_output(id).value();
  Phone phone(s.port, id);
  net::io_context ioc;
  tcp::socket http(ioc);
  http.connect({net::ip::make_address("127.0.0.1"), s.port});
  beast::flat_buffer buf;
  std::vector<double> direct, through;
  const std::string target = "/api/v1/pty/" + std::to_string(id) + "/key";
  for (auto _ : state) {
    // The reference: the key written to the host, its echo from the client.
    auto t0 = std::chrono::steady_clock::now();
    (void)s.backend->write(id, "y");
    for (;;) {
      auto r = sub.recv(std::chrono::seconds(5));
      if (r.kind != Kind::Item) return state.SkipWithError("no echo");
      if (r.item.find('y') != std::string::npos) break;
    }
    direct.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    // Drain what the stream saw of it.
    while (phone.next().find('y') == std::string::npos) {
    }

    auto t1 = std::chrono::steady_clock::now();
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
    req.set(bhttp::field::content_type, "application/json");
    req.body() = R"({"key":"n"})";
    req.prepare_payload();
    bhttp::write(http, req);
    while (phone.next().find('n') == std::string::npos) {
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t1).count();
    through.push_back(us);
    state.SetIterationTime(us / 1e6);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(http, buf, res);
    while (true) {
      auto r = sub.recv(std::chrono::milliseconds(0));
      if (r.kind != Kind::Item) break;
    }
  }
  (void)s.backend->kill(id);
  state.counters["direct_p50_us"] = percentile(direct, 50);
  state.counters["direct_p99_us"] = percentile(direct, 99);
  state.counters["gateway_p50_us"] = percentile(through, 50);
  state.counters["gateway_p99_us"] = percentile(through, 99);
  state.counters["added_p99_us"] = percentile(through, 99) - percentile(direct, 99);
}

}  // namespace

BENCHMARK(BM_StreamThroughput)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyEcho)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
