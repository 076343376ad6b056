#pragma once
// A host reached through `sh -c` with its own HOME stands in for a connected
// host in tests: the command lines the SSH subsystem will run are executed for
// real.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "remote/shell.h"
#include "base/process.h"
#include "base/testing.h"

namespace brinvel::testing {

class LocalShell : public remote::RemoteShell {
 public:
  // The host has its own environment: `hidden` names this process's variables
  // (agent locations) that must not leak into it, `env` the ones it is given.
  explicit LocalShell(stdfs::path home, std::map<std::string, std::string> env = {},
                      std::vector<std::string> hidden = {})
      : home_(std::move(home)), env_(std::move(env)), hidden_(std::move(hidden)) {}
  Result<remote::RemoteExec> exec(const std::string& command, const std::optional<std::string>& input) override {
    std::string prefix;
    if (!hidden_.empty()) {
      prefix = "unset";
      for (auto& name : hidden_) prefix += " " + name;
      prefix += "; ";
    }
    for (auto& [k, v] : env_) prefix += "export " + k + "=" + remote::shell_single_quote(v) + "; ";
    process::Command cmd("sh", {"-c", prefix + command});
    cmd.env["HOME"] = home_.string();
    process::RunOptions options;
    options.stdin_data = input;
    auto r = process::run(cmd, options);
    if (!r.ok()) return err("exec 失败: " + r.error().message);
    return remote::RemoteExec{r->status.exited ? r->out : "", r->err, r->status.exited ? r->status.code : -1};
  }

 private:
  stdfs::path home_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> hidden_;
};

}  // namespace brinvel::testing
