#include "git/remote.h"

#include "base/text.h"
#include "ssh/file_io.h"

namespace brinvel::git {

std::string RemoteRunner::command_line(const std::vector<std::string>& args) const {
  std::string line = "git -c core.quotepath=false";
  for (const auto& a : args) line += " " + text::shell_single_quote(a);
  if (text::trim(project_).empty()) return line;
  return "cd -- " + ssh::quote_remote_shell_path(project_) + " && " + line;
}

Result<GitRun> RemoteRunner::run(const std::vector<std::string>& args, std::chrono::seconds limit,
                                 const std::optional<std::string>& input) {
  auto line = command_line(args);
  if (line.size() > ssh::kMaxCommandBytes)
    return err("命令行过长（" + std::to_string(line.size()) + " 字节，上限 " + std::to_string(ssh::kMaxCommandBytes) + "）");
  ssh::RunOptions o;
  // Without input the channel's standard input is closed at once, as /dev/null is locally.
  o.input = input ? *input : std::string();
  o.limit = limit;
  TRY_ASSIGN(auto r, pool_.run(host_id_, line, o));
  GitRun out;
  out.exited = r.status.has_value();
  out.code = r.status.value_or(-1);
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  return out;
}

}  // namespace brinvel::git
