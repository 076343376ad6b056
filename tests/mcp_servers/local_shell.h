#pragma once
// A host reached through `sh -c` with its own HOME, for remote workspaces in tests.
#include "api_profiles/remote_shell.h"
#include "base/process.h"
#include "mcp_servers/common.h"

namespace brinvel::mcp_servers {

// A host reached through `sh -c` with its own HOME: the command lines the SSH
// subsystem will run are executed for real.
class LocalShell : public api_profiles::RemoteShell {
 public:
  explicit LocalShell(stdfs::path home) : home_(std::move(home)) {}
  Result<api_profiles::RemoteExec> exec(const std::string& command, const std::optional<std::string>& input) override {
    process::Command cmd("sh", {"-c", command});
    cmd.env["HOME"] = home_.string();
    process::RunOptions options;
    options.stdin_data = input;
    auto r = process::run(cmd, options);
    if (!r.ok()) return err("exec 失败: " + r.error().message);
    return api_profiles::RemoteExec{r->out, r->err, r->status.exited ? r->status.code : -1};
  }

 private:
  stdfs::path home_;
};

}  // namespace brinvel::mcp_servers
