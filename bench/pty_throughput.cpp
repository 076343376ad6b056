// Terminal output throughput: a child writing PTY_BENCH_BYTES (default 1 GiB)
// of output, NUL bytes or lines of text, read (1) directly from its
// pseudo-terminal by a minimal reader, the physical limit here, and (2)
// through brinvel-pty-host, the client and the `pty_read` command, or through
// the in-process terminals and `pty_read`. The second reports its rate as a
// ratio of the first.
//
// HandOffFloor measures what any design pays on this machine for taking the
// output on one thread and answering reads on another: a bare reader thread
// (epoll, 4 KiB reads, a locked queue) whose reads are asked for through one
// thread hand-off each, like a command on the run time's workers, with no
// other code of the program. Its ratio is the ceiling for the two above;
// HostVsFloor gives the host path's rate as a share of it, the two run in
// the same round (median of five rounds).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/epoll.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatcher.h"
#include "commands/modules.h"
#include "pty_backend/in_process.h"
#include "pty_backend/pty_process.h"
#include "pty_bench_support.h"
#include "headless/headless_app.h"

using namespace brinvel;

namespace {

// The terminal keeps line feeds as they are, so both readers count exactly `bytes`.
std::string producer(std::uint64_t bytes, bool text) {
  std::string n = std::to_string(bytes);
  if (!text) return "head -c " + n + " /dev/zero";
  return "stty -onlcr; yes 'drwxr-xr-x  2 user user  4096 Jan  1 12:00 some/path/to/a/file.txt' | head -c " + n;
}

// Seconds for the minimal reader to take all the output from the pty.
double direct(std::uint64_t bytes, bool text, std::uint64_t& got) {
  // Timed from the terminal's opening, as the backends are from pty_spawn.
  auto start = std::chrono::steady_clock::now();
  auto pair = pty_backend::open_pty(24, 80).value();
  pty_backend::CommandLine cmd{"sh", {"-c", producer(bytes, text)}, std::nullopt, {}};
  auto child = pty_backend::ChildProcess::start(cmd, pair.slave.get()).value();
  pair.slave.reset();
  std::vector<char> buf(1 << 16);
  got = 0;
  for (;;) {
    ssize_t n = ::read(pair.master.get(), buf.data(), buf.size());
    if (n > 0) got += static_cast<std::uint64_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)child->wait();
  return secs;
}

double hand_off(std::uint64_t bytes, bool text, std::uint64_t& got);

// Each iteration runs the same child twice: read by the reference (the
// minimal reader, or with `against_floor` the hand-off floor case), then
// through the backend (the host and its client, or the in-process
// terminals) and pty_read, so that both see the same machine load; against
// the floor the order alternates between iterations.
void run_vs_direct(benchmark::State& state, std::shared_ptr<pty_backend::PtyBackend> backend,
                   bool against_floor = false) {
  const auto bytes = bench::bench_bytes();
  const bool text = state.range(0) == 1;
  shell::HeadlessApp app;
  Runtime rt(4, 8);
  app.state().manage<pty_backend::PtyBackend>(std::move(backend));
  commands::Dispatcher dispatcher(commands::command_table(), app, rt);
  auto call = [&](const std::string& name, Json args) {
    std::promise<commands::Reply> done;
    commands::Invocation inv;
    inv.command = name;
    inv.args = std::move(args);
    inv.caller = {"main", "main", "brinvel://localhost/index.html", true};
    inv.respond = [&](commands::Reply r) { done.set_value(std::move(r)); };
    dispatcher.dispatch(std::move(inv));
    return done.get_future().get();
  };
  double direct_secs = 0, backend_secs = 0;
  static int round = 0;
  for (auto _ : state) {
    std::uint64_t direct_got = 0;
    auto reference = [&] {
      direct_secs += against_floor ? hand_off(bytes, text, direct_got) : direct(bytes, text, direct_got);
    };
    const bool reference_last = against_floor && ++round % 2 == 0;
    if (!reference_last) reference();

    auto start = std::chrono::steady_clock::now();
    auto id = call("pty_spawn", {{"file", "sh"}, {"args", {"-c", producer(bytes, text)}}, {"cols", 80}, {"rows", 24}, {"env", Json::object()}});
    std::uint64_t got = 0;
    while (got < bytes) {
      auto r = call("pty_read", {{"pid", std::stoul(id.body)}});
      if (r.type != commands::Reply::Type::Bytes || r.body.empty()) break;
      got += r.body.size();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    backend_secs += secs;
    state.SetIterationTime(secs);
    call("pty_kill", {{"pid", std::stoul(id.body)}});
    if (reference_last) reference();
    if (got != bytes || direct_got != bytes) state.SkipWithError("lost output");
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.counters[against_floor ? "floor_MiB_per_s" : "direct_MiB_per_s"] = n / direct_secs / (1 << 20);
  state.counters["backend_MiB_per_s"] = n / backend_secs / (1 << 20);
  state.counters["ratio"] = direct_secs / backend_secs;
  state.SetBytesProcessed(static_cast<std::int64_t>(n));
}

// Seconds, from the terminal's opening, for the bare reader thread to pass
// all the output to a reader that asks for it through one hand-off per read
// (merged up to 64 KiB).
double hand_off(std::uint64_t bytes, bool text, std::uint64_t& got) {
  auto start = std::chrono::steady_clock::now();
  auto pair = pty_backend::open_pty(24, 80).value();
  pty_backend::CommandLine cmd{"sh", {"-c", producer(bytes, text)}, std::nullopt, {}};
  auto child = pty_backend::ChildProcess::start(cmd, pair.slave.get()).value();
  pair.slave.reset();
  const int fd = pair.master.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> chunks;
  bool ended = false;
  std::thread reader([&] {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    std::vector<char> buf(4096);
    std::vector<std::string> turn;
    for (bool done = false; !done;) {
      if (::epoll_wait(ep, &ev, 1, -1) < 0) continue;
      for (int r = 0; r < 16; ++r) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
          turn.emplace_back(buf.data(), static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        done = true;
        break;
      }
      std::lock_guard lk(mu);
      for (auto& c : turn) chunks.push_back(std::move(c));
      turn.clear();
      ended = done;
      cv.notify_one();
    }
    ::close(ep);
  });
  // One worker answers the reads, handed each one like a command.
  std::mutex wmu;
  std::condition_variable wcv;
  std::deque<std::function<void()>> jobs;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(wmu);
        wcv.wait(lk, [&] { return stop || !jobs.empty(); });
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
    }
  });
  got = 0;
  for (;;) {
    std::promise<std::string> answer;
    {
      std::lock_guard lk(wmu);
      jobs.push_back([&] {
        std::unique_lock lk2(mu);
        cv.wait(lk2, [&] { return !chunks.empty() || ended; });
        std::string out;
        while (!chunks.empty() && out.size() <= 65535) {
          out += chunks.front();
          chunks.pop_front();
        }
        answer.set_value(std::move(out));
      });
    }
    wcv.notify_one();
    std::string out = answer.get_future().get();
    if (out.empty()) break;
    got += out.size();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lk(wmu);
    stop = true;
  }
  wcv.notify_one();
  worker.join();
  reader.join();
  (void)child->wait();
  return secs;
}

void BM_HandOffFloor(benchmark::State& state) {
  const auto bytes = bench::bench_bytes();
  const bool text = state.range(0) == 1;
  double direct_secs = 0, floor_secs = 0;
  for (auto _ : state) {
    std::uint64_t direct_got = 0, got = 0;
    direct_secs += direct(bytes, text, direct_got);
    double secs = hand_off(bytes, text, got);
    floor_secs += secs;
    state.SetIterationTime(secs);
    if (got != bytes || direct_got != bytes) state.SkipWithError("lost output");
  }
  double n = static_cast<double>(state.iterations()) * static_cast<double>(bytes);
  state.counters["direct_MiB_per_s"] = n / direct_secs / (1 << 20);
  state.counters["floor_MiB_per_s"] = n / floor_secs / (1 << 20);
  state.counters["ratio"] = direct_secs / floor_secs;
}

void BM_HostVsDirect(benchmark::State& state) {
  bench::Host host;
  run_vs_direct(state, host.backend());
}

// The host path as a share of the hand-off floor, both in the same round.
void BM_HostVsFloor(benchmark::State& state) {
  bench::Host host;
  run_vs_direct(state, host.backend(), true);
}

void BM_InProcessVsDirect(benchmark::State& state) {
  run_vs_direct(state, std::make_shared<pty_backend::InProcessBackend>());
}

}  // namespace

// 0: NUL bytes, 1: text.
BENCHMARK(BM_HostVsDirect)->ArgName("text")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOffFloor)->ArgName("text")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostVsFloor)->ArgName("text")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InProcessVsDirect)->ArgName("text")->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
