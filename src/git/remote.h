#pragma once
// git in a project directory of an SSH host, over exec channels of the
// host's pooled connection: each argument one single-quoted shell word after
// "cd <dir> &&", texts of any size (a commit message, a patch) on the
// channel's standard input. No state is held between commands.
#include <memory>
#include <string>

#include "git/runner.h"
#include "ssh/pool.h"

namespace brinvel::git {

class RemoteRunner final : public Runner {
 public:
  RemoteRunner(ssh::SshConnectionPool& pool, std::string host_id, std::string project)
      : pool_(pool), host_id_(std::move(host_id)), project_(std::move(project)) {}
  Result<GitRun> run(const std::vector<std::string>& args, std::chrono::seconds limit,
                     const std::optional<std::string>& input) override;
  // Standard output passed on as the channel brings it, while git still runs.
  Result<GitRun> run_streamed(const std::vector<std::string>& args, std::chrono::seconds limit,
                              const OutputSink& sink) override;
  const std::string& project() const override { return project_; }
  // An untracked folder stays one entry: its contents would travel over the connection.
  bool list_all_untracked() const override { return false; }

  // The command line run on the host for `args` (exposed for tests).
  std::string command_line(const std::vector<std::string>& args) const;

 private:
  Result<GitRun> run_remote(const std::vector<std::string>& args, std::chrono::seconds limit,
                            const std::optional<std::string>& input, const OutputSink* sink);
  ssh::SshConnectionPool& pool_;
  std::string host_id_;
  std::string project_;
};

}  // namespace brinvel::git
