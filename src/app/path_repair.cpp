#include "app/path_repair.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <thread>

#include "platform/logs.h"
#include "base/env.h"
#include "base/log.h"
#include "base/children_path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/task_owner.h"

extern char** environ;

namespace brinvel::app {

std::string login_shell_command_text() {
  std::string m = kShellEnvMarker;
  return "echo -n \"" + m + "\"; env; echo -n \"" + m + "\"; exit";
}

namespace {
// Removes terminal escape and control sequences; line feeds stay.
std::string strip_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1B) {
      if (i + 1 < s.size() && s[i + 1] == '[') {
        // CSI: parameters and intermediates up to a final byte 0x40..0x7E.
        i += 2;
        while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      } else if (i + 1 < s.size() && s[i + 1] == ']') {
        // OSC: up to BEL or ST.
        i += 2;
        while (i < s.size() && s[i] != '\a' && !(s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
        if (i < s.size() && s[i] == 0x1B) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\n' || c == '\t' || c >= 0x20) {
      if (c == 0x7F) continue;
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}
}  // namespace

Result<std::optional<std::string>> parse_shell_env_output(const std::string& output) {
  auto first = output.find(kShellEnvMarker);
  if (first == std::string::npos) return err("invalid output from shell echo: " + output);
  auto start = first + std::string_view(kShellEnvMarker).size();
  // The environment ends at the last marker: a shell may show the marker
  // inside it (dash sets "_" to the last argument of the previous command).
  auto second = output.rfind(kShellEnvMarker);
  if (second < start) second = std::string::npos;
  std::string_view env_part = std::string_view(output).substr(start, second == std::string::npos ? std::string::npos : second - start);
  std::string cleaned = strip_control(env_part);
  std::optional<std::string> path;
  for (auto line : text::split(cleaned, '\n')) {
    if (line.empty()) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) == "PATH") path = std::string(line.substr(eq + 1));
  }
  return path;
}

std::string merge_path_lists(std::string_view login_shell, std::string_view launch) {
  std::string out;
  std::vector<std::string> seen;
  auto add = [&](std::string_view list) {
    for (auto entry : text::split(list, ':')) {
      auto key = std::string(text::trim(entry));
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      if (key.empty() || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      if (!out.empty()) out.push_back(':');
      out.append(text::trim(entry));
    }
  };
  add(login_shell);
  add(launch);
  return out;
}

process::Command login_shell_command() {
  process::Command cmd(env::get("SHELL").value_or("/bin/sh"), {"-ilc", login_shell_command_text()});
  // The whole environment is named in the command: the shell may run while
  // the toolkit changes the process's environment on another thread.
  cmd.clear_env = true;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    cmd.env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  cmd.env["DISABLE_AUTO_UPDATE"] = "true";
  if (auto home = env::home_dir()) cmd.cwd = *home;
  return cmd;
}

Result<std::optional<std::string>> read_login_shell_path(const process::Command& shell,
                                                                      std::chrono::milliseconds limit) {
  process::RunOptions opt;
  // A login shell that waits for input or hangs in its rc files must not hold
  // up the start: it gets a time limit, then its whole process group is killed.
  opt.timeout = limit;
  opt.grace = kLoginShellGrace;
  auto started = std::chrono::steady_clock::now();
  auto r = process::run(shell, opt);
  std::string timed_out = "login shell timed out after " + std::to_string(limit.count()) + " ms";
  if (!r.ok()) {
    if (r.error().kind == process::RunFailure::TimedOut) return err(timed_out);
    return err(r.error().message);
  }
  // A shell that ended on the signal of the time limit did not fail by itself.
  if (!r->status.success() && std::chrono::steady_clock::now() - started >= limit) return err(timed_out);
  if (!r->status.success()) return err("failed to run shell echo: " + text::lossy_utf8(r->err));
  return parse_shell_env_output(text::lossy_utf8(r->out));
}

Result<std::optional<std::string>> read_login_shell_path(std::chrono::milliseconds limit) {
  return read_login_shell_path(login_shell_command(), limit);
}

Result<std::optional<std::string>> repair_path_from_login_shell(const process::Command& shell,
                                                                             std::chrono::milliseconds limit) {
  std::optional<Result<std::optional<std::string>>> outcome;
  // Whatever happens here, children waiting for the PATH are let go.
  struct Publish {
    std::optional<Result<std::optional<std::string>>>& outcome;
    ~Publish() {
      bool found = outcome && outcome->ok() && outcome->value();
      process::publish_children_path(found ? std::optional<std::string>(*outcome->value()) : std::nullopt);
    }
  } publish{outcome};
  outcome = read_login_shell_path(shell, limit);
  if (outcome->ok() && outcome->value()) {
    auto launch = shell.env.find("PATH");
    if (launch != shell.env.end() && launch->second) {
      std::string merged = merge_path_lists(*outcome->value(), *launch->second);
      outcome.emplace(std::optional<std::string>(std::move(merged)));
    }
  }
  return *outcome;
}

Result<std::optional<std::string>> repair_path_from_login_shell(std::chrono::milliseconds limit) {
  return repair_path_from_login_shell(login_shell_command(), limit);
}

void start_path_repair(std::chrono::milliseconds limit, std::chrono::milliseconds children_wait) {
  // Taken on this thread, before the toolkit starts and may change the environment.
  auto shell = login_shell_command();
  process::defer_children_path(std::chrono::steady_clock::now() + std::min(children_wait, limit + kLoginShellGrace));
  tasks::spawn("PATH repair", tasks::kNoWait, [shell = std::move(shell), limit] {
    auto outcome = repair_path_from_login_shell(shell, limit);
    apply_path_repair_outcome(outcome);
  });
}

void apply_path_repair_outcome(const Result<std::optional<std::string>>& outcome) {
  if (outcome.ok()) {
    platform::append_startup_log("PATH 已从登录 shell 修复");
  } else {
    FailureText line = "PATH 修复失败: " + outcome.error().text();
    platform::append_startup_log(line);
    log::warn("brinvel_lib", line);
  }
}

}  // namespace brinvel::app
