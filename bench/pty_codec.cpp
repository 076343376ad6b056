// Encoding and decoding of pty-host messages, next to a reference in the
// same run: the same maps packed and unpacked by msgpack-cxx itself (no
// field matching, no checks). Compare the codec/reference ratios between runs.
#include <benchmark/benchmark.h>

#include <msgpack.hpp>

#include "pty_backend/protocol.h"

namespace {

using namespace brinvel::pty_backend;

proto::Spawn spawn_request() {
  proto::Spawn s;
  s.session_id = "7f0c2d8e-1b2a-4c5d-9e8f-0a1b2c3d4e5f";
  s.file = "/bin/bash";
  s.args = {"-l", "-i"};
  s.cols = 200;
  s.rows = 50;
  s.cwd = "/home/user/project";
  // Twelve variables, VAR_0 to VAR_11, each with 40 copies of one letter from 'a' to 'l'.
  for (int k = 0; k < 12; ++k) s.env["VAR_" + std::to_string(k)] = std::string(40, static_cast<char>('a' + k));
  return s;
}

std::string output_payload(size_t n) {
  auto f = proto::output_frame("7f0c2d8e-1b2a-4c5d-9e8f-0a1b2c3d4e5f", 123456789, std::string(n, 'x'));
  // Drops the first four bytes of the frame; decode_pty_response is given only what follows them.
  return f.substr(4);
}

std::string sessions_payload() {
  proto::Sessions list;
  // The last field is true for even k, so 16 of the 32 entries carry each value.
  for (std::uint32_t k = 0; k < 32; ++k)
    list.sessions.push_back({"session-" + std::to_string(k), 1000 + k, 120, 40, 1u << 20, 4096, k % 2 == 0});
  return proto::encode_response(list).value();
}

void BM_EncodeSpawn(benchmark::State& st) {
  auto s = spawn_request();
  // Converted once before the loop, so only encode_request is timed.
  proto::PtyRequest req = s;
  for (auto _ : st) benchmark::DoNotOptimize(proto::encode_request(req));
}
BENCHMARK(BM_EncodeSpawn);

void BM_ReferenceEncodeSpawn(benchmark::State& st) {
  auto s = spawn_request();
  for (auto _ : st) {
    // A new buffer each round keeps its allocation in the timing and stops output piling up across
    // iterations.
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // The count must match the key and value pairs packed below: method, session_id, file, args,
    // cols, rows, cwd and env make 8.
    pk.pack_map(8);
    pk.pack(std::string_view("method"));
    pk.pack(std::string_view("spawn"));
    pk.pack(std::string_view("session_id"));
    pk.pack(s.session_id);
    pk.pack(std::string_view("file"));
    pk.pack(s.file);
    pk.pack(std::string_view("args"));
    pk.pack(s.args);
    pk.pack(std::string_view("cols"));
    pk.pack(s.cols);
    pk.pack(std::string_view("rows"));
    pk.pack(s.rows);
    pk.pack(std::string_view("cwd"));
    // The dereference relies on spawn_request having set cwd.
    pk.pack(*s.cwd);
    pk.pack(std::string_view("env"));
    pk.pack(s.env);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_ReferenceEncodeSpawn);

void BM_DecodeOutput(benchmark::State& st) {
  auto p = output_payload(static_cast<size_t>(st.range(0)));
  for (auto _ : st) benchmark::DoNotOptimize(proto::decode_pty_response(p));
  // Counts the whole encoded payload, not just the st.range(0) bytes of output inside it.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations()) * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(BM_DecodeOutput)->Arg(64)->Arg(4096);

void BM_DecodeSessions(benchmark::State& st) {
  auto p = sessions_payload();
  for (auto _ : st) benchmark::DoNotOptimize(proto::decode_pty_response(p));
}
BENCHMARK(BM_DecodeSessions);

void BM_ReferenceUnpackSessions(benchmark::State& st) {
  auto p = sessions_payload();
  for (auto _ : st) {
    // Builds the generic object tree only; reading its type below gives DoNotOptimize a result to
    // keep.
    auto h = msgpack::unpack(p.data(), p.size());
    benchmark::DoNotOptimize(h.get().type);
  }
}
BENCHMARK(BM_ReferenceUnpackSessions);

void BM_RenderSessions(benchmark::State& st) {
  // Decoding happens once up front, leaving render as the only timed work.
  auto r = proto::decode_pty_response(sessions_payload()).value();
  for (auto _ : st) benchmark::DoNotOptimize(proto::render(r));
}
BENCHMARK(BM_RenderSessions);

}  // namespace

BENCHMARK_MAIN();
