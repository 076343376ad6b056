// Git: the git view's commands for local projects and for projects on SSH
// hosts. Local commands run git in the project directory, remote ones use
// the ssh module's connection pool; the only state is the table of agents
// drafting a commit message, whose agents the program's exit kills.
#include "git/module.h"
#include "git/event_decls.h"
#include "git/commit_message.h"

namespace brinvel::commands {

namespace {

Status<> register_git_state(StartupContext& c) {
  c.app.state().manage(std::make_shared<git::CommitDrafts>());
  return ok_unit();
}

}  // namespace

Module git_module() {
  return Module{
      .name = "git",
      .commands = register_git_commands,
      .steps = {{Place::State, "commit-message drafts", register_git_state, true},
                // A draft's patch outlives a process ended by a signal: swept at the next start.
                {Place::Background, "stale commit-message patches",
                 [](StartupContext&) {
                   git::sweep_stale_patches();
                   return ok_unit();
                 }}},
      .jobs = {},
      .exits = {{"commit-message agents",
                 [](shell::AppHandle& app) {
                   if (auto d = app.state().try_get<git::CommitDrafts>()) d->cancel_all();
                 }}},
      .events = {git::kGitEvents},
  };
}

}  // namespace brinvel::commands
