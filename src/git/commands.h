#pragma once
// The git commands of the workbench over a Runner: the same arguments and
// readers for a local directory and a directory on an SSH host. Every ref,
// branch, start point and remote that comes from the interface passes
// is_safe_git_ref or is_safe_remote_name first, so nothing the user typed
// reaches git as an option; paths follow "--".
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "git/records.h"
#include "git/runner.h"

namespace brinvel::git {

using OptText = std::optional<std::string>;

// Whether the project folder is inside a work tree, as git says. A git that
// could not run (not found, too old for an option) fails with "git 无法运行："
// and its words; a runner that could not bring git's answer (a host's shell
// that never started it, a host not connected) fails with the runner's.
Result<bool> is_git_repo(Runner& r);

Result<GitStatus> status(Runner& r);
Result<std::vector<GitCommit>> log(Runner& r, std::optional<std::uint32_t> limit, const OptText& git_ref);
// The JSON text of the per-file sections (a list of GitFileDiff), encoded as git writes the patch.
Result<std::string> diff(Runner& r, const OptText& file_path, bool staged);
Result<std::string> file_at_rev(Runner& r, const std::string& rev, const std::string& path);
Result<std::vector<GitFileChange>> commit_files(Runner& r, const std::string& hash);
Result<std::string> commit_file_diff(Runner& r, const std::string& hash, const std::string& file_path);
// The same texts written to `out` while git writes the patch. Nothing is
// written before the first 256 KiB of text (or the end), so a run that fails
// early fails whole, as above; a run that fails later leaves `out` cut short.
Status<> write_diff(Runner& r, const OptText& file_path, bool staged, const TextOut& out);
Status<> write_commit_file_diff(Runner& r, const std::string& hash, const std::string& file_path, const TextOut& out);

Result<std::vector<GitBranch>> branches(Runner& r, bool include_remote);
Result<std::string> current_branch(Runner& r);
Status<> create_branch(Runner& r, const std::string& name, const OptText& start_point, bool checkout);
Status<> rename_branch(Runner& r, const OptText& old_name, const std::string& new_name);
Status<> delete_branch(Runner& r, const std::string& name, bool force);
Status<> checkout_branch(Runner& r, const std::string& name, bool force);
Status<> set_branch_upstream(Runner& r, const std::string& branch, const OptText& upstream);

Status<> stage(Runner& r, const std::vector<std::string>& paths);
Status<> unstage(Runner& r, const std::vector<std::string>& paths);
Status<> discard(Runner& r, const std::vector<std::string>& paths);
// The abbreviated hash of the new commit ("" when it cannot be read).
Result<std::string> commit(Runner& r, const std::string& message);
// The identity commits are made with; usable is false when git cannot tell
// the author or the committer (a fresh account with no name or email).
Result<GitIdentity> identity(Runner& r);
// Sets user.name and user.email for the repository, or for every repository
// of the account (git's global file, written by git) when `global`.
Status<> set_identity(Runner& r, const std::string& name, const std::string& email, bool global);
Status<> apply_patch(Runner& r, const std::string& patch, bool reverse, bool to_worktree);

Result<std::vector<GitRemote>> list_remotes(Runner& r);
Status<> add_remote(Runner& r, const std::string& name, const std::string& url);
Status<> rename_remote(Runner& r, const std::string& old_name, const std::string& new_name);
Status<> remove_remote(Runner& r, const std::string& name);
Status<> set_remote_url(Runner& r, const std::string& name, const std::string& url);
Status<> fetch(Runner& r, const OptText& remote);
Status<> pull(Runner& r, const OptText& remote, const OptText& branch, bool rebase);
Status<> push(Runner& r, const OptText& remote, bool tags, const OptText& refspec);
Result<GitPushPreview> push_preview(Runner& r, const std::string& remote, const OptText& local_branch,
                                    const OptText& remote_branch);

}  // namespace brinvel::git
