// Git: the git view's commands for local projects and for projects on SSH
// hosts. Local commands run git in the project directory, remote ones use
// the ssh module's connection pool; the only state is the table of agents
// drafting a commit message, whose agents the program's exit kills.
#include "commands/modules.h"
#include "git/commit_message.h"
#include "platform/lifecycle.h"

namespace brinvel::commands {

namespace {

Status<> register_git_state(StartupContext& c) {
  auto drafts = std::make_shared<git::CommitDrafts>();
  c.app.state().manage(drafts);
  std::weak_ptr<git::CommitDrafts> weak = drafts;
  platform::exit_steps(c.app).add("commit-message agents", [weak] {
    if (auto d = weak.lock()) d->cancel_all();
  });
  return ok_unit();
}

}  // namespace

Module git_module() {
  return Module{
      .name = "git",
      .commands = register_git_commands,
      .steps = {{Place::State, "commit-message drafts", register_git_state, true}},
      .jobs = {},
  };
}

}  // namespace brinvel::commands
