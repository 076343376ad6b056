#include "git/remote.h"

#include "base/text.h"
#include "ssh/file_io.h"

namespace brinvel::git {

std::string RemoteRunner::command_line(const std::vector<std::string>& args) const {
  // env sets the variables in any login shell (fish and tcsh take no
  // "NAME=value cmd"); the words are fixed, so they need no quoting.
  std::string line = "env";
  for (const auto& [name, value] : kEnglishGit) line += " " + std::string(name) + "=" + std::string(value);
  line += " git";
  for (auto option : kGitOptions) line += " " + std::string(option);
  for (const auto& a : args) line += " " + text::shell_single_quote(a);
  if (text::trim(project_).empty()) return line;
  return "cd -- " + ssh::quote_remote_shell_path(project_) + " && " + line;
}

Result<GitRun> RemoteRunner::run(const std::vector<std::string>& args, std::chrono::seconds limit,
                                 const std::optional<std::string>& input) {
  return run_remote(args, limit, input, nullptr);
}

Result<GitRun> RemoteRunner::run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                                          const OutputSink& sink) {
  return run_remote(args, limit, std::nullopt, &sink);
}

Result<GitRun> RemoteRunner::run_remote(const std::vector<std::string>& args, std::chrono::seconds limit,
                                        const std::optional<std::string>& input, const OutputSink* sink) {
  auto line = command_line(args);
  if (line.size() > ssh::kMaxCommandBytes)
    return err("命令行过长（" + std::to_string(line.size()) + " 字节，上限 " + std::to_string(ssh::kMaxCommandBytes) + "）");
  ssh::RunOptions o;
  // Without input the runner closes the channel's standard input at once, as
  // /dev/null is locally.
  o.input = input;
  o.limit = limit;
  if (sink) {
    o.on_output = *sink;
    o.keep_out = false;
  }
  TRY_ASSIGN(auto r, pool_.run(host_id_, line, o));
  GitRun out;
  out.exited = r.status.has_value();
  out.code = r.status.value_or(-1);
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  out.language = language();
  out.ask_language = language_source();
  return out;
}

}  // namespace brinvel::git
