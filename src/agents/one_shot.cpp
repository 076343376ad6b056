/*
 * Runs an agent's command line for a single prompt and collects its answer. agent_call builds the
 * arguments, start_one_shot spawns the child, and finish_one_shot reads it to the end, passing
 * stdout line by line to an AnswerReader while a second thread drains stderr. A time limit or a
 * strict UTF-8 failure ends the reading early and kills the child. Both are reported as fields of
 * the outcome, beside whatever answer had been gathered, so a caller has to look at them before
 * using the text.
 */
#include "agents/one_shot.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/task_owner.h"
#include "agents/agent.h"
#include "base/json.h"
#include "base/line_splitter.h"
#include "base/text.h"

namespace brinvel::agents {

// Falls back to kClaude for an unknown id and for an agent without a one-shot form. Callers
// dereference one_shot unchecked, so kClaude must keep that form.
const Agent& one_shot_agent(std::string_view agent_id) {
  const Agent* agent = find(agent_id);
  return agent && agent->one_shot ? *agent : kClaude;
}

AgentCall agent_call(std::string_view agent_id, const std::string& prompt) {
  const OneShot& form = *one_shot_agent(agent_id).one_shot;
  AgentCall call;
  for (std::string_view a : form.args) call.args.emplace_back(a);
  call.args.push_back(prompt);
  call.stream_json = form.stream_json;
  return call;
}

bool one_shot_reads_files(std::string_view agent_id) { return one_shot_agent(agent_id).one_shot->reads_files; }

// Returns whether there is an answer so far, not whether this line changed it. In plain mode blank
// lines are dropped and the others joined: "a", "", "b" gives "a\nb".
bool AnswerReader::feed(std::string_view line) {
  if (text::trim(line).empty()) return false;
  if (!stream_json_) {
    if (!answer_.empty()) answer_ += "\n";
    answer_.append(line);
    return !answer_.empty();
  }
  auto parsed = parse_json(line);
  if (!parsed.ok() || !parsed->is_object()) return false;
  const Json& ev = *parsed;
  auto type = ev.contains("type") && ev["type"].is_string() ? ev["type"].get<std::string>() : std::string();
  if (type == "result") {
    if (ev.contains("result") && ev["result"].is_string()) answer_ = ev["result"].get<std::string>();
  } else if (type == "assistant") {
    if (ev.contains("message") && ev["message"].is_object() && ev["message"].contains("content") &&
        ev["message"]["content"].is_array()) {
      // A whole message replaces what the deltas built up: "Hel" and "lo" make "Hello", and a
      // following message "Hello" leaves it at that instead of doubling it. A result event
      // replaces the text in the same way.
      answer_.clear();
      for (const auto& block : ev["message"]["content"])
        if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
            block["text"].is_string())
          answer_ += block["text"].get<std::string>();
    }
  } else if (type == "content_block_delta") {
    if (ev.contains("delta") && ev["delta"].is_object() && ev["delta"].contains("text") &&
        ev["delta"]["text"].is_string())
      answer_ += ev["delta"]["text"].get<std::string>();
  }
  return !answer_.empty();
}

Result<std::shared_ptr<process::PipedChild>> start_one_shot(const process::Command& cmd) {
  process::PipedOptions po;
  // A group of its own lets the kill in finish_one_shot reach the processes the agent started as
  // well.
  po.own_process_group = true;
  po.null_stdin = true;
  TRY_ASSIGN(auto child, process::spawn_piped(cmd, po));
  return std::shared_ptr<process::PipedChild>(std::move(child));
}

namespace {

// Every byte of a descriptor up to its end (or a read failure); closes it.
std::string read_to_end(int fd) {
  std::string all;
  char chunk[8192];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    // An interrupted read is retried. Any other failure ends the loop, and the bytes read so far
    // are still returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return all;
}

// The error output as lines, each ended by "\n": strict keeps the bytes as
// they came (blank lines too), else they go through the line reader's rules.
std::string stderr_lines(const std::string& bytes, const OneShotRead& how) {
  std::string out;
  if (how.strict_utf8) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      auto nl = bytes.find('\n', pos);
      std::string_view line(bytes.data() + pos, (nl == std::string::npos ? bytes.size() : nl) - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.append(line);
      out += "\n";
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  text::LineSplitter lines(how.log_target, how.peer + " stderr");
  for (auto& l : lines.push(bytes)) out += l + "\n";
  if (auto rest = lines.finish()) out += *rest + "\n";
  return out;
}

}  // namespace

// Takes over both descriptors and closes them on every path. Only a missing stdout makes the call
// itself fail.
Result<OneShotOutcome> finish_one_shot(process::PipedChild& child, const OneShotRead& how) {
  int out_fd = child.take_stdout();
  int err_fd = child.take_stderr();
  if (out_fd < 0) {
    if (err_fd >= 0) ::close(err_fd);
    return err("无法获取 CLI 输出流");
  }
  OneShotOutcome outcome;
  std::string stderr_bytes;
  // Stderr is drained alongside stdout because a child that fills the stderr pipe blocks on it,
  // and its stdout would then never end. The thread writes stderr_bytes by reference, so nothing
  // else may touch that string before the join.
  tasks::Thread err_reader("one-shot agent stderr", [err_fd, &stderr_bytes] {
    if (err_fd >= 0) stderr_bytes = read_to_end(err_fd);
  });

  AnswerReader reader(how.stream_json);
  auto feed = [&](std::string_view line) {
    // The callback gets the whole answer so far, not the new piece, and may get the same text
    // twice.
    if (reader.feed(line) && how.on_answer) how.on_answer(reader.answer());
  };
  // Strict reading splits the bytes itself so that a line is judged before
  // anything is replaced; lenient reading takes the line reader's rules.
  text::LineSplitter splitter(how.log_target, how.peer);
  std::string pending;
  auto take = [&](std::string_view bytes) {
    if (!how.strict_utf8) {
      for (auto& l : splitter.push(bytes)) feed(l);
      return;
    }
    // Holds the unfinished line between reads: "ab\ncd" feeds "ab" and keeps "cd", and a later
    // "e\n" completes "cde". Checking whole lines only means a character split across two reads is
    // not mistaken for invalid UTF-8.
    pending.append(bytes);
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = nl + 1;
      if (!text::is_valid_utf8(line)) {
        outcome.read_error = "stream did not contain valid UTF-8";
        break;
      }
      feed(line);
    }
    pending.erase(0, start);
  };

  const auto deadline = how.limit ? std::optional(std::chrono::steady_clock::now() + *how.limit) : std::nullopt;
  char chunk[65536];
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        outcome.timed_out = true;
        break;
      }
      // Waits at most a second at a time, then measures the time left again: with 2500 ms left the
      // waits are about 1000, 1000 and 500. The cap also keeps a long limit within an int. Without
      // a limit, -1 waits until there is something to read.
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd p{out_fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    auto n = ::read(out_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Lenient reading treats a failed read as the end of the stream and keeps the answer
      // gathered so far.
      if (how.strict_utf8) outcome.read_error = AppError::io_message(std::error_code(errno, std::generic_category()));
      break;
    }
    if (n == 0) break;
    take(std::string_view(chunk, static_cast<std::size_t>(n)));
    if (outcome.read_error) break;
  }
  // A last line without a line break is fed only here. After a timeout or a read error it is
  // dropped, since it may be cut off midway.
  if (!outcome.timed_out && !outcome.read_error) {
    if (how.strict_utf8) {
      if (!pending.empty()) feed(pending);
    } else if (auto rest = splitter.finish()) {
      feed(*rest);
    }
  }
  ::close(out_fd);
  // The whole group: the agent and what it started.
  if (outcome.timed_out || outcome.read_error) (void)child.kill();
  outcome.status = child.wait();
  err_reader.join();
  outcome.stderr_text = stderr_lines(stderr_bytes, how);
  outcome.answer = reader.answer();
  return outcome;
}

}  // namespace brinvel::agents
