#pragma once
// The small hand-counted stores of the usage tests: two Claude Code
// transcripts and one Codex rollout, in the agents' own line shapes, with the
// figures worked out by hand in the comments of the tests.
#include <ctime>
#include <string>

#include "base/testing.h"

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
                          // The same ids as in s1: another file, so it counts.
                          claude_assistant("msg_1", "req_1", "claude-opus-4-1-20250805", 1, 1, 0, 0,
                                           "2026-03-02T12:00:05Z") +
                          "\n");
}

inline std::string codex_token_count(long in, long cached, long out, const std::string& ts, long window = 0) {
  std::string t = ts.empty() ? "" : R"("timestamp":")" + ts + R"(",)";
  std::string w = window ? R"(,"model_context_window":)" + std::to_string(window) : "";
  return "{" + t +
         R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1,"reasoning_output_tokens":0,"total_tokens":2},"last_token_usage":{"input_tokens":)" +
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
