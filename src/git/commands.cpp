#include "git/commands.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace brinvel::git {

namespace {

using Args = std::vector<std::string>;

constexpr const char* kNotRepo = "当前目录不是 Git 仓库";

bool blank(std::string_view s) { return text::trim(s).empty(); }
bool given_not_blank(const OptText& o) { return o && !blank(*o); }

Status<> require_repo(Runner& r) {
  TRY_ASSIGN(auto repo, is_git_repo(r));
  if (!repo) return err(kNotRepo);
  return ok_unit();
}

// Whether git itself ran: a shell that found no git (126, 127), a git that
// refused an option it does not know (129) or one killed by a signal said
// nothing about the repository.
bool git_ran(const GitRun& run) { return run.exited && run.code != 126 && run.code != 127 && run.code != 129; }

AppError could_not_run(const GitRun& run) {
  // Whether git said anything is read in its own words; what it said is shown.
  if (!run.err_text().empty()) return AppError("git 无法运行：" + run.err_shown());
  if (!run.out_text().empty()) return AppError("git 无法运行：" + run.out_shown());
  const std::string said = run.exited ? "exit " + std::to_string(run.code) : "killed by a signal";
  return AppError("git 无法运行：" + said);
}


// A non-zero exit as "{prefix}{git's standard error}".
Status<> expect_ok(const GitRun& run, const std::string& prefix) {
  if (!run.ok()) return err(prefix + run.err_shown());
  return ok_unit();
}

Status<> check_branch(std::string_view name) {
  if (!is_valid_branch_name(name)) return err("非法的分支名: " + std::string(name));
  return ok_unit();
}

Status<> check_remote(std::string_view name) {
  if (!is_safe_remote_name(name)) return err("非法的远程名称: " + std::string(name));
  return ok_unit();
}

// The options of a command that names files: each path is the file of that
// exact name (a "*" or a ":(glob)" in a name is no pattern).
Args with_literal_paths(Args args) {
  args.insert(args.begin(), "--literal-pathspecs");
  return args;
}

// The options of every patch read here: the sides named "a/" and "b/"
// whatever the user configured, and git's own patch, never an external tool's.
void patch_options(Args& args) { args.insert(args.end(), {"--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"}); }

Status<> run_paths(Runner& r, Args args, const std::vector<std::string>& paths, const std::string& prefix) {
  if (paths.empty()) return ok_unit();
  TRY(require_repo(r));
  args = with_literal_paths(std::move(args));
  args.push_back("--");
  args.insert(args.end(), paths.begin(), paths.end());
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, prefix);
}

// A commit reference of the commit views: trimmed, safe and at most 100 bytes.
Result<std::string> commit_ref(const std::string& hash) {
  auto h = std::string(text::trim(hash));
  if (h.size() > 100 || !is_safe_git_ref(h)) return err("非法的 commit 引用");
  return h;
}

}  // namespace

// The read commands run git at once: a folder that is no repository makes git
// fail, and only then is the repository check paid. Nothing when the folder
// is no repository; a runner error only inside one.
namespace {
Result<std::optional<GitRun>> run_read(Runner& r, const Args& args) {
  auto run = r.run(args, kGitLimit);
  if (run.ok() && run->ok()) return std::optional<GitRun>(std::move(run).value());
  TRY_ASSIGN(auto repo, is_git_repo(r));
  if (!repo) return std::optional<GitRun>();
  if (!run.ok()) return err(std::move(run).error());
  if (!git_ran(*run)) return err(could_not_run(*run));
  return std::optional<GitRun>(std::move(run).value());
}
}  // namespace

Result<bool> is_git_repo(Runner& r) {
  if (r.project().empty()) return false;
  auto run = r.run({"rev-parse", "--is-inside-work-tree"}, kGitLimit);
  if (!run.ok()) return err(std::move(run).error());
  if (!git_ran(*run)) return err(could_not_run(*run));
  return run->ok();
}

Result<GitStatus> status(Runner& r) {
  if (r.project().empty()) return GitStatus{};
  Args args{"status", "--porcelain=v1", "-z", "-b"};
  if (r.list_all_untracked()) args.push_back("-uall");
  TRY_ASSIGN(auto run, run_read(r, args));
  if (!run) return GitStatus{};
  if (!run->ok()) return err("git status 失败: " + run->err_shown());
  return parse_status_output(run->take_out());
}

Result<std::vector<GitCommit>> log(Runner& r, std::optional<std::uint32_t> limit, const OptText& git_ref) {
  if (r.project().empty()) return std::vector<GitCommit>{};
  // git keeps the count in an int: past its largest value the number wraps
  // and git answers nothing. No history holds that many commits, so the
  // largest int asks for all of them, as a larger limit means.
  const auto count = std::min<std::uint32_t>(limit.value_or(10), std::numeric_limits<int>::max());
  Args args{"log", kLogFormat, "--max-count=" + std::to_string(count), "--no-merges"};
  std::string ref = git_ref ? std::string(text::trim(*git_ref)) : std::string();
  if (!ref.empty()) {
    // A ref git would read as an option, or could not name, is an error:
    // never the history of another branch under this one's name.
    if (!is_safe_git_ref(ref)) return err("非法的 git 引用: " + ref);
    args.insert(args.end(), {ref, "--"});
  }
  TRY_ASSIGN(auto run, run_read(r, args));
  if (!run) return std::vector<GitCommit>{};
  if (!run->ok()) {
    if (ref.empty()) return std::vector<GitCommit>{};  // a repository without commits
    return err("git log " + ref + " 失败: " + run->err_shown());
  }
  return parse_commit_lines(run->take_out());
}

namespace {

// How much of a patch's text is held before the first write, and then
// between writes.
constexpr std::size_t kHeldBeforeStart = 256 * 1024;
constexpr std::size_t kHeldBetweenWrites = 64 * 1024;

struct PatchRun {
  Result<GitRun> run;
  bool started = false;  // some of the text reached `out`
  bool gone = false;     // `out` went away; the rest was dropped
};

// Runs git for a patch, its per-file sections encoded while git writes
// them and written to `out` past the first kHeldBeforeStart bytes; the
// last piece stays in `json` (take) when the run succeeds.
PatchRun run_patch(Runner& r, const Args& args, DiffJsonWriter& json, const TextOut& out) {
  DiffReader reader(json);
  PatchRun p{Result<GitRun>(GitRun{})};
  p.run = r.run_streamed(args, kGitPatchLimit, [&](std::string_view piece) {
    if (p.gone) return;
    reader.feed(piece);
    if (json.pending() < (p.started ? kHeldBetweenWrites : kHeldBeforeStart)) return;
    p.started = true;
    if (!json.drain_to(out)) p.gone = true;
  });
  if (!p.gone && p.run.ok() && p.run->ok()) reader.finish();
  return p;
}

Result<std::string> gathered(const std::function<Status<>(const TextOut&)>& write) {
  std::string text;
  TRY(write([&text](std::string_view piece) {
    text.append(piece);
    return true;
  }));
  return text;
}

}  // namespace

Status<> write_diff(Runner& r, const OptText& file_path, bool staged, const TextOut& out) {
  if (r.project().empty()) {
    out("[]");
    return ok_unit();
  }
  Args args{"diff"};
  if (staged) args.push_back("--cached");
  patch_options(args);
  args.push_back("-p");
  if (file_path && !file_path->empty()) {
    args = with_literal_paths(std::move(args));
    args.insert(args.end(), {"--", *file_path});
  }
  // The patch is read and encoded while git writes it; what git wrote is
  // dropped when the run fails. As run_read: nothing outside a repository.
  DiffJsonWriter json;
  auto p = run_patch(r, args, json, out);
  if (p.gone) return ok_unit();
  if (!p.run.ok() || !p.run->ok()) {
    if (!p.started) {
      TRY_ASSIGN(auto repo, is_git_repo(r));
      if (!repo) {
        out("[]");
        return ok_unit();
      }
    }
    if (!p.run.ok()) return err(std::move(p.run).error());
    if (!git_ran(*p.run)) return err(could_not_run(*p.run));
    return err("git diff 失败: " + p.run->err_shown());
  }
  out(json.take());
  return ok_unit();
}

Result<std::string> diff(Runner& r, const OptText& file_path, bool staged) {
  return gathered([&](const TextOut& out) { return write_diff(r, file_path, staged, out); });
}

Result<std::string> file_at_rev(Runner& r, const std::string& rev, const std::string& path) {
  TRY(require_repo(r));
  if (!is_safe_git_ref(rev)) return err("非法的 commit 引用");
  TRY_ASSIGN(auto run, r.run({"show", rev + ":" + path}, kGitLimit));
  if (run.ok()) return run.take_out();
  auto e = run.err_text();
  if (e.find("exists on disk, but not in") != std::string::npos || e.find("does not exist") != std::string::npos ||
      (e.find("path") != std::string::npos && e.find("not in") != std::string::npos))
    return std::string();
  return err("git show " + rev + ":" + path + " 失败: " + run.err_shown());
}

Result<std::vector<GitFileChange>> commit_files(Runner& r, const std::string& hash) {
  TRY(require_repo(r));
  TRY_ASSIGN(auto h, commit_ref(hash));
  TRY_ASSIGN(auto run, r.run({"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "-M", "--root", "--no-color", h},
                             kGitLimit));
  if (!run.ok()) return std::vector<GitFileChange>{};
  return parse_name_status(run.take_out());
}

Status<> write_commit_file_diff(Runner& r, const std::string& hash, const std::string& file_path, const TextOut& out) {
  TRY(require_repo(r));
  TRY_ASSIGN(auto h, commit_ref(hash));
  // A name is taken as it is: " lead.txt" is another file than "lead.txt".
  if (blank(file_path)) return err("文件路径为空");
  // A file the commit renamed shows as git shows it, from its old name: a
  // pathspec of the new name alone leaves rename detection nothing to pair.
  TRY_ASSIGN(auto listed, r.run({"diff-tree", "--no-commit-id", "--name-status", "-z", "-r", "-M", "--root",
                                 "--no-color", h},
                                kGitLimit));
  const auto from = listed.ok() ? renamed_from(listed.out, file_path) : std::nullopt;
  Args args{"show", "-M"};
  patch_options(args);
  args.insert(args.end(), {"--format=", "-p", h, "--"});
  if (from) args.push_back(*from);
  args.push_back(file_path);
  DiffJsonWriter json;
  auto p = run_patch(r, with_literal_paths(std::move(args)), json, out);
  if (p.gone) return ok_unit();
  if (!p.run.ok()) return err(std::move(p.run).error());
  if (!p.run->ok()) return err("git show 失败: " + p.run->err_shown());
  out(json.take());
  return ok_unit();
}

Result<std::string> commit_file_diff(Runner& r, const std::string& hash, const std::string& file_path) {
  return gathered([&](const TextOut& out) { return write_commit_file_diff(r, hash, file_path, out); });
}

Result<std::vector<GitBranch>> branches(Runner& r, bool include_remote) {
  if (r.project().empty()) return std::vector<GitBranch>{};
  Args args{"for-each-ref",
            "--format=%(HEAD)%00%(refname)%00%(contents:subject)%00%(upstream:short)%00%(upstream:track,nobracket)",
            "refs/heads"};
  if (include_remote) args.push_back("refs/remotes");
  TRY_ASSIGN(auto run, run_read(r, args));
  if (!run || !run->ok()) return std::vector<GitBranch>{};
  return parse_branch_refs(run->take_out());
}

Result<std::string> current_branch(Runner& r) {
  TRY_ASSIGN(auto repo, is_git_repo(r));
  if (!repo) return std::string();
  TRY_ASSIGN(auto run, r.run({"symbolic-ref", "--short", "HEAD"}, kGitLimit));
  if (!git_ran(run)) return err(could_not_run(run));
  // A detached HEAD has no branch.
  if (!run.ok()) return std::string();
  return run.out_text();
}

Status<> create_branch(Runner& r, const std::string& name, const OptText& start_point, bool checkout) {
  if (blank(name)) return err("分支名不能为空");
  TRY(check_branch(name));
  if (given_not_blank(start_point) && !is_safe_git_ref(*start_point))
    return err("非法的起点: " + *start_point);
  TRY(require_repo(r));
  Args args = checkout ? Args{"checkout", "-b", name} : Args{"branch", name};
  if (given_not_blank(start_point)) args.push_back(*start_point);
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, "创建分支 " + name + " 失败: ");
}

Status<> rename_branch(Runner& r, const OptText& old_name, const std::string& new_name) {
  if (blank(new_name)) return err("新分支名不能为空");
  if (given_not_blank(old_name)) {
    TRY(check_branch(*old_name));
  }
  TRY(check_branch(new_name));
  TRY(require_repo(r));
  Args args{"branch", "-m"};
  if (given_not_blank(old_name)) args.push_back(*old_name);
  args.push_back(new_name);
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, "重命名分支失败: ");
}

Status<> delete_branch(Runner& r, const std::string& name, bool force) {
  if (blank(name)) return err("分支名不能为空");
  TRY(check_branch(name));
  TRY(require_repo(r));
  TRY_ASSIGN(auto run, r.run({"branch", force ? "-D" : "-d", name}, kGitLimit));
  return expect_ok(run, "删除分支 " + name + " 失败: ");
}

Status<> checkout_branch(Runner& r, const std::string& name, bool force) {
  if (blank(name)) return err("分支名不能为空");
  // A branch, or any revision to stand on detached ("HEAD~2").
  if (!is_safe_git_ref(name)) return err("非法的分支名: " + name);
  TRY(require_repo(r));
  Args args{"checkout"};
  if (force) args.push_back("-f");
  // "--" after it: a name that is also a file's is never read as that file.
  args.insert(args.end(), {name, "--"});
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, "git checkout " + std::string(force ? "-f " : "") + name + " 失败: ");
}

Status<> set_branch_upstream(Runner& r, const std::string& branch, const OptText& upstream) {
  if (!blank(branch)) {
    TRY(check_branch(branch));
  }
  if (given_not_blank(upstream) && !is_safe_git_ref(*upstream)) return err("非法的上游分支: " + *upstream);
  TRY(require_repo(r));
  Args args{"branch"};
  if (given_not_blank(upstream)) args.push_back("--set-upstream-to=" + *upstream);
  else args.push_back("--unset-upstream");
  if (!blank(branch)) args.push_back(branch);
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, "git branch 设置上游失败: ");
}

Status<> stage(Runner& r, const std::vector<std::string>& paths) {
  return run_paths(r, {"add"}, paths, "git add 失败: ");
}
Status<> unstage(Runner& r, const std::vector<std::string>& paths) {
  return run_paths(r, {"restore", "--staged"}, paths, "git restore --staged 失败: ");
}
Status<> discard(Runner& r, const std::vector<std::string>& paths) {
  return run_paths(r, {"checkout", "HEAD"}, paths, "git checkout HEAD 失败: ");
}

Result<std::string> commit(Runner& r, const std::string& message) {
  if (blank(message)) return err("提交消息不能为空");
  TRY(require_repo(r));
  // The message travels on standard input: any text, of any length, reaches git unchanged.
  TRY_ASSIGN(auto run, r.run({"commit", "-F", "-"}, kGitLimit, message));
  if (!run.ok()) return err("git commit 失败: " + run.err_shown() + " " + run.out_shown());
  TRY_ASSIGN(auto head, r.run({"rev-parse", "--short", "HEAD"}, kGitLimit));
  if (!head.ok()) return std::string();
  return head.out_text();
}

namespace {
std::optional<std::string> config_value(Runner& r, const char* key) {
  auto run = r.run({"config", "--get", key}, kGitLimit);
  if (!run.ok() || !run->ok()) return std::nullopt;
  auto value = run->out_text();
  if (value.empty()) return std::nullopt;
  return value;
}

// A name or email git would keep as typed: not blank, one line, no angle
// brackets (git drops them from an identity), no leading "-".
// Each sentence is written whole, so that the interface words it as one.
Status<> check_identity_part(const std::string& value, bool email) {
  auto v = text::trim(value);
  if (v.empty()) return err(email ? "邮箱不能为空" : "用户名不能为空");
  if (v.size() > 200 || v.front() == '-' || v.find_first_of("<>\n\r\t") != std::string_view::npos)
    return err(std::string(email ? "邮箱含有不允许的字符: " : "用户名含有不允许的字符: ") + std::string(v));
  return ok_unit();
}
}  // namespace

Result<GitIdentity> identity(Runner& r) {
  GitIdentity id;
  id.name = config_value(r, "user.name");
  id.email = config_value(r, "user.email");
  // git var fails exactly when a commit would fail for want of an identity.
  id.usable = true;
  for (const char* var : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
    TRY_ASSIGN(auto run, r.run({"var", var}, kGitLimit));
    if (!run.ok()) id.usable = false;
  }
  return id;
}

Status<> set_identity(Runner& r, const std::string& name, const std::string& email, bool global) {
  TRY(check_identity_part(name, false));
  TRY(check_identity_part(email, true));
  if (!global) {
    TRY(require_repo(r));
  }
  for (const auto& [key, value] : {std::pair{"user.name", text::trim(name)}, std::pair{"user.email", text::trim(email)}}) {
    Args args{"config"};
    if (global) args.push_back("--global");
    args.insert(args.end(), {key, std::string(value)});
    TRY_ASSIGN(auto run, r.run(args, kGitLimit));
    TRY(expect_ok(run, "git config 失败: "));
  }
  return ok_unit();
}

Status<> apply_patch(Runner& r, const std::string& patch, bool reverse, bool to_worktree) {
  if (blank(patch)) return err("patch 为空，无可应用的内容");
  TRY(require_repo(r));
  Args args{"apply"};
  if (!to_worktree) args.push_back("--cached");
  args.push_back("--unidiff-zero");
  if (reverse) args.push_back("--reverse");
  args.push_back("-");
  TRY_ASSIGN(auto run, r.run(args, kGitNetworkLimit, patch));
  return expect_ok(run, std::string(to_worktree ? "git apply" : "git apply --cached") + " 失败: ");
}

Result<std::vector<GitRemote>> list_remotes(Runner& r) {
  if (r.project().empty()) return std::vector<GitRemote>{};
  TRY_ASSIGN(auto run, run_read(r, {"remote", "-v"}));
  if (!run || !run->ok()) return std::vector<GitRemote>{};
  return parse_remote_lines(run->take_out());
}

namespace {

Status<> remote_change(Runner& r, Args args, const std::string& prefix) {
  TRY_ASSIGN(auto run, r.run(args, kGitLimit));
  return expect_ok(run, prefix);
}

Status<> check_url(std::string_view url) {
  if (!url.empty() && url[0] == '-') return err("非法的远程 URL: " + std::string(url));
  return ok_unit();
}

}  // namespace

Status<> add_remote(Runner& r, const std::string& name, const std::string& url) {
  TRY(require_repo(r));
  if (blank(name) || blank(url)) return err("远程名称和 URL 均不能为空");
  TRY(check_remote(name));
  TRY(check_url(url));
  return remote_change(r, {"remote", "add", "--", name, url}, "git remote add 失败: ");
}

Status<> rename_remote(Runner& r, const std::string& old_name, const std::string& new_name) {
  TRY(require_repo(r));
  if (blank(old_name) || blank(new_name)) return err("远程名称不能为空");
  TRY(check_remote(old_name));
  TRY(check_remote(new_name));
  return remote_change(r, {"remote", "rename", "--", old_name, new_name}, "git remote rename 失败: ");
}

Status<> remove_remote(Runner& r, const std::string& name) {
  TRY(require_repo(r));
  if (blank(name)) return err("远程名称不能为空");
  TRY(check_remote(name));
  return remote_change(r, {"remote", "remove", "--", name}, "git remote remove 失败: ");
}

Status<> set_remote_url(Runner& r, const std::string& name, const std::string& url) {
  TRY(require_repo(r));
  if (blank(name) || blank(url)) return err("远程名称和 URL 均不能为空");
  TRY(check_remote(name));
  TRY(check_url(url));
  return remote_change(r, {"remote", "set-url", "--", name, url}, "git remote set-url 失败: ");
}

Status<> fetch(Runner& r, const OptText& remote) {
  TRY(require_repo(r));
  Args args{"fetch"};
  if (remote) {
    if (*remote == "--all") args.push_back("--all");
    else if (!remote->empty()) {
      TRY(check_remote(*remote));
      args.push_back(*remote);
    }
  }
  TRY_ASSIGN(auto run, r.run(args, kGitNetworkLimit));
  return expect_ok(run, "git fetch" + (remote ? " " + *remote : std::string()) + " 失败: ");
}

Status<> pull(Runner& r, const OptText& remote, const OptText& branch, bool rebase) {
  TRY(require_repo(r));
  Args args{"pull"};
  if (rebase) args.push_back("--rebase");
  if (remote && !remote->empty()) {
    if (!branch) {
      TRY(check_remote(*remote));
      args.push_back(*remote);
    } else if (!branch->empty()) {
      TRY(check_remote(*remote));
      TRY(check_branch(*branch));
      args.insert(args.end(), {*remote, *branch});
    }
  }
  TRY_ASSIGN(auto run, r.run(args, kGitNetworkLimit));
  // A merge names its conflicts on standard output, the fetch before it on
  // standard error: the failure says both.
  if (!run.ok()) {
    auto said = run.err_shown();
    if (!run.out_text().empty()) said += (run.err_text().empty() ? "" : "\n") + run.out_shown();
    return err("git pull 失败: " + said);
  }
  return ok_unit();
}

Status<> push(Runner& r, const OptText& remote, bool tags, const OptText& refspec) {
  TRY(require_repo(r));
  Args args{"push"};
  if (remote) {
    TRY(check_remote(*remote));
    args.push_back(*remote);
    if (refspec) {
      if (!is_safe_refspec(*refspec)) return err("非法的 refspec: " + *refspec);
      args.push_back(*refspec);
    }
  }
  TRY_ASSIGN(auto run, r.run(args, kGitNetworkLimit));
  TRY(expect_ok(run, "git push" + (remote ? " " + *remote : std::string()) +
                         (refspec ? " " + *refspec : std::string()) + " 失败: "));
  if (!tags) return ok_unit();
  Args tag_args{"push"};
  if (remote) tag_args.push_back(*remote);
  tag_args.push_back("--tags");
  TRY_ASSIGN(auto tag_run, r.run(tag_args, kGitNetworkLimit));
  return expect_ok(tag_run, "git push" + (remote ? " " + *remote : std::string()) + " --tags 失败: ");
}

Result<GitPushPreview> push_preview(Runner& r, const std::string& remote, const OptText& local_branch,
                                    const OptText& remote_branch) {
  TRY(require_repo(r));
  GitPushPreview p;
  if (given_not_blank(local_branch)) {
    p.local_branch = std::string(text::trim(*local_branch));
  } else {
    TRY_ASSIGN(auto cur, current_branch(r));
    if (cur.empty()) return err("当前处于游离 HEAD（detached），无法确定推送分支");
    p.local_branch = cur;
  }
  p.remote_branch = given_not_blank(remote_branch) ? std::string(text::trim(*remote_branch)) : p.local_branch;
  if (!is_safe_git_ref(p.local_branch)) return err("非法的本地分支名: " + p.local_branch);
  if (!is_safe_git_ref(p.remote_branch)) return err("非法的远端分支名: " + p.remote_branch);
  // The remote begins the range and ref arguments below: it must not read as an option either.
  TRY(check_remote(remote));
  auto exists = [&](const std::string& ref) {
    auto run = r.run({"rev-parse", "--verify", "--quiet", ref}, kGitLimit);
    return run.ok() && run->ok();
  };
  if (!exists("refs/heads/" + p.local_branch)) return err("本地分支不存在: " + p.local_branch);
  const std::string remote_ref = remote + "/" + p.remote_branch;
  p.remote_ref_exists = exists("refs/remotes/" + remote_ref);
  Args log_args{"log", kLogFormat, "--no-merges"};
  if (p.remote_ref_exists) log_args.push_back(remote_ref + ".." + p.local_branch);
  else log_args.insert(log_args.end(), {"-" + std::to_string(kPreviewCommitLimit), p.local_branch});
  TRY_ASSIGN(auto log_run, r.run(log_args, kGitLimit));
  if (log_run.ok()) p.commits = parse_commit_lines(log_run.take_out());
  TRY_ASSIGN(auto diff_run, r.run({"diff", "--name-status", "-z", "--no-color",
                                   p.remote_ref_exists ? remote_ref : std::string(kEmptyTree), p.local_branch},
                                  kGitLimit));
  if (diff_run.ok()) p.files = parse_name_status(diff_run.take_out());
  return p;
}

}  // namespace brinvel::git
