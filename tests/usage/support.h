#pragma once
// The small hand-counted stores of the usage tests: two Claude Code
// transcripts and one Codex rollout, in the agents' own line shapes, with the
// figures worked out by hand in the comments of the tests.
#include <ctime>
#include <string>

#include "base/json.h"
#include "base/testing.h"
#include "base/text.h"

namespace brinvel::usagetest {

namespace stdfs = std::filesystem;

// Local dates of the fixtures are taken in UTC.
struct UtcZone {
  testing::EnvGuard env;
  UtcZone() {
    env.set("TZ", "UTC");
    ::tzset();
  }
  ~UtcZone() { ::tzset(); }
};

inline std::string claude_assistant(const std::string& msg_id, const std::string& req, const std::string& model,
                                    int in, int out, int cc, int cr, const std::string& ts,
                                    const std::string& block = R"({"type":"text","text":"ok"})") {
  std::string m = model.empty() ? "" : R"("model":")" + model + R"(",)";
  return R"({"parentUuid":null,"isSidechain":false,"type":"assistant","uuid":"u-)" + msg_id + req +
         R"(","timestamp":")" + ts + R"(","requestId":")" + req + R"(","message":{"id":")" + msg_id +
         R"(","type":"message","role":"assistant",)" + m + R"("content":[)" + block +
         R"(],"usage":{"input_tokens":)" + std::to_string(in) + R"(,"cache_creation_input_tokens":)" +
         std::to_string(cc) + R"(,"cache_read_input_tokens":)" + std::to_string(cr) + R"(,"output_tokens":)" +
         std::to_string(out) + R"(,"service_tier":"standard"}}})";
}

// projects/-home-u-app/s1.jsonl and projects/-home-u-other/s2.jsonl.
inline void write_claude_store(const stdfs::path& config) {
  auto app = config / "projects" / "-home-u-app";
  auto other = config / "projects" / "-home-u-other";
  stdfs::create_directories(app);
  stdfs::create_directories(other);
  testing::write_text(
      app / "s1.jsonl",
      R"({"type":"user","message":{"role":"user","content":"hello"},"timestamp":"2026-03-01T10:00:00Z","cwd":"/home/u/app"})"
      "\n" +
          claude_assistant("msg_1", "req_1", "claude-sonnet-4-5-20250929", 100, 50, 1000, 2000,
                           "2026-03-01T10:00:01Z") +
          "\n" +
          // The same reply streamed again with its next block: the same usage, counted once.
          claude_assistant("msg_1", "req_1", "claude-sonnet-4-5-20250929", 100, 50, 1000, 2000,
                           "2026-03-01T10:00:02Z", R"({"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}})") +
          "\n"
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a"}]},"timestamp":"2026-03-01T10:00:03Z"})"
          "\n" +
          // No model: priced with the model of the line before.
          claude_assistant("msg_2", "req_2", "", 10, 5, 0, 100, "2026-03-02T09:00:00Z") +
          "\n"
          R"({"type":"summary","summary":"greeting","leafUuid":"x"})"
          "\n");
  testing::write_text(other / "s2.jsonl",
                      claude_assistant("msg_9", "req_9", "claude-opus-4-1-20250805", 1000, 200, 0, 0,
                                       "2026-03-02T12:00:00Z") +
                          "\n" +
                          // s1's message id under another request: another reply, so it counts.
                          claude_assistant("msg_1", "req_8", "claude-opus-4-1-20250805", 1, 1, 0, 0,
                                           "2026-03-02T12:00:05Z") +
                          "\n");
}

// A store Claude Code 2.1 wrote against a stand-in Messages API (12 input and
// 5 output tokens a reply, claude-opus-4-5 at 5/25 dollars a million: 0.000185
// a reply), trimmed to the lines the statistics read. Session 1cb67593 asked
// for a sub-agent (Agent tool), whose reply of a thinking and a text block is
// in its subagents folder, then went on (--resume) with a reply of two blocks;
// 2c4374e5 forked it (--fork-session), copying its four replies, and added one.
// No line has a requestId: the stand-in sends no request-id header.
inline constexpr const char* kRealSession = "1cb67593-7d37-493b-8245-4e4736ac1211";
inline constexpr const char* kRealFork = "2c4374e5-06e3-4f53-9d0c-5d9bd038ad37";
inline void copy_real_claude_store(const stdfs::path& config) {
  stdfs::create_directories(config);
  stdfs::copy(stdfs::path(BRINVEL_SOURCE_DIR) / "tests/fixtures/claude_code/usage/projects", config / "projects",
              stdfs::copy_options::recursive);
}
// The "totalCostUSD" of the last cost-state line Claude Code wrote into a transcript.
inline double claude_recorded_cost(const stdfs::path& transcript) {
  double cost = -1;
  for (auto line : text::split(testing::read_text(transcript), '\n')) {
    auto j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("type", "") == "cost-state") cost = j.value("totalCostUSD", -1.0);
  }
  return cost;
}

// A token_count event as Codex writes one per response: the response's
// usage and the running total, which grows with each event made here (an
// event repeating the total before it is a repeat, no response).
inline std::string codex_token_count(long in, long cached, long out, const std::string& ts, long window = 0) {
  static long total_in = 0, total_out = 0;
  total_in += in + 1;
  total_out += out;
  std::string t = ts.empty() ? "" : R"("timestamp":")" + ts + R"(",)";
  std::string w = window ? R"(,"model_context_window":)" + std::to_string(window) : "";
  return "{" + t +
         R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
         std::to_string(total_in) + R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(total_out) +
         R"(,"reasoning_output_tokens":0,"total_tokens":)" + std::to_string(total_in + total_out) +
         R"(},"last_token_usage":{"input_tokens":)" +
         std::to_string(in) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"output_tokens":)" + std::to_string(out) + R"(,"reasoning_output_tokens":0,"total_tokens":)" +
         std::to_string(in + out) + "}" + w + R"(},"rate_limits":null}})";
}

// sessions/2026/03/02/rollout-2026-03-02T10-00-00-abc.jsonl
inline stdfs::path write_codex_store(const stdfs::path& home) {
  auto day = home / "sessions" / "2026" / "03" / "02";
  stdfs::create_directories(day);
  auto file = day / "rollout-2026-03-02T10-00-00-abc.jsonl";
  testing::write_text(
      file,
      R"({"timestamp":"2026-03-02T10:00:00Z","type":"session_meta","payload":{"id":"abc","timestamp":"2026-03-02T10:00:00Z","cwd":"/home/u/app","originator":"codex_cli_rs","cli_version":"0.50.0","model_provider":"openai"}})"
      "\n" +
          // Before any turn context: the model is "unknown".
          codex_token_count(1000, 800, 100, "2026-03-02T10:00:01Z") + "\n" +
          R"({"timestamp":"2026-03-02T10:00:02Z","type":"turn_context","payload":{"cwd":"/home/u/app","approval_policy":"never","model":"gpt-5.4","summary":"auto"}})"
          "\n" +
          codex_token_count(300000, 0, 1000, "2026-03-02T10:00:03Z", 400000) + "\n" +
          codex_token_count(0, 0, 0, "2026-03-02T10:00:04Z") + "\n" +
          // More cached than input, and no time: counted, in no day.
          codex_token_count(10, 20, 0, "") + "\n");
  return file;
}

}  // namespace brinvel::usagetest
