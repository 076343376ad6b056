// Commands of the git view: the same git commands for a local project
// (rows on the blocking pool, git as a child process) and for a project on
// an SSH host (tasks over the host's pooled connection).
#include "base/path_arg.h"
#include "database/interface_language.h"
#include "git/module.h"
#include "platform/app_state.h"
#include "platform/paths.h"
#include "remote/saved_hosts.h"
#include "git/commands.h"
#include "git/remote.h"
#include "ssh/remote_fs.h"

namespace brinvel::commands {

namespace {

using git::OptText;
using Paths = std::vector<std::string>;
using OptBool = std::optional<bool>;
using OptU32 = std::optional<std::uint32_t>;

// git's own messages are shown inside a row's failure in the person's
// interface language. A call without the program's start-up (a one-off
// script call of a read) has no storage open: it is nullopt there.
std::optional<db::Language> language_of(shell::AppHandle& app) {
  // try_get gives an empty result instead of failing when no AppState was registered, so a one-off
  // call reaches the next line and not an error.
  auto state = app.state().try_get<platform::AppState>();
  if (!state) return std::nullopt;
  // The choice is read for each command and not kept here, so a language changed in the settings
  // applies from the next git command on.
  return db::interface_language(state->db);
}

// The stored choice read when a failure is first shown, for a call without
// the program's start-up: its failures speak as every other row's do, and a
// read that succeeds opens no database. No database yet is no choice yet,
// the language of no stored tag, as the database's reader gives it; one that
// cannot be read leaves git's English.
git::LanguageSource stored_language() {
  // Two levels of optional tell three states apart: outer empty means nobody has asked yet, outer
  // set with an empty inner means the lookup ran and found no readable language, and both set
  // holds the language. The value sits behind a shared_ptr because the source is handed on by copy
  // (RemoteRunner puts language_source() into each GitRun) and can outlive the runner; the copies
  // then share one answer, and a lambda that is not mutable can still fill it in.
  auto known = std::make_shared<std::optional<std::optional<db::Language>>>();
  return [known]() -> std::optional<db::Language> {
    // Only the first question does the lookup. The outer level is set to an empty inner value
    // before anything else, so each path below that finds nothing still counts as answered, and a
    // second failure does not touch the disk again.
    if (!*known) {
      *known = std::optional<db::Language>();
      // Without a data directory the inner value stays empty, which leaves git's own messages
      // untranslated.
      if (auto dir = platform::app_data_dir()) {
        const auto path = *dir / "sessions.db";
        // The error_code overload keeps exists from throwing and separates two kinds of false: a
        // file that is simply absent leaves ec clear, while a directory that cannot be searched
        // sets it.
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) {
          // Only a certain absence counts as "no choice yet". With ec set the database may well
          // exist and hold another language, so nothing is assumed and the inner value stays
          // empty.
          if (!ec) *known = db::language_of_tag("");
        } else if (auto opened = db::Database::open_for_call(path.string()); opened.ok()) {
          *known = db::interface_language(*opened);
        }
      }
    }
    // Both dereferences are valid on each path: the outer optional was set either by the block
    // above or by an earlier call. What is returned is the inner optional, which may be empty.
    return **known;
  };
}

// Builds the runner for one local command. With a running program the language is already known
// and is set directly. Without one, lang is empty and the runner gets a source to ask later: a
// one-off get_git_status that succeeds never runs the lookup, while one that fails opens
// sessions.db once, when its message is first put into words.
git::LocalRunner local(std::optional<db::Language> lang, const std::string& project) {
  git::LocalRunner r(project);
  r.speak(lang);
  // The fallback is tied to the missing language, so a command of the running program does not
  // open the database a second time.
  if (!lang) r.speak_when_asked(stored_language());
  return r;
}

// Histories and diffs can be long: their replies are encoded without a JSON
// tree, and a diff is written out while git still runs (here or on a host).
Result<JsonText> as_text(Result<std::vector<git::GitCommit>> r) {
  // A failed log returns here with its error unchanged; only a list that was read is encoded.
  TRY_ASSIGN(auto list, std::move(r));
  // An empty history is still a success and goes out as an encoded empty list, distinct from the
  // error above.
  return JsonText{git::commits_json(list)};
}

// Adds the rows for projects on this machine. The entries of params line up by position with the
// handler's parameters, so an argument added to one must be added at the same place in the other.
// The handlers written here build a new runner for each call and keep nothing between calls.
// Optional flags become false through value_or, while optional texts and numbers are passed on
// still empty, so the git:: function decides what a missing one means.
void register_local(CommandTable& t) {
  using P = Arg<std::string>;
  // One description of the project argument is shared by the rows below, so its key and its
  // conversion from FolderPath to the handler's string are the same for them.
  const Arg<FolderPath> project{"projectPath"};
  // The three reads a script calls most read only the project's files
  // through git: a one-off call answers them without the program's start-up
  // (database, modules), which cost more than git itself on a small project.
  t.add("get_git_status", Kind::Blocking, params(AppCtx{}, project),
        [](shell::AppHandle& app, std::string p) { auto r = local(language_of(app), p); return git::status(r); })
      .without_setup();
  // A missing limit or ref is not replaced here; git::log receives the empty optional. The commits
  // are read completely before as_text encodes them, so unlike the diff rows this reply is not
  // written while git runs.
  t.add("get_git_log", Kind::Blocking, params(AppCtx{}, project, Arg<OptU32>{"limit"}, Arg<OptText>{"gitRef"}),
        [](shell::AppHandle& app, std::string p, OptU32 limit, OptText ref) { auto r = local(language_of(app), p); return as_text(git::log(r, limit, ref)); })
      .without_setup();
  t.add("get_git_diff", Kind::Blocking, params(AppCtx{}, project, Arg<std::optional<RepoPath>>{"filePath"}, Arg<OptBool>{"staged"}),
        [](shell::AppHandle& app, std::string p, OptText file, OptBool staged) {
          // The handler only prepares the work: the returned closure runs later, when there is a
          // TextOut to write to. It therefore owns its strings, moved in from the handler's
          // parameters, and carries the language instead of a reference to app. A reference to p
          // or file here would dangle once the handler has returned.
          return Streamed{[lang = language_of(app), p = std::move(p), file = std::move(file), staged](const TextOut& out) {
            // The runner is built inside the closure, so it lives exactly as long as the streaming
            // that uses it.
            auto r = local(lang, p);
            return git::write_diff(r, file, staged.value_or(false), out);
          }};
        })
      .without_setup();
  // Unlike the three reads above, this row has no without_setup, and neither do the rows that
  // follow in this function.
  t.add("list_git_branches", Kind::Blocking, params(AppCtx{}, project, Arg<OptBool>{"includeRemote"}),
        [](shell::AppHandle& app, std::string p, OptBool remote) { auto r = local(language_of(app), p); return git::branches(r, remote.value_or(false)); });
  t.add("git_stage_files", Kind::Blocking, params(AppCtx{}, project, Arg<RepoPaths>{"paths"}),
        [](shell::AppHandle& app, std::string p, Paths paths) { auto r = local(language_of(app), p); return git::stage(r, paths); });
  t.add("git_unstage_files", Kind::Blocking, params(AppCtx{}, project, Arg<RepoPaths>{"paths"}),
        [](shell::AppHandle& app, std::string p, Paths paths) { auto r = local(language_of(app), p); return git::unstage(r, paths); });
  t.add("git_commit", Kind::Blocking, params(AppCtx{}, project, P{"message"}),
        [](shell::AppHandle& app, std::string p, std::string message) { auto r = local(language_of(app), p); return git::commit(r, message); });
  t.add("git_identity", Kind::Blocking, params(AppCtx{}, project),
        [](shell::AppHandle& app, std::string p) { auto r = local(language_of(app), p); return git::identity(r); });
  // global is a plain bool and not an OptBool like the other flags, so no default is filled in
  // here: the caller has to say whether the identity is for this repository or for all of them.
  t.add("git_set_identity", Kind::Blocking, params(AppCtx{}, project, P{"name"}, P{"email"}, Arg<bool>{"global"}),
        [](shell::AppHandle& app, std::string p, std::string name, std::string email, bool global) {
          auto r = local(language_of(app), p);
          return git::set_identity(r, name, email, global);
        });
  // With both flags absent the call is apply_patch(r, patch, false, false). The last two arguments
  // are both bool, so swapping reverse and worktree would compile without a warning and change
  // what the patch does.
  t.add("git_apply_patch", Kind::Blocking,
        params(AppCtx{}, project, P{"patch"}, Arg<OptBool>{"reverse"}, Arg<OptBool>{"toWorktree"}),
        [](shell::AppHandle& app, std::string p, std::string patch, OptBool reverse, OptBool worktree) {
          auto r = local(language_of(app), p);
          return git::apply_patch(r, patch, reverse.value_or(false), worktree.value_or(false));
        });
  t.add("git_discard_files", Kind::Blocking, params(AppCtx{}, project, Arg<RepoPaths>{"paths"}),
        [](shell::AppHandle& app, std::string p, Paths paths) { auto r = local(language_of(app), p); return git::discard(r, paths); });
  // The refspec goes on as one unparsed text, for example "main:release" with source main and
  // destination release; this row neither splits nor checks it.
  t.add("git_push", Kind::Blocking,
        params(AppCtx{}, project, Arg<OptText>{"remote"}, Arg<OptBool>{"tags"}, Arg<OptText>{"refspec"}),
        [](shell::AppHandle& app, std::string p, OptText remote, OptBool tags, OptText refspec) {
          auto r = local(language_of(app), p);
          return git::push(r, remote, tags.value_or(false), refspec);
        });
  // The same read as git_file_at_rev with the revision fixed to HEAD, so a change in
  // git::file_at_rev affects both rows.
  t.add("git_file_at_head", Kind::Blocking, params(AppCtx{}, project, Arg<RepoPath>{"pathRel"}),
        [](shell::AppHandle& app, std::string p, std::string path) { auto r = local(language_of(app), p); return git::file_at_rev(r, "HEAD", path); });
  t.add("git_file_at_rev", Kind::Blocking, params(AppCtx{}, project, P{"rev"}, Arg<RepoPath>{"pathRel"}),
        [](shell::AppHandle& app, std::string p, std::string rev, std::string path) {
          auto r = local(language_of(app), p);
          return git::file_at_rev(r, rev, path);
        });
  t.add("git_commit_files", Kind::Blocking, params(AppCtx{}, project, P{"hash"}),
        [](shell::AppHandle& app, std::string p, std::string hash) { auto r = local(language_of(app), p); return git::commit_files(r, hash); });
  // Streamed for the same reason as get_git_diff: the patch of one file can still be large. The
  // closure owns the hash and the path because it runs after this handler has returned.
  t.add("git_commit_file_diff", Kind::Blocking, params(AppCtx{}, project, P{"hash"}, Arg<RepoPath>{"filePath"}),
        [](shell::AppHandle& app, std::string p, std::string hash, std::string file) {
          return Streamed{[lang = language_of(app), p = std::move(p), hash = std::move(hash), file = std::move(file)](const TextOut& out) {
            auto r = local(lang, p);
            return git::write_commit_file_diff(r, hash, file, out);
          }};
        });
  t.add("git_list_remotes", Kind::Blocking, params(AppCtx{}, project),
        [](shell::AppHandle& app, std::string p) { auto r = local(language_of(app), p); return git::list_remotes(r); });
  t.add("git_add_remote", Kind::Blocking, params(AppCtx{}, project, P{"name"}, P{"url"}),
        [](shell::AppHandle& app, std::string p, std::string name, std::string url) { auto r = local(language_of(app), p); return git::add_remote(r, name, url); });
  t.add("git_remove_remote", Kind::Blocking, params(AppCtx{}, project, P{"name"}),
        [](shell::AppHandle& app, std::string p, std::string name) { auto r = local(language_of(app), p); return git::remove_remote(r, name); });
  // Both names are plain strings, so only their order, old before new, keeps the rename in the
  // right direction.
  t.add("git_rename_remote", Kind::Blocking, params(AppCtx{}, project, P{"oldName"}, P{"newName"}),
        [](shell::AppHandle& app, std::string p, std::string old_name, std::string new_name) {
          auto r = local(language_of(app), p);
          return git::rename_remote(r, old_name, new_name);
        });
  t.add("git_set_remote_url", Kind::Blocking, params(AppCtx{}, project, P{"name"}, P{"url"}),
        [](shell::AppHandle& app, std::string p, std::string name, std::string url) {
          auto r = local(language_of(app), p);
          return git::set_remote_url(r, name, url);
        });
  // An absent upstream is passed on as empty and not turned into an empty text, so
  // git::set_branch_upstream can tell "none given" from a name.
  t.add("git_set_branch_upstream", Kind::Blocking, params(AppCtx{}, project, P{"branch"}, Arg<OptText>{"upstream"}),
        [](shell::AppHandle& app, std::string p, std::string branch, OptText upstream) {
          auto r = local(language_of(app), p);
          return git::set_branch_upstream(r, branch, upstream);
        });
  // The remote must be named, while either branch may be left out; the empty optionals reach
  // git::push_preview, whose answer names the local and remote branch it used.
  t.add("git_push_preview", Kind::Blocking,
        params(AppCtx{}, project, P{"remote"}, Arg<OptText>{"localBranch"}, Arg<OptText>{"remoteBranch"}),
        [](shell::AppHandle& app, std::string p, std::string remote, OptText local_branch, OptText remote_branch) {
          auto r = local(language_of(app), p);
          return git::push_preview(r, remote, local_branch, remote_branch);
        });
  // These rows are added from within the local table, so both public registration functions at the
  // end bring them in.
  register_commit_message_commands(t);
  t.add("git_current_branch", Kind::Blocking, params(AppCtx{}, project),
        [](shell::AppHandle& app, std::string p) { auto r = local(language_of(app), p); return git::current_branch(r); });
  // force has to be asked for: an absent flag becomes false, here as in the delete row below.
  t.add("git_checkout_branch", Kind::Blocking, params(AppCtx{}, project, P{"name"}, Arg<OptBool>{"force"}),
        [](shell::AppHandle& app, std::string p, std::string name, OptBool force) {
          auto r = local(language_of(app), p);
          return git::checkout_branch(r, name, force.value_or(false));
        });
  // An absent startPoint stays empty for git::create_branch to handle, and an absent checkout
  // means the call is made with false.
  t.add("git_create_branch", Kind::Blocking,
        params(AppCtx{}, project, P{"name"}, Arg<OptText>{"startPoint"}, Arg<OptBool>{"checkout"}),
        [](shell::AppHandle& app, std::string p, std::string name, OptText start, OptBool checkout) {
          auto r = local(language_of(app), p);
          return git::create_branch(r, name, start, checkout.value_or(false));
        });
  t.add("git_delete_branch", Kind::Blocking, params(AppCtx{}, project, P{"name"}, Arg<OptBool>{"force"}),
        [](shell::AppHandle& app, std::string p, std::string name, OptBool force) {
          auto r = local(language_of(app), p);
          return git::delete_branch(r, name, force.value_or(false));
        });
  // The key for the present name is "old" and it may be absent, whereas git_rename_remote uses
  // "oldName" and requires it. The two rows look alike but take different arguments.
  t.add("git_rename_branch", Kind::Blocking, params(AppCtx{}, project, Arg<OptText>{"old"}, P{"newName"}),
        [](shell::AppHandle& app, std::string p, OptText old_name, std::string new_name) {
          auto r = local(language_of(app), p);
          return git::rename_branch(r, old_name, new_name);
        });
  t.add("git_fetch", Kind::Blocking, params(AppCtx{}, project, Arg<OptText>{"remote"}),
        [](shell::AppHandle& app, std::string p, OptText remote) { auto r = local(language_of(app), p); return git::fetch(r, remote); });
  // Remote and branch are two optionals of the same type, so their order in params, in the handler
  // and in the call has to stay the same; an absent rebase becomes false.
  t.add("git_pull", Kind::Blocking,
        params(AppCtx{}, project, Arg<OptText>{"remote"}, Arg<OptText>{"branch"}, Arg<OptBool>{"rebase"}),
        [](shell::AppHandle& app, std::string p, OptText remote, OptText branch, OptBool rebase) {
          auto r = local(language_of(app), p);
          return git::pull(r, remote, branch, rebase.value_or(false));
        });
}

// The paths of a project on a host that a row changes, each refused first
// when it is a listed name that is not the host's (ssh::host_path_actable):
// git would answer that it knows no such file, or act on none.
Status<> host_repo_paths_actable(ssh::SshConnectionPool& pool, const std::string& host, const std::string& project,
                                 const Paths& paths) {
  // The callers run this loop before they start git, so a single refused path stops the whole
  // request and none of the other files is changed. An empty list passes.
  for (const auto& p : paths) {
    // Paths arrive relative to the project, and the check wants the path on the host: project
    // "/srv/app" with "src/a.c" is checked as "/srv/app/src/a.c". TRY returns the first refusal,
    // so later paths are not looked at.
    TRY(ssh::host_path_actable(pool, host, project + "/" + p));
  }
  // Reached only when no path was refused.
  return ok_unit();
}

// Adds the rows for projects on an SSH host. They call the same git:: functions as the local rows
// and differ in the runner they pass. The command names do not follow from the local ones by a
// prefix alone: git_stage_files is remote_git_stage here, and git_checkout_branch is
// remote_git_checkout. The local rows that add, remove, rename or redirect remotes, or set an
// upstream, have no partner in this table.
void register_remote(CommandTable& t) {
  using P = Arg<std::string>;
  using Pool = State<ssh::SshConnectionPool>;
  using ssh::SshConnectionPool;
  // The rows share the program's one connection pool, which the handlers receive by reference, so
  // commands for the same host go through the same pool.
  const Pool pool{"pool"};
  const Arg<remote::HostId> host{"hostId"};
  // HostPath and not FolderPath, since this folder is on the host and means nothing to the local
  // file system.
  const Arg<HostPath> project{"projectPath"};
  // The lambda captures nothing, so each row can hold its own copy. That copy is needed because
  // this function has returned long before a row runs. Host and project are both strings, so their
  // order matters at each call.
  auto runner = [](std::optional<db::Language> lang, SshConnectionPool& pl, const std::string& h, const std::string& p) {
    git::RemoteRunner r(pl, h, p);
    // Unlike local(), no later language source is set when lang is empty: git's messages are then
    // left as they are.
    r.speak(lang);
    return r;
  };
  // git::is_git_repo gives a plain answer, not a Result, so it is wrapped to let the row reply in
  // the same form as the others.
  t.add("remote_is_git_repo", Kind::Task, params(AppCtx{}, pool, host, project),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p) {
          auto r = runner(language_of(app), pl, h, p);
          return Result<bool>(git::is_git_repo(r));
        });
  // Untracked folders arrive as single entries, because RemoteRunner::list_all_untracked returns
  // false; a client should not expect the files inside them in this list.
  t.add("remote_git_status", Kind::Task, params(AppCtx{}, pool, host, project),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p) {
          auto r = runner(language_of(app), pl, h, p);
          return git::status(r);
        });
  t.add("remote_git_log", Kind::Task, params(AppCtx{}, pool, host, project, Arg<OptU32>{"limit"}, Arg<OptText>{"gitRef"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptU32 limit, OptText ref) {
          auto r = runner(language_of(app), pl, h, p);
          return as_text(git::log(r, limit, ref));
        });
  t.add("remote_git_diff", Kind::Task, params(AppCtx{}, pool, host, project, Arg<std::optional<RepoPath>>{"filePath"}, Arg<OptBool>{"staged"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptText file, OptBool staged) {
          // The strings are moved into the closure because it outlives the handler's parameters.
          // The pool is captured by reference instead: pl refers to the shared state and not to a
          // local of the handler, so it stays valid as long as that state does. runner is copied
          // along, since the closure needs it to build the RemoteRunner.
          return Streamed{[&pl, runner, lang = language_of(app), h = std::move(h), p = std::move(p), file = std::move(file),
                           staged](const TextOut& out) {
            auto r = runner(lang, pl, h, p);
            return git::write_diff(r, file, staged.value_or(false), out);
          }};
        });
  t.add("remote_git_commit_files", Kind::Task, params(AppCtx{}, pool, host, project, P{"hash"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string hash) {
          auto r = runner(language_of(app), pl, h, p);
          return git::commit_files(r, hash);
        });
  t.add("remote_git_commit_file_diff", Kind::Task, params(AppCtx{}, pool, host, project, P{"hash"}, Arg<RepoPath>{"filePath"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string hash, std::string file) {
          // Captures follow the same rule as in remote_git_diff: the pool by reference, the rest
          // owned by the closure.
          return Streamed{[&pl, runner, lang = language_of(app), h = std::move(h), p = std::move(p), hash = std::move(hash),
                           file = std::move(file)](const TextOut& out) {
            auto r = runner(lang, pl, h, p);
            return git::write_commit_file_diff(r, hash, file, out);
          }};
        });
  t.add("remote_git_branches", Kind::Task, params(AppCtx{}, pool, host, project, Arg<OptBool>{"includeRemote"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptBool remote) {
          auto r = runner(language_of(app), pl, h, p);
          return git::branches(r, remote.value_or(false));
        });
  // The return type is written out because the body can leave in two ways, through TRY with a
  // refusal or with the result of git::stage, and both must become one Status<>. The unstage and
  // discard rows have the same shape.
  t.add("remote_git_stage", Kind::Task, params(AppCtx{}, pool, host, project, Arg<RepoPaths>{"paths"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, Paths paths) -> Status<> {
          // Must come before the git call: once git has started, part of the list could already be
          // staged when a bad name turns up.
          TRY(host_repo_paths_actable(pl, h, p, paths));
          auto r = runner(language_of(app), pl, h, p);
          return git::stage(r, paths);
        });
  t.add("remote_git_unstage", Kind::Task, params(AppCtx{}, pool, host, project, Arg<RepoPaths>{"paths"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, Paths paths) -> Status<> {
          TRY(host_repo_paths_actable(pl, h, p, paths));
          auto r = runner(language_of(app), pl, h, p);
          return git::unstage(r, paths);
        });
  t.add("remote_git_discard_files", Kind::Task, params(AppCtx{}, pool, host, project, Arg<RepoPaths>{"paths"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, Paths paths) -> Status<> {
          // The order matters most here, since discarded changes cannot be brought back by
          // repeating the command.
          TRY(host_repo_paths_actable(pl, h, p, paths));
          auto r = runner(language_of(app), pl, h, p);
          return git::discard(r, paths);
        });
  // The argument order after the runner is the same as in git_apply_patch: patch, reverse, then
  // worktree.
  t.add("remote_git_apply_patch", Kind::Task,
        params(AppCtx{}, pool, host, project, P{"patch"}, Arg<OptBool>{"reverse"}, Arg<OptBool>{"toWorktree"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string patch, OptBool reverse,
                 OptBool worktree) {
          auto r = runner(language_of(app), pl, h, p);
          return git::apply_patch(r, patch, reverse.value_or(false), worktree.value_or(false));
        });
  t.add("remote_git_commit", Kind::Task, params(AppCtx{}, pool, host, project, P{"message"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string message) {
          auto r = runner(language_of(app), pl, h, p);
          return git::commit(r, message);
        });
  t.add("remote_git_identity", Kind::Task, params(AppCtx{}, pool, host, project),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p) {
          auto r = runner(language_of(app), pl, h, p);
          return git::identity(r);
        });
  // As in the local row, global has no default. For a host it concerns the git configuration of
  // the account logged in there, not that of this machine.
  t.add("remote_git_set_identity", Kind::Task,
        params(AppCtx{}, pool, host, project, P{"name"}, P{"email"}, Arg<bool>{"global"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string name, std::string email,
                 bool global) {
          auto r = runner(language_of(app), pl, h, p);
          return git::set_identity(r, name, email, global);
        });
  t.add("remote_git_file_at_head", Kind::Task, params(AppCtx{}, pool, host, project, Arg<RepoPath>{"pathRel"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string path) {
          auto r = runner(language_of(app), pl, h, p);
          return git::file_at_rev(r, "HEAD", path);
        });
  t.add("remote_git_file_at_rev", Kind::Task, params(AppCtx{}, pool, host, project, P{"rev"}, Arg<RepoPath>{"pathRel"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string rev, std::string path) {
          auto r = runner(language_of(app), pl, h, p);
          return git::file_at_rev(r, rev, path);
        });
  // Remote and refspec are both optional texts with the tags flag between them; absent texts are
  // passed on empty and absent tags become false.
  t.add("remote_git_push", Kind::Task,
        params(AppCtx{}, pool, host, project, Arg<OptText>{"remote"}, Arg<OptBool>{"tags"}, Arg<OptText>{"refspec"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptText remote, OptBool tags, OptText refspec) {
          auto r = runner(language_of(app), pl, h, p);
          return git::push(r, remote, tags.value_or(false), refspec);
        });
  t.add("remote_git_current_branch", Kind::Task, params(AppCtx{}, pool, host, project),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p) {
          auto r = runner(language_of(app), pl, h, p);
          return git::current_branch(r);
        });
  t.add("remote_git_checkout", Kind::Task, params(AppCtx{}, pool, host, project, P{"name"}, Arg<OptBool>{"force"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string name, OptBool force) {
          auto r = runner(language_of(app), pl, h, p);
          return git::checkout_branch(r, name, force.value_or(false));
        });
  t.add("remote_git_create_branch", Kind::Task,
        params(AppCtx{}, pool, host, project, P{"name"}, Arg<OptText>{"startPoint"}, Arg<OptBool>{"checkout"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string name, OptText start,
                 OptBool checkout) {
          auto r = runner(language_of(app), pl, h, p);
          return git::create_branch(r, name, start, checkout.value_or(false));
        });
  t.add("remote_git_delete_branch", Kind::Task, params(AppCtx{}, pool, host, project, P{"name"}, Arg<OptBool>{"force"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string name, OptBool force) {
          auto r = runner(language_of(app), pl, h, p);
          return git::delete_branch(r, name, force.value_or(false));
        });
  // As in git_rename_branch, the present name may be absent and its key is "old".
  t.add("remote_git_rename_branch", Kind::Task, params(AppCtx{}, pool, host, project, Arg<OptText>{"old"}, P{"newName"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptText old_name, std::string new_name) {
          auto r = runner(language_of(app), pl, h, p);
          return git::rename_branch(r, old_name, new_name);
        });
  t.add("remote_git_fetch", Kind::Task, params(AppCtx{}, pool, host, project, Arg<OptText>{"remote"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptText remote) {
          auto r = runner(language_of(app), pl, h, p);
          return git::fetch(r, remote);
        });
  t.add("remote_git_pull", Kind::Task,
        params(AppCtx{}, pool, host, project, Arg<OptText>{"remote"}, Arg<OptText>{"branch"}, Arg<OptBool>{"rebase"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, OptText remote, OptText branch, OptBool rebase) {
          auto r = runner(language_of(app), pl, h, p);
          return git::pull(r, remote, branch, rebase.value_or(false));
        });
  t.add("remote_git_remotes", Kind::Task, params(AppCtx{}, pool, host, project),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p) {
          auto r = runner(language_of(app), pl, h, p);
          return git::list_remotes(r);
        });
  // The reply is the same GitPushPreview record as for a local project, so a client can show both
  // with one view.
  t.add("remote_git_push_preview", Kind::Task,
        params(AppCtx{}, pool, host, project, P{"remote"}, Arg<OptText>{"localBranch"}, Arg<OptText>{"remoteBranch"}),
        [runner](shell::AppHandle& app, SshConnectionPool& pl, std::string h, std::string p, std::string remote, OptText local_branch,
                 OptText remote_branch) {
          auto r = runner(language_of(app), pl, h, p);
          return git::push_preview(r, remote, local_branch, remote_branch);
        });
}

}  // namespace

// Fills one table with both sets for the full program. The names in the remote set start with
// "remote_", which keeps them apart from the local rows registered above in this file.
void register_git_commands(CommandTable& t) {
  register_local(t);
  register_remote(t);
}

// For a table without host projects: the rows written in register_local take no SshConnectionPool,
// so they can be registered where no pool exists.
void register_local_git_commands(CommandTable& t) { register_local(t); }

}  // namespace brinvel::commands
